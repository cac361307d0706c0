#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS seconds from its seed
# corpus, all at once, each under a memory limit (one allocation of at most
# 512 MiB, 2 GiB resident), so that a reader sizing memory from a count on
# the wire is a finding. Usage: scripts/fuzz.sh [SECONDS] [NAME-REGEX]
# (default 300 seconds, every target; with a regex only the targets whose
# name matches); FUZZ_JOBS sets the build's parallel jobs (default: the
# processor count). A target with a dictionary fuzz/<name>.dict runs with it.
# Corpora grow under build/fuzz/corpus; crash inputs are left in
# build/fuzz/artifacts and make the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
filter=${2:-}
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_BUILD_FUZZ=ON -DVLM_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -gz" >/dev/null
cmake --build "$build" --parallel "${FUZZ_JOBS:-$(nproc)}" --target fuzzers idl_python
/usr/bin/python3 fuzz/make_seeds.py "$build/seeds" "$build/idl/py"
mkdir -p "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=64:allocator_release_to_os_interval_ms=500"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/fuzz/ubsan.supp"
pids=()
names=()
for bin in "$build"/fuzz/*_fuzzer; do
  name=$(basename "$bin" _fuzzer)
  if [ -n "$filter" ] && ! [[ "$name" =~ $filter ]]; then continue; fi
  mkdir -p "$build/corpus/$name"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 -malloc_limit_mb=512 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/${name}-" -print_final_stats=1 "${dict[@]}" \
    "$build/corpus/$name" "$build/seeds/$name" >"$build/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -a -m1 -o 'stat::number_of_executed_units: [0-9]*' "$build/${names[$i]}.log" || true))"
  else
    echo "fuzz ${names[$i]}: FAILED, see $build/${names[$i]}.log"
    tail -40 "$build/${names[$i]}.log"
    failed=1
  fi
done
exit $failed
