#!/usr/bin/env bash
# The key manager's window comes into sight and stays there: under Xvfb with a
# window manager (openbox), STARTS starts of `ukeymgr show` with a token
# present, which the library reports as inserted at its start. Each window is
# mapped and viewable once the manager has handled that report, and the
# window was not unmapped on the way (that hide-and-show raced the window
# manager, which could lose the second map): told from every event up to the
# check, whatever else the machine is doing. Then a later start brings back a window
# that was iconified, and one that was unmapped behind the manager's back.
# The token library is the tests' fake one.
#
#   bash tests/manager/show_starts.sh [BUILD_DIR] [STARTS]
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$src/build}")
starts=${2:-50}
root=/opt/apps/com.quenor.carvellon5300-zrbank/files
lib=$build/tests/manager/lib/libfake_skf.so

if [ "${ZR_ISOLATED:-}" != 1 ]; then
  exec "$src/tests/isolate" --keep "$src" --keep "$build" \
    --bind "$lib:$root/lib/libZRBankQN.so.1.0.0" \
    --bind "$src/manager/lang:$root/lang" -- bash "$0" "$build" "$starts"
fi

mgr=$build/bin/ukeymgr
grab=$build/tests/bin/showui_grab_screen
for tool in "$mgr" "$lib" "$grab"; do
  [ -e "$tool" ] || { echo "show_starts: build $tool first" >&2; exit 2; }
done

# shellcheck source=../x11_session.sh
. "$src/tests/x11_session.sh"
unset LC_ALL
export LANG=en_US.UTF-8
start_x_session

fail() { echo "show_starts: $*" >&2; exit 1; }

# A token present from the start, reported inserted by the first wait.
token="HV SLOT 1|ZR Key 01|0123456789ABCDEF|Quenor Technology Co., Ltd.|1.2|ZRAPP|6|1|12345678"
printf 'add %s\nplug %s\n' "$token" "$token" > /tmp/tokens
export FAKE_SKF_SCRIPT=/tmp/tokens FAKE_SKF_WAIT_LOG=/tmp/waits

# Every window mapped or unmapped at the top of the screen (the window
# manager's frames; a withdrawn client too), from here on. Ready once it
# has seen a message sent to the root window.
events=/tmp/root-events
stdbuf -oL xev -root -event substructure > "$events" 2>&1 &
for _ in $(seq 500); do
  xdotool set_desktop 0 2>/dev/null || true
  grep -q ClientMessage "$events" && break
  sleep 0.01
done
grep -q ClientMessage "$events" || fail "the event watcher did not start"

viewable() { LANG=C xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }

# until SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
until_true() {
  local end=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.02
  done
}

manager_window() {
  window=$(xdotool search --onlyvisible --classname '^ukeymgr$' 2>/dev/null | tail -1 || true)
  [ -n "$window" ]
}

# The monitor has begun its second wait: the insertion the first one returned
# was handed to the window before.
reported() { grep -q '^wait 2$' /tmp/waits 2>/dev/null; }

# start: a manager started with "show"; its window in $window once the
# manager has handled the start's insertion and the X events sent to it.
start() {
  rm -f /tmp/waits
  "$mgr" show || fail "start $1: ended with $?"
  until_true 10 manager_window || fail "start $1: no window in sight"
  until_true 10 reported || fail "start $1: the insertion was never reported"
  "$grab" --delivered "$window" || fail "start $1: the window went away or did not answer"
}

# frame_of WINDOW: the window at the top of the screen that holds WINDOW (the
# window manager's frame).
frame_of() {
  local w=$1 root parent
  root=$(LANG=C xwininfo -root | awk '/Window id:/ {print $4}')
  while :; do
    parent=$(LANG=C xwininfo -tree -id "$w" 2>/dev/null | awk '/Parent window id:/ {print $4}')
    [ -n "$parent" ] || return 1
    [ "$parent" = "$root" ] && { echo "$w"; return 0; }
    w=$parent
  done
}

# The manager ends, and the window manager has let its frame go (which
# unmaps it) before the next start is watched.
stop() {
  local pid frame
  frame=$(frame_of "$window") || fail "the window has no frame"
  pid=$(xdotool getwindowpid "$window")
  kill -KILL "$pid"
  until_true 10 bash -c "! kill -0 $pid 2>/dev/null" || fail "manager $pid did not end"
  frame_gone() { grep -A1 '^DestroyNotify' "$events" | grep -qE "window $frame(,|\$)"; }
  until_true 10 frame_gone || fail "the frame $frame of an ended manager stayed"
}

# in_events: every event the X server sent before this call is in $events:
# a message sent to the root window now comes after them, and the watcher
# prints in order. A machine busy with other work delays the watcher, never
# the order.
in_events() {
  local before
  before=$(grep -c '^ClientMessage' "$events" || true)
  xdotool set_desktop 0
  message_in() { [ "$(grep -c '^ClientMessage' "$events" || true)" -gt "$before" ]; }
  until_true 10 message_in || fail "the event watcher fell behind"
}

# unmaps_since LINE WINDOW: how often WINDOW or its frame was unmapped in the
# events after LINE.
unmaps_since() {
  local frame
  frame=$(frame_of "$2") || frame=$2
  tail -n +"$(($1 + 1))" "$events" | grep -A1 '^UnmapNotify' |
    grep -cE "window ($2|$frame)(,|\$)" || true
}

for i in $(seq "$starts"); do
  in_events
  seen=$(wc -l < "$events")
  start "$i"
  viewable "$window" || fail "start $i: the window is not viewable"
  in_events
  unmaps=$(unmaps_since "$seen" "$window")
  if [ "$unmaps" != 0 ]; then
    tail -n +"$((seen + 1))" "$events" >&2
    fail "start $i: its window was unmapped $unmaps times on the way"
  fi
  stop
done
echo "show_starts: $starts starts, each window in sight"

# A later start brings the window forward: iconified, and unmapped by
# someone else (as after a lost map).
start later
for how in windowminimize windowunmap; do
  xdotool "$how" --sync "$window"
  ! viewable "$window" || fail "$how left the window in sight"
  status=0
  "$mgr" || status=$?
  [ "$status" = 1 ] || fail "a second start after $how ended with $status, not 1"
  until_true 10 viewable "$window" || fail "a second start did not bring back the window after $how"
  active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ]; }
  until_true 10 active || fail "a second start did not make the window active after $how"
  [ "$(pgrep -c -x ukeymgr)" = 1 ] || fail "not one manager after a second start"
done
stop
echo "show_starts: a second start brings back an iconified and an unmapped window"
