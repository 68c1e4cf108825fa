#!/usr/bin/env bash
# A malformed build setting stops the configuration with the setting's name as
# the settings file spells it, and without its value (most are keys).
#   build_settings.sh SOURCE_DIR CMAKE
set -euo pipefail
src=$1
cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# setting, malformed value, what the message says of it
cases=(
  "ZR_INSTALL_KEY|00112233AABBCC|expected 8 bytes of hex (16 hex digits), got 14 characters"
  "ZR_PROMPT_PIN_KEY|00112233445566778899AABBCCDDEEFF001122334455667Z|expected 24 bytes of hex (48 hex digits), got 48 characters"
  "ZR_OEM_ID|0011223344|expected 4 bytes of hex (8 hex digits), got 10 characters"
  "ZR_PIN_PROMPT_SENTINEL_LEN|Q7|expected 1 bytes of hex (2 hex digits), got 2 characters"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name value said <<<"$c"
  settings=$work/$name.cmake
  cp "$src/config/settings.cmake" "$settings"
  echo "set($name \"$value\")" >>"$settings"
  if "$cmake" -S "$src" -B "$work/build-$name" -G Ninja -DZR_SETTINGS_FILE="$settings" \
    >"$work/out" 2>&1; then
    fail "$name=$value was accepted"
  fi
  # CMake wraps its messages: one line, single spaces.
  tr -s ' \n' '  ' <"$work/out" >"$work/said"
  grep -qF "build setting $name: $said" "$work/said" || { cat "$work/out" >&2; fail "$name not named"; }
  if grep -qF "ZR_C_" "$work/out"; then cat "$work/out" >&2; fail "an internal name for $name"; fi
  if grep -qF "$value" "$work/out"; then fail "the value of $name is in the output"; fi
done
echo PASS
