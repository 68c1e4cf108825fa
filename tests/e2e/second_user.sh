#!/usr/bin/env bash
# A second, unprivileged user holds the token while a third local user has
# taken first every name and key the library and its programs once used in
# /tmp and System V IPC, in every form that applies: a directory, a link, a
# file and a pipe open to all, semaphore sets and segments of mode 0600 and
# 0666. For each form the holder's library starts, lists the token, logs in,
# runs an SKF signature with its PIN typed into the prompt program, and starts
# its key manager, twice; the other user's objects are left as they were.
# Run as root (CI does): the script becomes the two users itself; without
# that it fails under ZR_STRICT=1 and is skipped otherwise.
#   second_user.sh BUILD_DIR INSTALL_ROOT [ROUND]  (inside tests/isolate, with
#   the prompt stand-in bound at the prompt program's path and the library at
#   its installed path); ROUND (1 to 4) runs that round alone, as CTest does.
set -euo pipefail
build=$1
root=$2
only=${3:-}
holder=65534
other=65533
lib=$build/lib/libZRBankQN.so
if ldd "$lib" | awk '/libasan/ {found = 1} END {exit !found}'; then
  # Four rounds of the Qt programs and the clients take far longer than the
  # suite allows under the sanitizer runtime; the optimised build runs it.
  echo "SKIP: too slow under the AddressSanitizer runtime"
  exit 77
fi
prefix=ZR53ED607B-8110-4FFE-CF7D-A9B43A2C3E5A

fail() { echo "FAIL: $*" >&2; exit 1; }
if ! setpriv --reuid=$other --regid=$other --clear-groups true 2>/dev/null; then
  [ "${ZR_STRICT:-0}" = 1 ] && fail "cannot become another user here: run as root (ZR_STRICT=0 skips)"
  echo "SKIP: cannot become another user here"; exit 77
fi

work=$(mktemp -d /tmp/second-user-XXXXXX)
chmod 0755 "$work"
home=$work/home && run=$work/run && sim=$work/sim
mkdir -p "$home" "$run" "$sim" /tmp/standin
chown $holder:$holder "$home" "$run" "$sim" /tmp/standin
chmod 0700 "$run"
as_holder() {
  setpriv --reuid=$holder --regid=$holder --clear-groups \
    env HOME="$home" XDG_RUNTIME_DIR="$run" TOKENSIM_SOCKET="$sim/sock" \
    LD_LIBRARY_PATH="$build/lib/sim" QT_QPA_PLATFORM=offscreen "$@"
}
as_other() { setpriv --reuid=$other --regid=$other --clear-groups "$@"; }

# The holder's simulator (its socket must be the holder's) and token.
as_holder "$build/bin/tokensimd" --socket "$sim/sock" --state "$sim/state" 2>"$work/simd.log" &
for _ in $(seq 200); do [ -S "$sim/sock" ] && break; sleep 0.05; done
tokensim() { as_holder "$build/bin/tokensim" --socket "$sim/sock" "$@" >/dev/null; }
echo hello >"$work/data.txt" && chmod 0644 "$work/data.txt"

# Every name another user could compute: the /tmp paths (with and without the
# holder's id) and the System V names (with the holder's id, and bare).
paths=(/tmp/vandrel_fifo /tmp/vandrel_fifo-$holder /tmp/K5300ZR_QN /tmp/K5300ZR_QN-$holder
       /tmp/.qn_chooseFile /tmp/carvellon5300-SKFMgr-ZR-QN /tmp/carvellon5300-SKFMgr-ZR-QN-$holder)
for s in 0 1 2 3; do paths+=(/tmp/K5300ZR_QN_$s /tmp/K5300ZR_QN-${holder}_$s); done
locks=()
for p in "$prefix" "$prefix-$holder"; do
  for s in _global_mtx _process_notify_mtx _slotmgr_mtx _mtx hv_monitor_start_mtx \
           hv_monitor_run_complete_mtx _pin_counters_mtx; do locks+=("$p$s"); done
  for s in $(seq 0 10); do locks+=("${p}_slot_${s}_mtx"); done
  for s in $(seq 1 10); do for b in 0 1 2; do locks+=("${p}_${s}_${b}_mtx" "${p}_${s}_${b}"); done; done
  locks+=("${p}_process_notify_shm" "${p}_shm" "${p}_slotmgr" "${p}_pin_counters")
done
locks+=("_process_mutex_guard_$holder")
names=("${locks[@]}")
for l in "${locks[@]}"; do names+=("_mutex_shm_$l"); done

plant() {  # plant FORM: every path in that form, made by the other user
  local p
  for p in "${paths[@]}"; do
    case "$1" in
      dir) as_other mkdir -m 0777 "$p" ;;
      link) as_other ln -s "$work/victim" "$p" ;;
      file) as_other sh -c "echo planted >'$p' && chmod 0666 '$p'" ;;
      fifo) as_other mkfifo -m 0666 "$p" ;;
    esac 2>/dev/null || fail "cannot plant $1 $p"
  done
}
unplant() { local p; for p in "${paths[@]}"; do rm -rf "$p"; done; }
untouched() {  # untouched FORM: the planted objects are as they were made
  local p
  for p in "${paths[@]}"; do
    [ -e "$p" ] || [ -L "$p" ] || continue
    [ "$(stat -c %u "$p")" = $other ] || fail "$1 $p changed owner"
    case "$1" in
      dir) [ -z "$(ls -A "$p")" ] || fail "something was made in $p" ;;
      file) [ "$(cat "$p")" = planted ] || fail "$p was written" ;;
    esac
  done
  [ ! -e "$work/victim" ] || fail "a planted link was followed"
}

# The other user's System V objects: none attached, none operated on.
sysv_untouched() {
  awk -v u=$other 'NR > 1 && $5 == u && $9 != 0 {bad = 1} END {exit bad}' /proc/sysvipc/sem ||
    fail "the holder operated on another user's semaphore set"
  awk -v u=$other 'NR > 1 && $8 == u && ($7 != 0 || $12 != 0) {bad = 1} END {exit bad}' /proc/sysvipc/shm ||
    fail "the holder attached another user's segment"
}

holder_uses_the_token() {  # holder_uses_the_token ROW RUN
  local out=$work/out
  as_holder pkcs11-tool --module "$lib" -L >"$out" 2>&1 || { cat "$out" >&2; fail "$1/$2: -L"; }
  grep -q "serial num  *: $serial" "$out" || { cat "$out" >&2; fail "$1/$2: token not listed"; }
  as_holder pkcs11-tool --module "$lib" --login --pin 12345678 --generate-random 16 \
    --output-file "$home/random" >"$out" 2>&1 || { cat "$out" >&2; fail "$1/$2: login"; }
  # SKF: connect, authenticate, a container and an SM2 pair, a signature with
  # the PIN typed into the prompt program (the stand-in answers it).
  echo "pin 12345678" >>/tmp/standin/answers
  as_holder "$build/tests/bin/skf_client" "$lib" sm2sign $serial 12345678 "row-$1-$2" \
    "$work/data.txt" "$home/pub-$1-$2.der" "$home/sig-$1-$2.der" >"$out" 2>&1 ||
    { cat "$out" >&2; fail "$1/$2: SKF signature with the PIN prompt"; }
  grep -q "^ok " "$out" || fail "$1/$2: no SKF step ran"
  # The key manager: it goes to the background holding its mark; a second start
  # finds it and ends with 1.
  as_holder "$build/bin/ukeymgr" >"$out" 2>&1 || { cat "$out" >&2; fail "$1/$2: ukeymgr start"; }
  local st=0
  for _ in $(seq 200); do
    [ -p "$run/zrbankqn/carvellon5300-SKFMgr-ZR-QN" ] && break
    sleep 0.05
  done
  as_holder "$build/bin/ukeymgr" >"$out" 2>&1 || st=$?
  [ "$st" = 1 ] || { cat "$out" >&2; fail "$1/$2: a second ukeymgr ended with $st, not 1"; }
  pkill -KILL -u $holder -x ukeymgr || true
  for _ in $(seq 200); do pgrep -u $holder -x ukeymgr >/dev/null || break; sleep 0.05; done
}

chown $holder:$holder /tmp/standin
: >/tmp/standin/answers && chown $holder:$holder /tmp/standin/answers
# Four rounds: each path in each of its four forms, and the System V keys at
# 0600 in the first round and at 0666 in the second.
n=0
serial=""
for round in "dir 600" "link 666" "file" "fifo"; do
  set -- $round
  form=$1 mode=${2:-}
  n=$((n + 1))
  [ -z "$only" ] || [ "$only" = $n ] || continue
  # A token of its own per round: room for the containers of its two runs.
  [ -z "$serial" ] || tokensim unplug $serial
  serial=350000000000007$n
  tokensim plug --family 35 --serial $serial
  plant "$form"
  if [ -n "$mode" ]; then
    as_other "$build/tests/bin/e2e_plant_sysv" "$mode" "${names[@]}" >/dev/null ||
      fail "cannot plant System V objects at $mode"
  fi
  for runs in 1 2; do holder_uses_the_token "$form$mode" "$runs"; done
  untouched "$form"; unplant
  if [ -n "$mode" ]; then
    sysv_untouched
    # The other user's objects removed, all with one ipcrm (hundreds of them).
    gone=()
    for id in $(awk -v u=$other 'NR > 1 && $5 == u {print $2}' /proc/sysvipc/sem); do gone+=(-s "$id"); done
    for id in $(awk -v u=$other 'NR > 1 && $8 == u {print $2}' /proc/sysvipc/shm); do gone+=(-m "$id"); done
    [ ${#gone[@]} -eq 0 ] || ipcrm "${gone[@]}"
  fi
  echo "ok $form ${mode:+sysv $mode}"
done
echo "PASS"
