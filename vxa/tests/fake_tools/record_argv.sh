#!/bin/sh
# Stand-in for a host tool (mount, umount, fuser, rm, chown), installed under
# the tool's name (a link to this script). Each run appends one record to the
# file named by FAKE_TOOL_LOG: the argument count, the tool's name and every
# argument, each ended by a NUL byte, so any byte but NUL survives. Then it
# writes FAKE_<name>_STDOUT and FAKE_<name>_STDERR and exits with
# FAKE_<name>_EXIT (default 0).
name=${0##*/}
log=${FAKE_TOOL_LOG:-/dev/null}
{
  printf '%s\0' "$#" "$name"
  for arg in "$@"; do printf '%s\0' "$arg"; done
} >>"$log"
case "$name" in
  *[!A-Za-z0-9_]*) exit 99 ;;
esac
eval "out=\${FAKE_${name}_STDOUT-}; err=\${FAKE_${name}_STDERR-}; code=\${FAKE_${name}_EXIT:-0}"
[ -n "$out" ] && printf '%s\n' "$out"
[ -n "$err" ] && printf '%s\n' "$err" >&2
exit "$code"
