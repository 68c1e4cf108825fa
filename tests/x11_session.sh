# Shell helpers of the screenshot scripts (sourced): an X server with a window
# manager, where a window lies on the screen with its frame, and its picture
# taken with $grab (tests/showui/grab_screen.cpp).

# Xvfb on :0 with openbox, both up when this returns.
start_x_session() {
  export DISPLAY=:0 QT_QPA_PLATFORM=xcb
  # -noreset: the first client leaving must not reset the server under openbox.
  Xvfb :0 -noreset -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
  for _ in $(seq 500); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.01; done
  openbox --sm-disable >/dev/null 2>&1 &
  for _ in $(seq 500); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.01
  done
}

# frame_geometry WINDOW: "x y width height" of the window with its frame.
frame_geometry() {
  local window=$1 X Y WIDTH HEIGHT left=0 right=0 top=0 bottom=0 extents info
  info=$(LANG=C xwininfo -id "$window")
  X=$(awk '/Absolute upper-left X:/ {print $4}' <<< "$info")
  Y=$(awk '/Absolute upper-left Y:/ {print $4}' <<< "$info")
  WIDTH=$(awk '/^ *Width:/ {print $2}' <<< "$info")
  HEIGHT=$(awk '/^ *Height:/ {print $2}' <<< "$info")
  extents=$(xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | grep -o '[0-9, ]*$' || true)
  if [ -n "$extents" ]; then IFS=', ' read -r left right top bottom <<< "$extents"; fi
  echo "$((X - left)) $((Y - top)) $((WIDTH + left + right)) $((HEIGHT + top + bottom))"
}

# shot FILE WINDOW: the window with its frame, once its program has been given
# the clicks and keys sent so far and the picture has settled (the camera
# waits for both, and fails after 10 s).
shot() {
  local file=$1 window=$2 x y width height
  "$grab" --delivered "$window"
  read -r x y width height <<< "$(frame_geometry "$window")"
  "$grab" "$file" "$x" "$y" "$width" "$height"
  echo "saved $file"
}
