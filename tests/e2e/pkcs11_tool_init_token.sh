#!/usr/bin/env bash
# pkcs11-tool (OpenSC) initialises tokens through the library: with the right
# SO PIN the first family's token takes the new label, which a new process
# lists; a wrong SO PIN is refused and changes nothing. The second family's
# token does not verify its SO PIN through this path: refused, label kept.
#   pkcs11_tool_init_token.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"
reject() {  # reject TEXT FILE: the output must not hold TEXT
  if grep -qF -- "$1" "$2"; then cat "$2" >&2; fail "'$1' in the output"; fi
}

# The first family, one token on the bus.
t15=$(sim plug --family 15 --serial 1500000000000011 --so-pin 24681357)
p11 -T >"$work/before" 2>&1 || { cat "$work/before" >&2; fail "-T"; }
expect "token label        : Carvellon Token" "$work/before"

if p11 --init-token --so-pin 11111111 --label "Refused Label" >"$work/bad" 2>&1; then
  cat "$work/bad" >&2; fail "a wrong SO PIN initialised the token"
fi
expect "CKR_PIN_INCORRECT" "$work/bad"
p11 -T >"$work/after-bad" 2>&1 || { cat "$work/after-bad" >&2; fail "-T"; }
expect "token label        : Carvellon Token" "$work/after-bad"

p11 --init-token --so-pin 24681357 --label "Branch Office 7" >"$work/init" 2>&1 ||
  { cat "$work/init" >&2; fail "--init-token"; }
expect "Token successfully initialized" "$work/init"
p11 -T >"$work/after" 2>&1 || { cat "$work/after" >&2; fail "-T"; }
expect "token label        : Branch Office 7" "$work/after"
expect "serial num         : $t15" "$work/after"
expect "user PIN to be changed" "$work/after"
reject "Carvellon Token" "$work/after"

# Unplugged and plugged again, the token keeps its new label.
sim unplug "$t15"
sim plug --family 15 --serial "$t15" >/dev/null
p11 -T >"$work/again" 2>&1 || { cat "$work/again" >&2; fail "-T"; }
expect "token label        : Branch Office 7" "$work/again"
sim unplug "$t15"

# The second family.
t35=$(sim plug --family 35 --serial 3500000000000011)
if p11 --init-token --so-pin 87654321 --label "Not Taken" >"$work/k5k" 2>&1; then
  cat "$work/k5k" >&2; fail "the second family's token was initialised"
fi
expect "C_InitToken failed" "$work/k5k"
p11 -T >"$work/k5k-after" 2>&1 || { cat "$work/k5k-after" >&2; fail "-T"; }
expect "serial num         : $t35" "$work/k5k-after"
expect "token label        : Carvellon Token" "$work/k5k-after"
echo "pkcs11-tool: token initialisation as expected"
