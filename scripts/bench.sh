#!/usr/bin/env bash
# Runs every benchmark program under tests/bench, each through tests/isolate
# (the token simulator needs a private /tmp), against its references in the
# same run (SoftHSMv2, OpenSSL, the raw token transfers), and writes
# docs/benchmarks.md from that run: the date, the machine and its load, the
# commit, and each program's description and output as it printed them. The
# page is exactly what this script prints.
#   bash scripts/bench.sh                   # builds what it needs in build/
#   ZR_BUILD=DIR bash scripts/bench.sh      # another build directory
#   ZR_BENCH_ONLY='bench_speed bench_p11_rsa' bash scripts/bench.sh
#                                           # only these; the page is not written
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${ZR_BUILD:-build}
page=docs/benchmarks.md
notes=docs/benchmark-notes.md

programs=()
for src in tests/bench/bench_*.cpp; do
  name=$(basename "$src" .cpp)
  if [ -n "${ZR_BENCH_ONLY:-}" ] && ! [[ " $ZR_BENCH_ONLY " == *" $name "* ]]; then
    continue
  fi
  programs+=("$name")
done

[ -d "$build" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$build" -j "${ZR_JOBS:-4}" --target "${programs[@]}" p11_client >&2 || exit 1

# The commit the programs were built from; a tree with other changes than the
# page itself says so.
commit() {
  local c dirty
  c=$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
  dirty=$(git status --porcelain --untracked-files=no 2>/dev/null | grep -v -e " $page\$" -e " $notes\$" || true)
  [ -z "$dirty" ] && echo "$c" || echo "$c, with uncommitted changes"
}

# The leading comment of a program's source, without the comment marks.
describe() {
  sed -n '/^\/\//!q; s|^// \{0,1\}||p' "tests/bench/$1.cpp"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

failed=0
goals=$(mktemp)
printed=$(mktemp)
trap 'rm -f "$goals" "$printed"' EXIT
report() {
  echo "# Benchmarks"
  echo
  echo "Written by \`scripts/bench.sh\` from one run: everything on this page above the"
  echo "section \"Notes\" is what that run printed; the notes are kept by hand in"
  echo "\`$notes\`, each saying which run or commit it comes from. Back to the"
  echo "[README](../README.md)."
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- commit: $(commit)"
  echo "- machine: $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(nproc) cores, Linux $(uname -r)"
  echo "- load average (1, 5, 15 min) at the start: $(load)"
  echo "- references: SoftHSMv2 $(softhsm2-util --version 2>/dev/null || echo 'not installed'), $(openssl version | cut -d' ' -f1-2);"
  echo "  GmSSL is not packaged for Debian 12 and is not run."
  echo
  echo "A program reads its ratio on its own last lines; each says which way it goes."
  for p in "${programs[@]}"; do
    echo
    echo "## $p"
    echo
    describe "$p"
    echo
    echo "Load average before it: $(load)."
    echo
    echo '```'
    # Without the colours a terminal would show; each goal line is kept for
    # the list at the end.
    tests/isolate --keep . -- "$build/tests/bench/$p" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' |
      tee "$printed"
    rc=${PIPESTATUS[0]}
    sed -n "s/^goal: /- $p: /p" "$printed" >>"$goals"
    echo '```'
    if [ "$rc" -ne 0 ]; then
      echo
      echo "**$p ended with status $rc.**"
      failed=1
    fi
  done
  echo
  echo "Load average at the end: $(load)."
  echo
  echo "## Goals"
  echo
  echo "Each goal as its program printed it in this run (\"met\" or \"NOT met\")."
  echo
  if [ -s "$goals" ]; then cat "$goals"; else echo "No program printed a goal."; fi
  if [ -s "$notes" ]; then
    echo
    echo "## Notes"
    echo
    cat "$notes"
  fi
}

if [ -n "${ZR_BENCH_ONLY:-}" ]; then
  report
else
  exec 3>&1 > >(tee "$page.new")
  tee_pid=$!
  report
  exec 1>&3 3>&-
  wait "$tee_pid"
  mv "$page.new" "$page"
fi
exit "$failed"
