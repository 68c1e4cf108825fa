#!/usr/bin/env bash
# Builds the fuzz tree (clang, libFuzzer, ASan and UBSan; build-fuzz) when
# needed and runs every fuzz target of tests/fuzz for SECONDS each, inside
# tests/isolate (the store uses fixed IPC names).
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     # default 60 s, every target
#
# ZR_FUZZ_JOBS      targets run side by side (default 1)
# ZR_FUZZ_BUILD     the fuzz build tree (default build-fuzz)
#
# Each target keeps its growing corpus in $ZR_FUZZ_BUILD/fuzz/corpus/<target>
# (the committed seeds and regression inputs are read as well) and its log in
# .../logs/<target>.log. A crashing, leaking, timing-out or memory-hungry input
# lands in .../crashes/<target>/; once its fault is fixed, commit it as
# tests/fuzz/regress/<target>/<what-it-shows>, which the normal test suite
# replays. The script ends with a line per target (executions, coverage) and
# fails when any target found something.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-60}
[ $# -gt 0 ] && shift
build=${ZR_FUZZ_BUILD:-build-fuzz}
jobs=${ZR_FUZZ_JOBS:-1}
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a number" >&2; exit 2 ;; esac

if [ ! -f "$build/build.ninja" ]; then
  # The warnings-as-errors builds are gcc's; this clang tree keeps warnings as warnings.
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZR_FUZZ=ON \
    -DZR_WERROR=OFF
fi
cmake --build "$build" --target zr_fuzzers -j "$(nproc)"

bin="$build/fuzz/bin"
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in "$bin"/fuzz_*; do targets+=("$(basename "$f")"); done
fi
mkdir -p "$build/fuzz/corpus" "$build/fuzz/crashes" "$build/fuzz/logs"
build=$(cd "$build" && pwd)

run_one() {
  local t=$1 name=${1#fuzz_}
  local seeds="$top/tests/fuzz/seeds/$name" regress="$top/tests/fuzz/regress/$name"
  # Two targets share their seeds with another (the programs' build of the ini reader).
  [ -d "$seeds" ] || seeds="$top/tests/fuzz/seeds/${name%_programs}"
  local corpus="$build/fuzz/corpus/$name" crashes="$build/fuzz/crashes/$name"
  mkdir -p "$corpus" "$crashes"
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  [ -d "$regress" ] && dirs+=("$regress")
  "$top/tests/isolate" --keep "$top" --keep "$build" -- \
    "$build/fuzz/bin/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "${dirs[@]}" \
    > "$build/fuzz/logs/$name.log" 2>&1 || true
}
export -f run_one
export top build seconds

# Only what this run finds counts; earlier finds stay in their folders.
stamp="$build/fuzz/.run-start"
touch "$stamp"

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}

status=0
printf '%-24s %12s %8s %8s  %s\n' target executions cov ft result
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  log="$build/fuzz/logs/$name.log"
  # A target that stopped at once has no coverage lines: no match is no failure here.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" 2>/dev/null | tail -1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" 2>/dev/null | tail -1 | cut -d' ' -f2 || true)
  found=$(find "$build/fuzz/crashes/$name" -type f -newer "$stamp" 2>/dev/null | wc -l)
  result=ok
  if [ "$found" -gt 0 ] || grep -q 'ERROR: libFuzzer\|ERROR: AddressSanitizer\|runtime error' "$log"; then
    result="FOUND ($found inputs in $build/fuzz/crashes/$name, see $log)"
    status=1
  elif [ -z "$execs" ]; then
    result="did not run (see $log)"
    status=1
  fi
  printf '%-24s %12s %8s %8s  %s\n' "$name" "${execs:-0}" "${cov:-0}" "${ft:-0}" "$result"
done
exit $status
