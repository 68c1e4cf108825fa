#!/usr/bin/env bash
# pkcs11-tool (OpenSC) writes a data object to simulated tokens of both
# families, lists it, reads it back byte for byte and deletes it; each step is
# checked in the object listing. The value is a certificate made by OpenSSL.
#   pkcs11_tool_objects.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -subj "/CN=e2e objects" \
  -days 2 -outform DER -out "$work/cert.der" >/dev/null 2>&1 || fail "openssl req"

objects() {  # objects SLOT: the logged-in object listing
  p11 --slot "$1" --login --pin 12345678 -O >"$work/list" 2>&1 || { cat "$work/list" >&2; fail "-O"; }
}

for family in 15 35; do
  serial=${family}00000000000002
  label="e2e data $family"
  sim plug --family "$family" --serial "$serial" >/dev/null
  slot=$(slot_of "$serial")
  [ -n "$slot" ] || fail "no slot for $serial"

  objects "$slot"
  if grep -qF "$label" "$work/list"; then fail "$label listed before it was written"; fi

  p11 --slot "$slot" --login --pin 12345678 --write-object "$work/cert.der" --type data \
    --label "$label" >"$work/write" 2>&1 || { cat "$work/write" >&2; fail "--write-object"; }
  expect "Data object" "$work/write"

  objects "$slot"
  expect "Data object" "$work/list"
  expect "$label" "$work/list"

  rm -f "$work/read.der"
  p11 --slot "$slot" --login --pin 12345678 --read-object --type data --label "$label" \
    --output-file "$work/read.der" >"$work/read" 2>&1 || { cat "$work/read" >&2; fail "--read-object"; }
  cmp "$work/cert.der" "$work/read.der" || fail "the value read back differs"

  p11 --slot "$slot" --login --pin 12345678 --delete-object --type data --label "$label" \
    >"$work/delete" 2>&1 || { cat "$work/delete" >&2; fail "--delete-object"; }
  objects "$slot"
  if grep -qF "$label" "$work/list"; then cat "$work/list" >&2; fail "$label still listed"; fi
done
echo "PASS"
