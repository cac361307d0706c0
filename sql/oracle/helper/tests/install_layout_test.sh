#!/usr/bin/env bash
# `cmake --install` of a build tree into a fresh prefix: the six deliverables
# and the agents' directories land where the programs run and look for one
# another, no installed program keeps a RUNPATH into the build tree,
# ora_helper's RUNPATH is "$ORIGIN" (the stand-in OCI library beside it) or
# the configured Oracle client's library directory, and the installed
# ora_helper starts: given no segment name it exits 255 with the line
# "Shared memory name cannot be empty".
#
# The install runs under umask 027, as hardened hosts set it, into a prefix
# whose own directory and host directories (usr, usr/bin, usr/lib, etc,
# var/log) are made 0755 first, as a host's are: every directory of the
# suite's own must still be 0755 and its programs 0755, and the installed
# ora_helper is started as the Oracle test user (run as root; otherwise as
# the current user).
#
# Usage: install_layout_test.sh <build dir> <cmake> ON|OFF [<client lib dir>]
# (ON: ora_helper over the stand-in OCI). Exits 77, which CTest counts as a
# skip, when a deliverable has not been built.
set -uo pipefail

build=$1
cmake=$2
standin=$3
client_lib_dir=${4:-}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for built in vxa/host_agent vxa/boot_agent sql/oracle/helper/ora_helper \
             saphana/backint/hana_backint hana_backint_legacy/hana_backint_legacy \
             inject/libinject.so; do
  if [ ! -e "$build/$built" ]; then
    echo "SKIP: $build/$built is not built; the install needs every deliverable"
    exit 77
  fi
done

prefix=$(mktemp -d "${TMPDIR:-/tmp}/vlm_install.XXXXXX") || fail "no temporary directory"
trap 'rm -rf "$prefix"' EXIT
chmod 0755 "$prefix"
for d in usr usr/bin usr/lib etc var var/log; do
  mkdir -m 0755 "$prefix/$d" || fail "cannot make $prefix/$d"
done

(umask 027 && "$cmake" --install "$build" --prefix "$prefix") >"$prefix.log" 2>&1 ||
  { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

for d in usr/bin/velmor usr/bin/velmor/sap_hana usr/bin/velmor/sap_hana_v2 usr/lib/velmor \
         etc/velmor etc/velmor/conf etc/velmor/jobs etc/velmor/keys etc/velmor/keys/certs \
         var/log/velmor; do
  [ -d "$prefix/$d" ] || fail "directory $d is not installed"
  mode=$(stat -c %a "$prefix/$d")
  [ "$mode" = 755 ] || fail "directory $d is $mode after an install under umask 027, not 755"
done

bin=$prefix/usr/bin/velmor
programs=("$bin/host_agent" "$bin/boot_agent" "$bin/ora_helper"
          "$bin/sap_hana_v2/hana_backint" "$bin/sap_hana/hana_backint_legacy")
libraries=("$prefix/usr/lib/velmor/libinject.so")
if [ "$standin" = ON ]; then
  libraries+=("$bin/libvlm_oci_standin.so")
fi
for f in "${programs[@]}"; do
  [ -f "$f" ] || fail "$f is not installed"
  mode=$(stat -c %a "$f")
  [ "$mode" = 755 ] || fail "$f is $mode after an install under umask 027, not 755"
done
for f in "${libraries[@]}"; do
  [ -f "$f" ] || fail "$f is not installed"
  mode=$(stat -c %a "$f")
  case $mode in
    644 | 755) ;;
    *) fail "$f is $mode after an install under umask 027, not 644 or 755" ;;
  esac
done

runpath() {
  readelf -d "$1" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p'
}
build_abs=$(cd "$build" && pwd -P)
for f in "${programs[@]}" "${libraries[@]}"; do
  case ":$(runpath "$f"):" in
    *"$build_abs"*) fail "$f keeps a RUNPATH into the build tree: $(runpath "$f")" ;;
  esac
done
expected='$ORIGIN'
[ "$standin" = ON ] || expected=$client_lib_dir
[ "$(runpath "$bin/ora_helper")" = "$expected" ] ||
  fail "ora_helper's RUNPATH is '$(runpath "$bin/ora_helper")', not '$expected'"

as_user=()
if [ "$(id -u)" = 0 ]; then
  source_dir=$(cd "$(dirname "$0")/../../../.." && pwd)
  bash "$source_dir/testing/create_test_users.sh" || fail "cannot create the test users"
  as_user=(setpriv --reuid=vlmoracle --regid=oinstall --init-groups)
fi
out=$(cd / && env -u LD_LIBRARY_PATH "${as_user[@]}" "$bin/ora_helper" 2>&1)
rc=$?
[ "$rc" = 255 ] || fail "installed ora_helper exited $rc, not 255 (as ${as_user[*]:-$(id -un)}): $out"
case $out in
  *"Shared memory name cannot be empty"*) ;;
  *) fail "installed ora_helper printed no usage text: $out" ;;
esac
echo "PASS: installed under $prefix; ora_helper RUNPATH $expected"
