#!/usr/bin/env bash
# pkcs11-tool (OpenSC) logs in to simulated tokens of both families, sets the
# user PIN as the SO, changes it as the user, and reads the token's random
# numbers in a logged-in session; each result is checked by logging in again.
#   pkcs11_tool_pins.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"

# login SLOT PIN: a logged-in session that draws 16 random bytes.
login() {
  p11 --slot "$1" --login --pin "$2" --generate-random 16 --output-file "$work/random" \
    >"$work/login" 2>&1
}

# A logged-in random draw: 16 bytes, not all zero.
login_ok() {
  rm -f "$work/random"
  login "$1" "$2" || { cat "$work/login" >&2; fail "login with $2 on slot $1"; }
  [ "$(stat -c %s "$work/random")" -eq 16 ] || fail "16 random bytes expected"
  [ -n "$(tr -d '\0' <"$work/random")" ] || fail "random bytes all zero"
}

login_refused() {
  if login "$1" "$2"; then cat "$work/login" >&2; fail "login with $2 on slot $1 succeeded"; fi
  expect "CKR_PIN_INCORRECT" "$work/login"
}

for family in 15 35; do
  serial=${family}00000000000001
  sim plug --family "$family" --serial "$serial" >/dev/null
  slot=$(slot_of "$serial")
  [ -n "$slot" ] || fail "no slot for $serial"

  login_ok "$slot" 12345678
  login_refused "$slot" 00000000
  user=12345678

  if [ "$family" = 15 ]; then
    # The SO sets a new user PIN.
    p11 --slot "$slot" --login --login-type so --so-pin 87654321 --init-pin --new-pin 11112222 \
      >"$work/initpin" 2>&1 || { cat "$work/initpin" >&2; fail "--init-pin"; }
    expect "User PIN successfully initialized" "$work/initpin"
    login_refused "$slot" 12345678
    login_ok "$slot" 11112222
    user=11112222
  fi

  # The user changes the PIN (the second family's holder confirms on the token).
  [ "$family" = 35 ] && sim button "$serial" confirm
  p11 --slot "$slot" --login --pin "$user" --change-pin --new-pin 33334444 >"$work/change" 2>&1 ||
    { cat "$work/change" >&2; fail "--change-pin"; }
  expect "PIN successfully changed" "$work/change"
  login_refused "$slot" "$user"
  login_ok "$slot" 33334444

  # A PIN change with a wrong old PIN is refused and changes nothing.
  if p11 --slot "$slot" --login --pin 33334444 --change-pin --pin 99998888 --new-pin 55556666 \
      >"$work/change2" 2>&1; then
    cat "$work/change2" >&2; fail "--change-pin with a wrong old PIN succeeded"
  fi
  login_ok "$slot" 33334444
  sim unplug "$serial"
done
echo "pkcs11-tool: login, PIN initialisation and PIN change as expected"
