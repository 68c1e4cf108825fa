#!/usr/bin/env bash
# The fault test (tests/fault) as a long run: rounds of clients creating,
# changing and destroying token objects and SKF files while they are killed,
# the token is pulled and plugged again and transfers are spoiled; after each
# round a fresh process checks the token against what the clients were told.
# Builds what it needs in BUILD_DIR (default build) and runs inside
# tests/isolate.
#
#   bash scripts/fault_soak.sh [BUILD_DIR]
#
# ZR_FAULT_ROUNDS   rounds (default 20)
# ZR_FAULT_SECONDS  seconds a round (default 60)
# ZR_FAULT_CLIENTS  clients at a time (default 4)
# ZR_FAULT_API      p11, skf or both (default both: half of each)
# ZR_FAULT_SEED     the seed of every random choice (default: from the clock;
#                   printed first, so a failing run can be replayed)
# ZR_FAULT_WORK     where the journals of every round stay (default
#                   BUILD_DIR/fault-soak/<seed>)
# ZR_HISTORY_SEEDS  random histories of four users' processes, one fault
# ZR_HISTORY_STEPS  each, stopped holders of a user's store locks and
#                   writers killed inside a change among their steps, run
#                   after the rounds (default 40 of 150 steps a family; the
#                   one-view test, which needs root)
# ZR_HISTORY_HOLDS  stopped holders at most in all histories (default 1000)
# ZR_HISTORY_FIRST  the first history's seed (default 1), to replay one
#
# All rounds run even after a failure; the run ends with the seed, the first
# failing round and its first failing check, and fails when any round did.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${1:-build}
rounds=${ZR_FAULT_ROUNDS:-20}
seconds=${ZR_FAULT_SECONDS:-60}
clients=${ZR_FAULT_CLIENTS:-4}
api=${ZR_FAULT_API:-both}
seed=${ZR_FAULT_SEED:-$(date +%s%N | cut -c7-18)}
for v in "$rounds" "$seconds" "$clients" "$seed"; do
  case "$v" in ''|*[!0-9]*) echo "fault_soak.sh: rounds, seconds, clients and seed are numbers" >&2; exit 2 ;; esac
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target fault_run p11_one_view_sim -j "$(nproc)"
build=$(cd "$build" && pwd)
work=${ZR_FAULT_WORK:-$build/fault-soak/$seed}
mkdir -p "$work"
work=$(cd "$work" && pwd)

echo "fault soak: seed $seed, $rounds rounds of $seconds s, $clients $api clients, journals in $work"
status=0
"$top/tests/isolate" --keep "$build" --keep "$work" -- \
  "$build/tests/bin/fault_run" --build "$build" --api "$api" --rounds "$rounds" \
  --seconds "$seconds" --clients "$clients" --seed "$seed" --work "$work" --keep-going --self-test ||
  status=$?
echo "fault soak: random histories of four users, ${ZR_HISTORY_SEEDS:-40} of ${ZR_HISTORY_STEPS:-150} steps a family"
ZR_HISTORY_SEEDS=${ZR_HISTORY_SEEDS:-40} ZR_HISTORY_STEPS=${ZR_HISTORY_STEPS:-150} \
  ZR_HISTORY_HOLDS=${ZR_HISTORY_HOLDS:-1000} ZR_HISTORY_FIRST=${ZR_HISTORY_FIRST:-1} \
  "$top/tests/isolate" --keep "$top" --keep "$build" -- \
  "$build/tests/bin/p11_one_view_sim" --gtest_filter='*RandomHistories*' || status=$?
exit "$status"
