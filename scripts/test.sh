#!/usr/bin/env bash
# Installs what the suite needs, builds it with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test, then builds the fuzz targets
# with clang and runs each for a short time (VLM_FUZZ_SECONDS, default 20; 0
# skips them). Usage: scripts/test.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -gz" >/dev/null
cmake --build "$build" --parallel "$jobs"
echo "The sanitizer build takes $(du -sh "$build" | cut -f1) of disk in $build."
bash testing/create_test_users.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure --parallel "$jobs" "$@")
fuzz_seconds=${VLM_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != 0 ]; then
  bash scripts/fuzz.sh "$fuzz_seconds"
fi
