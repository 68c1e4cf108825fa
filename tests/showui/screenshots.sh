#!/usr/bin/env bash
# Pictures of every window of the prompt program, in its three languages, as
# users meet them: the real program under Xvfb with a window manager
# (openbox), window frames included.
#
#   bash tests/showui/screenshots.sh [BUILD_DIR]
#
# BUILD_DIR defaults to ./build; the pictures go to BUILD_DIR/tests/showui/shots/xvfb/<language id>/.
# ZR_SHOT_LANGS limits the languages and ZR_SHOT_SETS the sets of windows ("pin":
# the PIN dialogs and their warnings; "notices"; "screens": the button, the
# transaction, the wait and the file chooser); CTest runs one language and one
# set a test.
# It runs in private namespaces (tests/isolate), with the language files where
# the program looks for them.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$src/build}")
root=/opt/apps/com.quenor.carvellon5300-zrbank/files

if [ "${ZR_ISOLATED:-}" != 1 ]; then
  exec "$src/tests/isolate" --keep "$src" --keep "$build" \
    --bind "$src/showui/lang:$root/showui/lang" -- bash "$0" "$build"
fi

ui=$build/bin/showUI_ZR
grab=$build/tests/bin/showui_grab_screen
out=$build/tests/showui/shots/xvfb
for tool in "$ui" "$grab"; do
  [ -x "$tool" ] || { echo "screenshots: build $tool first" >&2; exit 2; }
done
langs=${ZR_SHOT_LANGS:-2052 1028 1033}
sets=${ZR_SHOT_SETS:-pin notices screens}
mkdir -p "$out"

# shellcheck source=../x11_session.sh
. "$src/tests/x11_session.sh"
unset LANG LC_ALL
start_x_session

# What the transaction screen shows: bold rows, Chinese and Latin text, a name
# too long for its pane, and more rows than fit.
keyinfo() {
  {
    printf '交易类型:转账black\n收款人:张三\n收款账号:6222 0000 1111 2222\n金额:1,000.00 元black\n'
    printf 'Beneficiary bank branch as the bank itself spells it:Main street branch\n'
    for i in $(seq 1 14); do printf '附言 %d:Memo line %d of the transfer\n' "$i" "$i"; done
  } > /tmp/keyInfo
  chmod "$1" /tmp/keyInfo
}

# A file chooser's home: a text file and a file without an extension.
mkdir -p /tmp/home/报表
echo x > /tmp/home/notes.txt
echo x > /tmp/home/README
export HOME=/tmp/home

# The pictures this run is to make (each removed first, so that an old one
# never stands in for one not made).
wanted=()
want() { wanted+=("$1"); rm -f "$1"; }

# The visible window of the process (by title when given).
window_of() {
  local pid=$1 title=${2:-} w
  for _ in $(seq 100); do
    if [ -n "$title" ]; then
      w=$(xdotool search --onlyvisible --pid "$pid" --name "$title" 2>/dev/null | tail -1 || true)
    else
      w=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | tail -1 || true)
    fi
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  echo "screenshots: no window for $pid" >&2
  return 1
}

finish() {
  local pid=$1 screen=${2:-}
  if [ -n "$screen" ]; then
    # The base pipe in the user's runtime directory (root's under /run here).
    local base=/run/zrbankqn/K5300ZR_QN
    if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -O "$XDG_RUNTIME_DIR" ]; then base=$XDG_RUNTIME_DIR/zrbankqn/K5300ZR_QN; fi
    [ "$(id -u)" = 0 ] || [ -n "${XDG_RUNTIME_DIR:-}" ] || base=$HOME/zrbankqn/K5300ZR_QN
    printf 'close\0' > "$base"
  else
    kill -TERM "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# mode NAME CODE [screen]: one run of the program, pictured.
mode() {
  local name=$1 code=$2 screen=${3:-} pid w
  want "$out/$lang/$name.png"
  "$ui" 1 "$code" "$lang" 2>/dev/null &
  pid=$!
  w=$(window_of "$pid") && shot "$out/$lang/$name.png" "$w"
  finish "$pid" "$screen"
}

# warning NAME NEWPIN: the change-PIN dialog's warning for a weak new PIN.
warning() {
  local name=$1 pin=$2 pid w box
  want "$out/$lang/$name.png"
  "$ui" 1 2059 "$lang" 2>/dev/null &
  pid=$!
  w=$(window_of "$pid")
  xdotool windowactivate --sync "$w" 2>/dev/null || true
  xdotool type --delay 10 oldpin99
  xdotool key Tab
  xdotool type --delay 10 "$pin"
  xdotool key Tab
  xdotool type --delay 10 "$pin"
  xdotool key Return
  box=$(window_of "$pid" "U Key") && shot "$out/$lang/$name.png" "$box"
  finish "$pid"
}

# The sets, about the same time each, and how many pictures each makes.
shots_pin() {
  mode pin-verify 2052
  mode pin-set 2053
  mode pin-change 2059
  warning warning-short 1234567
  warning warning-same zzzzzz12
  warning warning-sequence 12345678
}
shots_notices() {
  mode notice-tries-left 3
  mode notice-locked 2048
  mode notice-removed 2049
  mode notice-wrong-no-count 2060
  mode notice-length 2050
  mode notice-characters 2051
  mode notice-replug 2055
  mode notice-empty 12
}
shots_screens() {
  mode press-button 2054 screen
  keyinfo 600
  mode transaction 2056 screen
  keyinfo 644
  mode transaction-refused 2056 screen
  mode wait 2057 screen
  mode file-chooser 2058
}
declare -A modes=([pin]=6 [notices]=8 [screens]=5)
expected=0
for set in $sets; do
  [ -n "${modes[$set]:-}" ] || { echo "screenshots: no set '$set' (pin, notices, screens)" >&2; exit 2; }
  expected=$((expected + modes[$set] * $(wc -w <<< "$langs")))
done
for lang in $langs; do
  mkdir -p "$out/$lang"
  for set in $sets; do "shots_$set"; done
done
count=0
for f in "${wanted[@]}"; do [ -s "$f" ] && count=$((count + 1)); done
echo "screenshots: $count pictures in $out"
[ "$count" -eq "$expected" ] || { echo "screenshots: $expected expected" >&2; exit 1; }
