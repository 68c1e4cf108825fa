#!/usr/bin/env bash
# The demo: a real PKCS#11 client signs on a simulated token. Installs what the
# build needs (as the test command does), builds, starts the token simulator in
# a private directory under /tmp and drives the library with pkcs11-tool and
# OpenSSL: a family-15 token is listed, initialised, given a user PIN and an
# RSA-2048 key pair; a file is signed with SHA256-RSA-PKCS and the signature
# verified by OpenSSL against the exported public key; RSA-PKCS encryption and
# decryption; a SHA-256 hash against sha256sum. Then an SM2 key pair on a
# family-35 token, a signature the simulated holder confirms on the token's
# button, verified by OpenSSL's SM2 with the default identity.
#   bash scripts/demo.sh                  # everything
#   ZR_SKIP_DEPS=1 bash scripts/demo.sh   # without installing packages
#   ZR_DEMO_KEEP_GOING=1 ...              # run every step and list all that failed
# When the machine allows it the steps run in namespaces of their own (a
# private /tmp and System V IPC, tests/isolate), so the library's fixed names
# leave nothing behind; the press-the-button screen then goes to a virtual
# display when Xvfb is there. Everything the demo starts, it stops.
# Without namespaces or Xvfb the SKF steps (the PIN typed into the prompt
# program) are left out with a note; strict (ZR_STRICT=1, as the test command
# and CI run it, or CI set) the demo fails instead, so it never passes short.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${ZR_BUILD_DIR:-$top/build}
install_root=/opt/apps/com.quenor.carvellon5300-zrbank/files
strict=${ZR_STRICT:-}
[ -n "$strict" ] || case "${CI:-}" in "" | 0 | false) strict=0 ;; *) strict=1 ;; esac
export ZR_STRICT=$strict

if [ "${ZR_DEMO_INSIDE:-0}" != 1 ]; then
  echo "== demo: install the packages"
  [ "${ZR_SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh
  echo "== demo: build"
  # The README's configuration, so a tree built as the README says (or by the
  # test command) is used as it is; a tree already configured keeps its own.
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  # Only what the demo runs: the library, the stand-in libusb, the simulator,
  # the prompt program and the two clients.
  if ! cmake --build "$build" -j "${ZR_JOBS:-$(nproc)}" --target ZRBankQN zr_usbsim \
      tokensimd tokensim showUI_ZR skf_client p11_sm2_client >"$build/demo-build.log" 2>&1; then
    tail -n 40 "$build/demo-build.log"
    echo "demo failed: the build failed (the whole log: $build/demo-build.log)"
    exit 1
  fi
  # The install root is empty in the namespaces: the built prompt program and
  # the source's language files go where the library and the program look.
  binds=()
  [ -x "$build/bin/showUI_ZR" ] && binds=(--bind "$build/bin/showUI_ZR:$install_root/bin/showUI_ZR"
    --bind "$top/showui/lang:$install_root/showui/lang")
  if tests/isolate --keep "$top" --keep "$build" -- true >/dev/null 2>&1; then
    exec tests/isolate --keep "$top" --keep "$build" "${binds[@]}" -- \
      env ZR_DEMO_INSIDE=1 ZR_DEMO_ISOLATED=1 bash "$0"
  fi
  echo "== demo: no private namespaces here; running in place"
fi

lib=$build/lib/libZRBankQN.so
client=$build/tests/bin/p11_sm2_client
work=$(mktemp -d /tmp/zr-demo-XXXXXX)
export TOKENSIM_SOCKET=$work/sock
export LD_LIBRARY_PATH=$build/lib/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
pids=()
display=0
if [ "${ZR_DEMO_ISOLATED:-0}" = 1 ]; then
  # /run is private and empty here: the library and the prompt program (Qt)
  # get a runtime directory of their own, which goes with the rest.
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
fi
stop() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop EXIT

failed=()
n=0
# step NAME COMMAND...: runs one step, its output in the step's log.
step() {
  local name=$1; shift
  n=$((n + 1))
  echo "== step $n: $name"
  if "$@" >"$work/step.log" 2>&1; then
    sed 's/^/   /' "$work/step.log"
    return 0
  fi
  sed 's/^/   /' "$work/step.log"
  echo "== step $n FAILED: $name"
  failed+=("$n: $name")
  if [ "${ZR_DEMO_KEEP_GOING:-0}" != 1 ]; then
    echo "demo failed at step $n: $name"
    exit 1
  fi
  return 0
}
sim() { "$build/bin/tokensim" --socket "$TOKENSIM_SOCKET" "$@"; }
p11() { pkcs11-tool --module "$lib" "$@"; }
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# The slot id of the token with that serial number, from the token listing.
slot_of() {
  p11 -T 2>/dev/null | awk -v serial="$1" \
    '/^Slot /{slot=$3; gsub(/[():]/, "", slot)} $0 ~ "serial num *: " serial {print slot}'
}

start_simulator() {
  "$build/bin/tokensimd" --socket "$TOKENSIM_SOCKET" --state "$work/state" &
  pids+=($!)
  # Generous: a loaded machine starts a program slowly; a daemon that is up
  # ends the wait at once.
  for _ in $(seq 600); do [ -S "$TOKENSIM_SOCKET" ] && return 0; sleep 0.05; done
  echo "the simulator did not start"; return 1
}
start_display() {
  # The library shows the press-the-button screen on :0; only a display of our
  # own, in our own namespaces, is started.
  if [ "${ZR_DEMO_ISOLATED:-0}" = 1 ] && command -v Xvfb >/dev/null; then
    Xvfb :0 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    local xvfb=$!
    pids+=("$xvfb")
    # Up when a client can open it; gone or not up within 30 s is a failure.
    local deadline=$((SECONDS + 30))
    local why=""
    until xdpyinfo -display :0 >/dev/null 2>&1; do
      if ! kill -0 "$xvfb" 2>/dev/null; then
        why="Xvfb ended"
      elif [ "$SECONDS" -ge "$deadline" ]; then
        why="no answer within 30 seconds"
      fi
      if [ -n "$why" ]; then
        sed 's/^/Xvfb: /' "$work/xvfb.log"
        echo "the virtual display :0 did not start: $why"
        return 1
      fi
      sleep 0.1
    done
    display=1
    echo "the button screen goes to a virtual display"
  else
    echo "no virtual display: the button screen is not shown (the demo does not need it)"
  fi
}
plug() {  # plug FAMILY SERIAL
  sim plug --family "$1" --serial "$2" && slot_wait "$2"
}
slot_wait() {
  for _ in $(seq 300); do
    slot=$(slot_of "$1")
    [ -n "$slot" ] && { echo "token $1 in slot $slot"; return 0; }
    sleep 0.1
  done
  echo "no slot for $1"; return 1
}
expect_in() {  # expect_in TEXT COMMAND...: the command's output holds TEXT
  local text=$1; shift
  "$@" >"$work/out" 2>&1 || { cat "$work/out"; return 1; }
  cat "$work/out"
  grep -qF -- "$text" "$work/out"
}

t15=1500000000000D01
t35=3500000000000D02
so=87654321
pin=13572468
rsa=(--id d0010001)
echo "The PKCS#11 demo of the library on the token simulator" >"$work/data.txt"
printf 'a secret for RSA-PKCS' >"$work/message"

step "start the token simulator" start_simulator
step "start a virtual display" start_display
step "plug a family-15 token" plug 15 "$t15"
step "list the slot" expect_in "$t15" p11 -L
step "initialise the token" expect_in "Token successfully initialized" \
  p11 --slot "$slot" --init-token --so-pin "$so" --label "ZR demo"
step "initialise the user PIN" expect_in "User PIN successfully initialized" \
  p11 --slot "$slot" --login --login-type so --so-pin "$so" --init-pin --new-pin "$pin"
user=(--slot "$slot" --login --pin "$pin")
step "generate an RSA-2048 key pair" expect_in "Public Key Object; RSA 2048 bits" \
  p11 "${user[@]}" --keypairgen --key-type rsa:2048 "${rsa[@]}" --label "demo rsa"
export_rsa() {
  p11 "${user[@]}" --read-object --type pubkey "${rsa[@]}" --output-file "$work/rsa.der" &&
    openssl rsa -pubin -inform DER -in "$work/rsa.der" -out "$work/rsa.pem" &&
    openssl rsa -pubin -in "$work/rsa.pem" -noout -text | head -1
}
step "export the public key" export_rsa
step "sign a file with SHA256-RSA-PKCS" \
  p11 "${user[@]}" --sign -m SHA256-RSA-PKCS "${rsa[@]}" --input-file "$work/data.txt" \
  --output-file "$work/rsa.sig"
step "verify the signature with openssl" expect_in "Verified OK" \
  openssl dgst -sha256 -verify "$work/rsa.pem" -signature "$work/rsa.sig" "$work/data.txt"
rsa_round_trip() {
  # pkcs11-tool encrypts with secret keys only: OpenSSL encrypts with the
  # exported public key, the token decrypts.
  openssl pkeyutl -encrypt -pubin -inkey "$work/rsa.pem" -in "$work/message" \
    -out "$work/message.enc" &&
    p11 "${user[@]}" --decrypt -m RSA-PKCS "${rsa[@]}" --input-file "$work/message.enc" \
      --output-file "$work/message.dec" &&
    cmp "$work/message" "$work/message.dec" &&
    echo "decrypted on the token: $(cat "$work/message.dec")"
}
step "encrypt with RSA-PKCS (openssl) and decrypt on the token" rsa_round_trip
hash_file() {
  p11 --slot "$slot" --hash -m SHA256 --input-file "$work/data.txt" --output-file "$work/data.sha256" &&
    local ours theirs && ours=$(hex "$work/data.sha256") &&
    theirs=$(sha256sum "$work/data.txt" | cut -d' ' -f1) &&
    echo "library  $ours" && echo "sha256sum $theirs" && [ "$ours" = "$theirs" ]
}
step "hash with SHA-256 against sha256sum" hash_file

step "plug a family-35 token" plug 35 "$t35"
sm2() { "$client" "$lib" "$slot" 12345678 "$@"; }
step "generate an SM2 key pair" sm2 keygen "demo sm2" d0020001
export_sm2() {
  sm2 pubkey "demo sm2" "$work/sm2.pem" &&
    openssl pkey -pubin -in "$work/sm2.pem" -pubcheck -noout -text | grep -E "valid|OID"
}
step "export the SM2 public key" export_sm2
sm2_sign() {
  # The holder waits until the signature asks; then confirms on the button.
  sim button "$t35" never &&
    { sm2 sign "demo sm2" "$work/data.txt" "$work/sm2.sig" & } &&
    local signer=$! &&
    sleep 1 && echo "the holder presses confirm" && sim button "$t35" confirm &&
    wait "$signer"
}
step "sign with SM2, the holder confirming on the button" sm2_sign
step "verify with OpenSSL's SM2 and the default identity" expect_in "Signature Verified Successfully" \
  openssl pkeyutl -verify -pubin -inkey "$work/sm2.pem" -rawin -in "$work/data.txt" \
  -sigfile "$work/sm2.sig" -digest sm3 -pkeyopt distid:1234567812345678

# The SKF road of a third-party signing program, through our dlopen client:
# connect, authenticate the device, create a container, generate an SM2 pair,
# sign (the holder types the PIN into the prompt program), verify with OpenSSL.
skf_client=$build/tests/bin/skf_client
skf_sign() {
  { "$skf_client" "$lib" sm2sign "$t35" 12345678 "skf demo" "$work/data.txt" \
      "$work/skf_sm2.der" "$work/skf_sm2.sig" & } &&
    local signer=$! && local window="" &&
    window=$(DISPLAY=:0 timeout 60 xdotool search --sync --onlyvisible --classname '^showUI_ZR$' | head -1) &&
    echo "the holder types the PIN into the prompt program" &&
    DISPLAY=:0 xdotool windowfocus --sync "$window" &&
    DISPLAY=:0 xdotool type --delay 20 12345678 && DISPLAY=:0 xdotool key Return &&
    wait "$signer"
}
if [ "$display" = 1 ]; then
  step "SKF: connect, authenticate, create a container, generate an SM2 pair and sign" skf_sign
  step "SKF: verify the signature with OpenSSL's SM2" expect_in "Signature Verified Successfully" \
    openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/skf_sm2.der" -rawin -in "$work/data.txt" \
    -sigfile "$work/skf_sm2.sig" -digest sm3 -pkeyopt distid:1234567812345678
else
  # An SKF signature asks the PIN in the prompt program's window each time.
  why="the PIN is typed into the prompt program, which needs a virtual display (Xvfb in private namespaces)"
  if [ "$strict" = 1 ]; then
    skf_unavailable() { echo "strict run: the SKF steps cannot run here: $why"; return 1; }
    step "SKF: connect, authenticate, create a container, generate an SM2 pair and sign" skf_unavailable
  else
    echo "SKF steps left out: $why"
  fi
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "demo failed at:"
  printf '  step %s\n' "${failed[@]}"
  exit 1
fi
echo "demo passed"
