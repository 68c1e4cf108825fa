#!/usr/bin/env bash
# pkcs11-tool (OpenSC) against the library and simulated tokens of both
# families, plus a token of another OEM: the module information, the slot and
# token listings and the mechanism list as a desktop client sees them.
#   pkcs11_tool_slots.sh BUILD_DIR      (run inside tests/isolate)
source "$(dirname "$0")/sim_env.sh" "$1"

t15=$(sim plug --family 15 --serial 1500000000000001)
t35=$(sim plug --family 35 --serial 3500000000000001)
sim plug --family 15 --serial 1500000000000002 --oem 01020304 >/dev/null

p11 -I >"$work/info" 2>&1 || { cat "$work/info" >&2; fail "-I"; }
expect "Cryptoki version 2.20" "$work/info"
expect "Corvane Technologies Co., Ltd." "$work/info"
expect "Halverdon PKCS#11 Library." "$work/info"

p11 -L >"$work/slots" 2>&1 || { cat "$work/slots" >&2; fail "-L"; }
expect "Available slots:" "$work/slots"
[ "$(grep -c '^Slot ' "$work/slots")" -eq 3 ] || { cat "$work/slots" >&2; fail "three slots expected"; }
# The token of another OEM is present but not ours.
expect "(token not recognized)" "$work/slots"
expect "token model        : Oxtan7100Auto" "$work/slots"
expect "token model        : Carvellon5300" "$work/slots"
expect "serial num         : $t15" "$work/slots"
expect "serial num         : $t35" "$work/slots"

p11 -T >"$work/tokens" 2>&1 || { cat "$work/tokens" >&2; fail "-T"; }
# A token of another OEM is present too, so -T lists it.
[ "$(grep -c '^Slot ' "$work/tokens")" -eq 3 ] || { cat "$work/tokens" >&2; fail "three token slots expected"; }

p11 -M >"$work/mechs" 2>&1 || { cat "$work/mechs" >&2; fail "-M"; }
expect "SHA256-RSA-PKCS" "$work/mechs"
expect "RSA-PKCS-KEY-PAIR-GEN, keySize={1024,2048}" "$work/mechs"

# Unplugged, the token leaves the slot list of a new process.
sim unplug "$t35"
p11 -T >"$work/tokens2" 2>&1 || true
if grep -qF "$t35" "$work/tokens2"; then cat "$work/tokens2" >&2; fail "unplugged token still listed"; fi
expect "$t15" "$work/tokens2"
echo "pkcs11-tool: slots, tokens and mechanisms as expected"
