#!/usr/bin/env bash
# Pictures of the key manager's main window in its three languages, as users
# meet it: the real program under Xvfb with a window manager (openbox),
# window frame included. The token library is the tests' fake one, with two
# tokens present, one with containers and certificates; with ZR_SHOT_REAL=1 it
# is the real library with two simulated tokens (one of each family), a key
# pair and certificates made with pkcs11-tool and OpenSSL, and the pictures go
# to shots-real. Every page is
# shown: device information, about, label, verify and change PIN, the
# containers, and the message boxes of a wrong and a right PIN and of a
# deletion. ZR_SHOT_LANGS limits the languages (a quicker look; CTest runs one
# language a test); ZR_SHOT_SINGLE=0 leaves out the single-instance check and
# its picture, ZR_SHOT_SINGLE=only runs that check alone.
#
#   bash tests/manager/screenshots.sh [BUILD_DIR]
#
# BUILD_DIR defaults to ./build; the pictures go to
# BUILD_DIR/tests/manager/shots/<language id>/. It runs in private namespaces
# (tests/isolate) with the library and the language files where the program
# looks for them.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$src/build}")
root=/opt/apps/com.quenor.carvellon5300-zrbank/files
real=${ZR_SHOT_REAL:-0}
if [ "$real" = 1 ]; then
  lib=$build/lib/libZRBankQN.so.1.0.0
  out=$build/tests/manager/shots-real
else
  lib=$build/tests/manager/lib/libfake_skf.so
  out=$build/tests/manager/shots
fi

if [ "${ZR_ISOLATED:-}" != 1 ]; then
  exec "$src/tests/isolate" --keep "$src" --keep "$build" \
    --bind "$lib:$root/lib/libZRBankQN.so.1.0.0" \
    --bind "$src/manager/lang:$root/lang" -- bash "$0" "$build"
fi

mgr=$build/bin/ukeymgr
grab=$build/tests/bin/showui_grab_screen
for tool in "$mgr" "$lib" "$grab"; do
  [ -x "$tool" ] || [ -f "$tool" ] || { echo "screenshots: build $tool first" >&2; exit 2; }
done
single=${ZR_SHOT_SINGLE:-1}
langs=${ZR_SHOT_LANGS:-2052 1028 1033}
[ "$single" != only ] || langs=""
# Each part removes only its own pictures (the single-instance one lies among 2052's).
for lang in $langs; do
  [ ! -d "$out/$lang" ] || find "$out/$lang" -type f ! -name raised-by-second-start.png -delete
done
[ "$single" = 0 ] || rm -f "$out/2052/raised-by-second-start.png"
mkdir -p "$out"

# shellcheck source=../x11_session.sh
. "$src/tests/x11_session.sh"
unset LC_ALL
start_x_session

# Certificates of both usages issued by a bank CA, made with OpenSSL: a
# Chinese subject and an English one.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /tmp/ca.key \
  -subj "/O=ZR Bank/CN=ZR Bank CA" -days 30 -out /tmp/ca.pem 2>/dev/null
make_cert() {  # FILE SUBJECT-CN
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /tmp/key.pem \
    -subj "/O=ZR Bank/CN=$2" -utf8 2>/dev/null |
    openssl x509 -req -CA /tmp/ca.pem -CAkey /tmp/ca.key -days 30 -outform DER -out "$1" 2>/dev/null
}
make_cert /tmp/sign1.der "张三"
make_cert /tmp/enc2.der "Li Si"

if [ "$real" = 1 ]; then
  # A token of each family on the simulator; the first gets a key pair
  # (pkcs11-tool files it in a container of its own), both certificates and
  # a label.
  export TOKENSIM_SOCKET=/tmp/tokensim.sock
  export LD_LIBRARY_PATH=$build/lib/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  "$build/bin/tokensimd" --socket "$TOKENSIM_SOCKET" --state /tmp/simstate &
  for _ in $(seq 100); do [ -S "$TOKENSIM_SOCKET" ] && break; sleep 0.05; done
  "$build/bin/tokensim" --socket "$TOKENSIM_SOCKET" plug --family 15 --serial 1500000000000001 >/dev/null
  "$build/bin/tokensim" --socket "$TOKENSIM_SOCKET" plug --family 35 --serial 3500000000000001 >/dev/null
  p11() { pkcs11-tool --module "$root/lib/libZRBankQN.so.1.0.0" "$@"; }
  slot=""
  for _ in $(seq 100); do
    slot=$(p11 -T 2>/dev/null | awk '/^Slot /{s=$3; gsub(/[()]/, "", s)} /serial num *: 1500000000000001/ {print s}')
    [ -n "$slot" ] && break
    sleep 0.1
  done
  [ -n "$slot" ] || { echo "screenshots: no slot for the first token" >&2; exit 1; }
  user=(--slot "$slot" --login --pin 12345678)
  p11 "${user[@]}" --keypairgen --key-type rsa:2048 --id 4d4701 --label "ZhangSan" >/dev/null
  # The certificate is for the key pair made on the token: its public key,
  # read back, is what the CA signs.
  p11 "${user[@]}" --read-object --type pubkey --id 4d4701 -o /tmp/pub3.der >/dev/null
  openssl pkey -pubin -inform DER -in /tmp/pub3.der -out /tmp/pub3.pem
  openssl req -new -newkey rsa:2048 -nodes -keyout /tmp/k.pem -subj "/O=ZR Bank/CN=王五" -utf8 2>/dev/null |
    openssl x509 -req -CA /tmp/ca.pem -CAkey /tmp/ca.key -force_pubkey /tmp/pub3.pem -days 30 \
      -outform DER -out /tmp/sign3.der 2>/dev/null
  p11 "${user[@]}" --write-object /tmp/sign3.der --type cert --label "WangWu" --id 4d4701 >/dev/null ||
    echo "screenshots: the certificate was not written" >&2
else
  # Two tokens: one with the bank's application, a default PIN and three
  # containers, one blank.
  cat > /tmp/tokens <<'TOKENS'
add HV SLOT 1|ZR Key 01|0123456789ABCDEF|Quenor Technology Co., Ltd.|1.2|ZRAPP|6|1|12345678
add HV SLOT 2|Spare|FEDCBA9876543210|Quenor Technology Co., Ltd.|1.0||10|0
container ZhangSan-RSA|1|2048|2048
certfile ZhangSan-RSA|1|/tmp/sign1.der
container LiSi-SM2|2|256|256
certfile LiSi-SM2|0|/tmp/enc2.der
container Empty|0|0|0
TOKENS
  export FAKE_SKF_SCRIPT=/tmp/tokens
  # Every deletion the fake library is asked for.
  export FAKE_SKF_LOG=/tmp/deleted
  rm -f "$FAKE_SKF_LOG"
fi

# The visible main window, once it is up and mapped.
main_window() {
  local w
  for _ in $(seq 100); do
    w=$(xdotool search --onlyvisible --classname "^ukeymgr$" 2>/dev/null | tail -1 || true)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  echo "screenshots: no main window" >&2
  return 1
}

# front_box WINDOW: the window in front once it is another than WINDOW (a
# message box has come up), 10 s at most.
front_box() {
  local box
  for _ in $(seq 200); do
    box=$(xdotool getactivewindow 2>/dev/null || true)
    if [ -n "$box" ] && [ "$box" != "$1" ] && LANG=C xwininfo -id "$box" 2>/dev/null | grep -q IsViewable; then
      echo "$box"
      return 0
    fi
    sleep 0.05
  done
  echo "$1"
}

# gone WINDOW: until the window is no longer shown, 10 s at most.
gone() {
  for _ in $(seq 200); do
    LANG=C xwininfo -id "$1" 2>/dev/null | grep -q IsViewable || return 0
    sleep 0.05
  done
  return 1
}

# click WINDOW X Y: a click at a point of the window's client area.
click() {
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

# type_into WINDOW X Y TEXT: a click into a field, then the text typed.
type_into() {
  click "$1" "$2" "$3"
  xdotool type --delay 20 "$4"
}

# shot_box FILE [X]: the message box in front, with its frame; then the
# button at x (default 300: OK; 80: cancel) closes it.
shot_box() {
  local box
  box=$(front_box "$w")
  shot "$1" "$box"
  click "$box" "${2:-300}" 235
  gone "$box" || { echo "screenshots: the box of $1 stayed" >&2; exit 1; }
}

stop_manager() {
  local w=$1 pid
  pid=$(xdotool getwindowpid "$w")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
}

pictures=0
cert_row=${ZR_SHOT_CERT_ROW:-199}
for lang in $langs; do
  case $lang in
    2052) export LANG=zh_CN.UTF-8 ;;
    1028) export LANG=zh_TW.UTF-8 ;;
    1033) export LANG=en_US.UTF-8 ;;
  esac
  mkdir -p "$out/$lang"
  # Started with an argument: the window shows at once, centred.
  "$mgr" show
  w=$(main_window)
  shot "$out/$lang/main.png" "$w"
  # The first token of the device tree: its information page.
  click "$w" 60 118
  shot "$out/$lang/device-info.png" "$w"
  # The banner: the about page.
  click "$w" 340 40
  shot "$out/$lang/about.png" "$w"
  # The key page's buttons (y 405): label, verify and change PIN, with their
  # counters and a wrong PIN's message.
  click "$w" 60 118
  click "$w" 307 405
  type_into "$w" 491 215 "ZR Key 02"
  shot "$out/$lang/label.png" "$w"
  click "$w" 427 405
  type_into "$w" 491 215 "1234567"
  shot "$out/$lang/verify-pin.png" "$w"
  click "$w" 526 325
  shot_box "$out/$lang/wrong-pin.png"
  type_into "$w" 491 215 "12345678"
  click "$w" 526 325
  shot_box "$out/$lang/pin-verified.png"
  click "$w" 547 405
  type_into "$w" 491 155 "12345678"
  type_into "$w" 491 215 "Zr#2026"
  type_into "$w" 491 275 "Zr#20"
  shot "$out/$lang/change-pin.png" "$w"
  # The application under the first token: its containers; a certificate chosen.
  click "$w" 60 118
  xdotool key --window "$w" Right
  click "$w" 90 127
  # That click lists the containers and their certificates while the manager
  # handles it, and the manager takes the next click only after that: the
  # row is there to be chosen, with no wait.
  click "$w" 370 "$cert_row"
  shot "$out/$lang/certificates.png" "$w"
  # Deleting the first container asks first (cancelled here).
  click "$w" 330 151
  click "$w" 547 405
  shot_box "$out/$lang/delete-container.png" 80
  if [ "$real" != 1 ]; then
    # Escape, the window manager's close, Return and Space on the question
    # keep the container, whatever box came before (here a notice answered
    # with OK, then each earlier way out of the question).
    # A deletion that a way wrongly ran is logged before the manager takes
    # the next click: checked once the next question is up (after the last
    # way, one more question, left with Escape).
    kept() {
      if [ -s "$FAKE_SKF_LOG" ]; then
        echo "screenshots: $1 on the question deleted: $(cat "$FAKE_SKF_LOG")" >&2
        exit 1
      fi
    }
    previous=""
    for way in Escape alt+F4 Return space KP_Enter Escape; do
      click "$w" 330 151
      click "$w" 547 405
      box=$(front_box "$w")
      [ "$box" != "$w" ] || { echo "screenshots: no question before a deletion" >&2; exit 1; }
      [ -z "$previous" ] || kept "$previous"
      xdotool key "$way"
      if ! gone "$box"; then
        echo "screenshots: $way did not end the question" >&2
        exit 1
      fi
      previous=$way
    done
  fi
  pictures=$((pictures + 10))
  stop_manager "$w"
done

if [ "$single" != 0 ]; then
# Single instance. This X session has no tray host: a manager started without
# an argument, which would wait in the tray, shows its window instead; a second
# start raises it and ends.
export LANG=zh_CN.UTF-8
mkdir -p "$out/2052"
"$mgr"
main_window >/dev/null ||
  { echo "screenshots: without a tray, a manager started without an argument stayed hidden" >&2; exit 1; }
status=0
"$mgr" || status=$?  # a second start hands its request over and ends with 1
[ "$status" = 1 ] || { echo "screenshots: a second start ended with $status, not 1" >&2; exit 1; }
w=$(main_window)
shot "$out/2052/raised-by-second-start.png" "$w"
pictures=$((pictures + 1))
count=$(pgrep -c -x ukeymgr || true)
[ "$count" = 1 ] || { stop_manager "$w"; echo "screenshots: $count managers after a second start" >&2; exit 1; }
# Without a tray there is no tray menu to exit from: the window's close ends
# the manager instead of hiding it for good.
pid=$(xdotool getwindowpid "$w")
xdotool windowactivate --sync "$w" 2>/dev/null || true
xdotool key alt+F4
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$pid" 2>/dev/null; then
  stop_manager "$w"
  echo "screenshots: without a tray, closing the window left the manager running" >&2
  exit 1
fi
fi

found=0
for lang in $langs; do
  found=$((found + $(find "$out/$lang" -name '*.png' ! -name raised-by-second-start.png -size +0 | wc -l)))
done
[ "$single" = 0 ] || [ ! -s "$out/2052/raised-by-second-start.png" ] || found=$((found + 1))
echo "screenshots: $found pictures in $out"
[ "$found" -eq "$pictures" ] || { echo "screenshots: $pictures expected" >&2; exit 1; }
