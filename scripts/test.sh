#!/usr/bin/env bash
# The test command: installs the dependencies, builds the system and runs every
# test, then builds and runs the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
#   bash scripts/test.sh            # everything
#   ZR_SKIP_DEPS=1 ZR_SKIP_SANITIZE=1 bash scripts/test.sh   # quick local run
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

[ "${ZR_SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${ZR_SKIP_SANITIZE:-0}" != 1 ]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DZR_SANITIZE=ON
fi
echo "test.sh: all suites passed"
