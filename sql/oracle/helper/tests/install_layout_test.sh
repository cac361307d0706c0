#!/usr/bin/env bash
# `cmake --install` of a build tree into a fresh prefix: the six deliverables
# and the agents' directories land where the programs run and look for one
# another, no installed program keeps a RUNPATH into the build tree,
# ora_helper's RUNPATH is "$ORIGIN" (the stand-in OCI library beside it) or
# the configured Oracle client's library directory, and the installed
# ora_helper starts: given no segment name it exits 255 with the line
# "Shared memory name cannot be empty".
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

"$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 ||
  { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

bin=$prefix/usr/bin/velmor
programs=("$bin/host_agent" "$bin/boot_agent" "$bin/ora_helper"
          "$bin/sap_hana_v2/hana_backint" "$bin/sap_hana/hana_backint_legacy")
libraries=("$prefix/usr/lib/velmor/libinject.so")
if [ "$standin" = ON ]; then
  libraries+=("$bin/libvlm_oci_standin.so")
fi
for f in "${programs[@]}"; do
  [ -f "$f" ] && [ -x "$f" ] || fail "$f is not an installed program"
done
for f in "${libraries[@]}"; do
  [ -f "$f" ] || fail "$f is not installed"
done
for d in etc/velmor/conf etc/velmor/jobs etc/velmor/keys/certs var/log/velmor; do
  [ -d "$prefix/$d" ] || fail "directory $d is not installed"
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

out=$(env -u LD_LIBRARY_PATH "$bin/ora_helper" 2>&1)
rc=$?
[ "$rc" = 255 ] || fail "installed ora_helper exited $rc, not 255: $out"
case $out in
  *"Shared memory name cannot be empty"*) ;;
  *) fail "installed ora_helper printed no usage text: $out" ;;
esac
echo "PASS: installed under $prefix; ora_helper RUNPATH $expected"
