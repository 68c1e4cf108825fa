#!/usr/bin/env bash
# pkcs11-tool (OpenSC) writes a data object and a certificate to simulated
# tokens of both families, lists them, reads them back byte for byte and
# deletes them; each step is checked in the object listing. The value is a
# certificate made by OpenSSL.
#   pkcs11_tool_objects.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -subj "/CN=e2e objects" \
  -days 2 -outform DER -out "$work/cert.der" >/dev/null 2>&1 || fail "openssl req"

objects() {  # objects SLOT: the logged-in object listing
  p11 --slot "$1" --login --pin 12345678 -O >"$work/list" 2>&1 || { cat "$work/list" >&2; fail "-O"; }
}

# kind TYPE: the word pkcs11-tool lists for an object of that type
kind() { case $1 in data) echo "Data object" ;; cert) echo "Certificate Object" ;; esac; }

for family in 15 35; do
  serial=${family}00000000000002
  sim plug --family "$family" --serial "$serial" >/dev/null
  slot=$(slot_of "$serial")
  [ -n "$slot" ] || fail "no slot for $serial"

  # A certificate with a client's own identifier, as any PKCS#11 client writes one.
  for type in data cert; do
    label="e2e $type $family"
    select=(--type "$type" --label "$label")
    [ "$type" = cert ] && select+=(--id "0a${family}")
    objects "$slot"
    if grep -qF "$label" "$work/list"; then fail "$label listed before it was written"; fi

    p11 --slot "$slot" --login --pin 12345678 --write-object "$work/cert.der" "${select[@]}" \
      >"$work/write" 2>&1 || { cat "$work/write" >&2; fail "--write-object $type"; }
    expect "$(kind "$type")" "$work/write"

    objects "$slot"
    expect "$(kind "$type")" "$work/list"
    expect "$label" "$work/list"

    rm -f "$work/read.der"
    p11 --slot "$slot" --login --pin 12345678 --read-object "${select[@]}" \
      --output-file "$work/read.der" >"$work/read" 2>&1 || { cat "$work/read" >&2; fail "--read-object $type"; }
    cmp "$work/cert.der" "$work/read.der" || fail "the $type value read back differs"

    p11 --slot "$slot" --login --pin 12345678 --delete-object "${select[@]}" \
      >"$work/delete" 2>&1 || { cat "$work/delete" >&2; fail "--delete-object $type"; }
    objects "$slot"
    if grep -qF "$label" "$work/list"; then cat "$work/list" >&2; fail "$label still listed"; fi
  done
done
echo "PASS"
