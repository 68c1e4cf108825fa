#!/usr/bin/env bash
# A malformed build setting stops the configuration with the setting's name as
# the settings file spells it, and without its value (most are keys).
#   build_settings.sh SOURCE_DIR CMAKE
set -euo pipefail
src=$1
cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One build tree for every case: the compilers are looked at once, not for
# each configuration (the settings file is named anew each time).
build=$work/build
fail() { echo "FAIL: $*" >&2; exit 1; }

# setting, malformed value, what the message says of it
cases=(
  "ZR_INSTALL_KEY|00112233AABBCC|expected 8 bytes of hex (16 hex digits), got 14 characters"
  "ZR_PROMPT_PIN_KEY|00112233445566778899AABBCCDDEEFF001122334455667Z|character 48 of 48 is not a hex digit (0-9, A-F)"
  "ZR_OEM_ID|0011223344|expected 4 bytes of hex (8 hex digits), got 10 characters"
  "ZR_PIN_PROMPT_SENTINEL_LEN|Q7|character 1 of 2 is not a hex digit (0-9, A-F)"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name value said <<<"$c"
  settings=$work/$name.cmake
  cp "$src/config/settings.cmake" "$settings"
  echo "set($name \"$value\")" >>"$settings"
  if "$cmake" -S "$src" -B "$build" -G Ninja -DZR_SETTINGS_FILE="$settings" \
    >"$work/out" 2>&1; then
    fail "$name=$value was accepted"
  fi
  # CMake wraps its messages: one line, single spaces.
  tr -s ' \n' '  ' <"$work/out" >"$work/said"
  grep -qF "build setting $name: $said" "$work/said" || { cat "$work/out" >&2; fail "$name not named"; }
  if grep -qF "ZR_C_" "$work/out"; then cat "$work/out" >&2; fail "an internal name for $name"; fi
  if grep -qF "$value" "$work/out"; then fail "the value of $name is in the output"; fi
done
# A setting left out of the file is named, with the file.
settings=$work/deleted.cmake
grep -v '^set(ZR_KEYMGMT_KEY ' "$src/config/settings.cmake" >"$settings"
if "$cmake" -S "$src" -B "$build" -G Ninja -DZR_SETTINGS_FILE="$settings" \
  >"$work/out" 2>&1; then
  fail "a file without ZR_KEYMGMT_KEY was accepted"
fi
tr -s ' \n' '  ' <"$work/out" >"$work/said"
grep -qF "build setting ZR_KEYMGMT_KEY is not set in $settings" "$work/said" ||
  { cat "$work/out" >&2; fail "the missing setting not named"; }

# A settings file named by a relative path, or one that is not there.
cp "$src/config/settings.cmake" "$work/mine.cmake"
for c in "mine.cmake|must be an absolute path, not 'mine.cmake'" \
         "$work/none.cmake|there is no settings file '$work/none.cmake'"; do
  IFS='|' read -r file said <<<"$c"
  if (cd "$work" && "$cmake" -S "$src" -B "$build" -G Ninja -DZR_SETTINGS_FILE="$file" \
    >"$work/out" 2>&1); then
    fail "ZR_SETTINGS_FILE=$file was accepted"
  fi
  tr -s ' \n' '  ' <"$work/out" >"$work/said"
  grep -qF "ZR_SETTINGS_FILE $said" "$work/said" || grep -qF "ZR_SETTINGS_FILE: $said" "$work/said" ||
    { cat "$work/out" >&2; fail "ZR_SETTINGS_FILE=$file: no clear message"; }
done
echo PASS
