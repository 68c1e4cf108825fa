#!/usr/bin/env bash
# Two legitimate users of one token, root and another account with access to
# the device node (as the udev rule gives the seat's user): one after the
# other, each works and neither is refused after the other has used the token
# and ended; while one holds the device, the other's command waits for it and
# then works. Run as root (CI does); without another user it fails under
# ZR_STRICT=1 and is skipped otherwise.
#   two_users.sh BUILD_DIR     (inside tests/isolate)
set -euo pipefail
build=$1
user=65534
lib=$build/lib/libZRBankQN.so
. "$(dirname "$0")/sanitizer_preload.sh"
skf=$build/tests/bin/skf_client

fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" != 0 ] || ! setpriv --reuid=$user --regid=$user --clear-groups true 2>/dev/null; then
  [ "${ZR_STRICT:-0}" = 1 ] && fail "cannot become another user here: run as root (ZR_STRICT=0 skips)"
  echo "SKIP: cannot become another user here"; exit 77
fi

work=$(mktemp -d /tmp/two-users-XXXXXX)
chmod 1777 "$work"  # both users write their outputs here
run=$work/run && mkdir -m 0700 "$run" && chown $user:$user "$run"
export TOKENSIM_SOCKET=$work/sock LD_LIBRARY_PATH=$build/lib/sim
as_root() { "$@"; }
as_user() {
  setpriv --reuid=$user --regid=$user --clear-groups \
    env HOME="$work" XDG_RUNTIME_DIR="$run" TOKENSIM_SOCKET="$TOKENSIM_SOCKET" \
    LD_LIBRARY_PATH="$LD_LIBRARY_PATH" "$@"
}

# root's simulator serves every user, as the kernel's bus does; the node is
# open to the other user as the udev rule makes it.
"$build/bin/tokensimd" --socket "$TOKENSIM_SOCKET" --state "$work/state" --shared --node-mode 0666 \
  2>"$work/simd.log" &
for _ in $(seq 200); do [ -S "$TOKENSIM_SOCKET" ] && break; sleep 0.05; done
serial=1500000000000044
"$build/bin/tokensim" --socket "$TOKENSIM_SOCKET" plug --family 15 --serial $serial >/dev/null

# works WHO TAG: the token listed, a logged-in session drawing random bytes.
works() {
  local out=$work/out-$1-$2
  "as_$1" pkcs11-tool --module "$lib" -L >"$out" 2>&1 || { cat "$out" >&2; fail "$1 $2: -L"; }
  grep -q "serial num  *: $serial" "$out" || { cat "$out" >&2; fail "$1 $2: token not listed"; }
  "as_$1" pkcs11-tool --module "$lib" --login --pin 12345678 --generate-random 16 \
    --output-file "$work/random-$1-$2" >"$out" 2>&1 || { cat "$out" >&2; fail "$1 $2: login"; }
  [ "$(stat -c %s "$work/random-$1-$2")" = 16 ] || fail "$1 $2: no random bytes"
}

# One after the other, each starting after the other has ended.
for turn in 1 2; do works root "seq$turn"; works user "seq$turn"; done
echo "ok one after the other"

# While one user's process holds the device, the other's command waits for it:
# it ends only after the holder has let go.
device=$(as_root "$skf" "$lib" enumdev | grep -v "^ok " | head -1)
[ -n "$device" ] || fail "no SKF device"
holds_then_other() {  # holds_then_other HOLDER WAITER
  local marker=$work/held-$1
  rm -f "$marker"
  "as_$1" "$skf" "$lib" lockdev "$device" 1500 "$marker" >"$work/hold-$1" 2>&1 &
  local holder=$!
  for _ in $(seq 400); do [ -e "$marker" ] && break; sleep 0.02; done
  [ -e "$marker" ] || { cat "$work/hold-$1" >&2; fail "$1 never held the device"; }
  works "$2" "while-$1-holds"
  # The holder removes the marker before it lets go of the device.
  [ ! -e "$marker" ] || fail "$2's command ended while $1 held the device"
  wait "$holder" || { cat "$work/hold-$1" >&2; fail "$1's hold failed"; }
  grep -q "ok UnlockDev" "$work/hold-$1" || { cat "$work/hold-$1" >&2; fail "$1 did not let go"; }
}
holds_then_other root user
holds_then_other user root
echo "ok each waits for the other"

# And after both have ended, each still works.
works user after; works root after
echo "PASS"
