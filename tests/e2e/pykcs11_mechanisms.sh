#!/usr/bin/env bash
# PyKCS11 lists the mechanisms of simulated tokens of both families with the
# README's recipe: the names of the two mechanism numbers below the vendor
# range that PyKCS11 does not know (SM3 0x10005, the second SM2 key-pair
# number 0x10009) are given to it first. Without them, PyKCS11 versions that
# name only vendor-range numbers raise KeyError; the script tells which this
# one does.
#   pykcs11_mechanisms.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"

python=
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import PyKCS11' 2>/dev/null; then
    python=$candidate
    break
  fi
done
[ -n "$python" ] || skip "no Python with PyKCS11 (Debian: python3-pykcs11)"

for family in 15 35; do
  serial=${family}00000000000064
  sim plug --family "$family" --serial "$serial" >/dev/null
  "$python" - "$lib" "$serial" >"$work/log" 2>&1 <<'PY' || { cat "$work/log" >&2; fail "family $family"; }
import sys
import time
import PyKCS11

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = None
for _ in range(300):
    for s in lib.getSlotList(tokenPresent=True):
        if lib.getTokenInfo(s).serialNumber.strip() == sys.argv[2]:
            slot = s
    if slot is not None:
        break
    time.sleep(0.1)
assert slot is not None, "no slot for " + sys.argv[2]

# What this PyKCS11 does without the recipe.
try:
    lib.getMechanismList(slot)
    print("plain getMechanismList lists")
except KeyError as e:
    print("plain getMechanismList raises KeyError:", e)

# The recipe: name the numbers first, then list.
for value, name in ((0x10005, "CKM_SM3"), (0x10009, "CKM_SM2_KEY_PAIR_GEN_0x10009")):
    if value not in PyKCS11.CKM:
        PyKCS11.CKM[value] = name
        PyKCS11.CKM[name] = value
names = lib.getMechanismList(slot)
for expected in ("CKM_SM3", "CKM_SM2_KEY_PAIR_GEN_0x10009", "CKM_VENDOR_DEFINED_0x80",
                 "CKM_RSA_PKCS", "CKM_SHA256", "CKM_SHA256_RSA_PKCS", "CKM_AES_CBC_PAD"):
    assert expected in names, expected + " not in " + str(names)
info = lib.getMechanismInfo(slot, "CKM_SM3")
assert info.flags & PyKCS11.CKF_DIGEST, info
session = lib.openSession(slot)
digest = bytes(session.digest(b"abc", PyKCS11.Mechanism(PyKCS11.CKM["CKM_SM3"], None)))
assert digest.hex() == "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0", digest.hex()
print(len(names), "mechanisms listed")
PY
  cat "$work/log"
  sim unplug "$serial"
done
echo "PyKCS11 lists the mechanisms of both families with the recipe"
