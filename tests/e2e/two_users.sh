#!/usr/bin/env bash
# Two legitimate users of one token, root and another account with access to
# the device node (as the udev rule gives the seat's user): one after the
# other, each works and neither is refused after the other has used the token
# and ended; while one holds the device, the other's command waits for it and
# then works; at once, both log in and sign round after round. Run as root
# (CI does); without another user it fails under ZR_STRICT=1 and is skipped
# otherwise.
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

# At once: both users' processes start, log in and sign side by side, round
# after round (every start binds the token, every login is a challenge and
# its answer, every signature a few commands); each command is whole, so
# every login and every signature works and verifies.
"as_root" pkcs11-tool --module "$lib" --login --pin 12345678 --keypairgen --key-type rsa:1024 \
  --id 7455 --label "two users" >"$work/pair" 2>&1 || { cat "$work/pair" >&2; fail "--keypairgen"; }
"as_root" pkcs11-tool --module "$lib" --read-object --type pubkey --id 7455 \
  --output-file "$work/pub.der" >"$work/read" 2>&1 || { cat "$work/read" >&2; fail "public key"; }
printf 'signed by two users at once' >"$work/data"
signs() {  # signs WHO LOOP: rounds of a login and a signature, each verified
  local out=$work/out-$1-$2 sig
  for round in $(seq 6); do
    sig=$work/sig-$1-$2-$round
    "as_$1" pkcs11-tool --module "$lib" --login --pin 12345678 --sign --mechanism SHA256-RSA-PKCS \
      --id 7455 --input-file "$work/data" --output-file "$sig" >"$out" 2>&1 ||
      { cat "$out" >&2; fail "$1 loop $2 round $round: login and signature"; }
    openssl dgst -sha256 -verify "$work/pub.der" -keyform DER -signature "$sig" "$work/data" \
      >/dev/null 2>&1 || fail "$1 loop $2 round $round: the signature does not verify"
  done
}
pids=()
for loop in 1 2 3; do
  signs root "$loop" & pids+=($!)
  signs user "$loop" & pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "a login or signature run at once failed"; done
echo "ok at once"

# And after both have ended, each still works.
works user after; works root after
echo "PASS"
