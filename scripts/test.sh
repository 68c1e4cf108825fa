#!/usr/bin/env bash
# The test command: installs the dependencies, builds the system and runs every
# test, then builds and runs the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every fuzz target briefly (scripts/fuzz.sh,
# ZR_FUZZ_SECONDS each, 20 by default), and runs the threaded labels under
# ThreadSanitizer, and ends with the demo (scripts/demo.sh).
#   bash scripts/test.sh            # everything
#   ZR_SKIP_DEPS=1 ZR_SKIP_SANITIZE=1 ZR_SKIP_FUZZ=1 ZR_SKIP_TSAN=1 ZR_SKIP_DEMO=1 bash scripts/test.sh   # quick local run
#   ZR_JOBS=N                      # parallel builds and tests (the machine's cores by default)
#   ZR_STRICT=0                    # let what this machine cannot do be skipped
# It is strict by default, as CI runs it: a test that cannot run here (another
# user's IPC objects without root, the demo's SKF steps without a virtual
# display) fails instead of skipping, so a pass means everything ran.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${ZR_JOBS:-$(nproc)}
export ZR_STRICT=${ZR_STRICT:-1}

[ "${ZR_SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh

# run_suite DIR [cmake options...] [-- ctest options...]
run_suite() {
  local dir=$1; shift
  local config=() tests=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do config+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  tests=("$@")
  cmake -S . -B "$dir" -G Ninja "${config[@]}"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "${tests[@]}")
}

# Every build fails on any warning of the project's own code.
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_WERROR=ON
if [ "${ZR_SKIP_SANITIZE:-0}" != 1 ]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DZR_SANITIZE=ON -DZR_WERROR=ON
fi
if [ "${ZR_SKIP_FUZZ:-0}" != 1 ]; then
  # Every target briefly, half the machine's cores side by side.
  fuzz_jobs=$(( jobs / 2 > 0 ? jobs / 2 : 1 ))
  ZR_FUZZ_JOBS=${ZR_FUZZ_JOBS:-$fuzz_jobs} bash scripts/fuzz.sh "${ZR_FUZZ_SECONDS:-20}"
fi
if [ "${ZR_SKIP_TSAN:-0}" != 1 ]; then
  # The labels whose code runs threads; tests/tsan.supp says what is
  # suppressed (Qt's own reports) and why.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp}
  run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_SANITIZE=thread -DZR_WERROR=ON \
    -- -L '^(platform|device|objects|sim|p11|gm)$'
fi
if [ "${ZR_SKIP_DEMO:-0}" != 1 ]; then
  # The demo on the build of the first suite, its packages already installed.
  ZR_SKIP_DEPS=1 ZR_JOBS=$jobs bash scripts/demo.sh
fi
echo "test.sh: all suites passed"
