#!/usr/bin/env bash
# pkcs11-tool (OpenSC) generates an RSA-2048 key pair on simulated tokens of
# both families and secret keys beside it; OpenSSL reads the exported public
# key; a length the cipher cannot take is refused; the keys are listed again
# after the token was unplugged and plugged; a new pair of another container
# takes the place of a pair that never received a certificate (identifiers
# that differ before their last two bytes name other containers). Enrolments
# (a pair, then a certificate of its key under its CKA_ID): the next pair keeps
# a certified one; the next certificate supersedes the earlier credential of
# another container, keys and certificate, but not one whose identifier
# differs only in its last two bytes.
#   pkcs11_tool_keygen.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"

objects() {  # objects SLOT: the logged-in object listing
  p11 --slot "$1" --login --pin 12345678 -O >"$work/list" 2>&1 || { cat "$work/list" >&2; fail "-O"; }
}

for family in 15 35; do
  serial=${family}00000000000003
  slot=$(plug_slot "$family" "$serial")
  user=(--slot "$slot" --login --pin 12345678)

  p11 "${user[@]}" --keypairgen --key-type rsa:2048 --id 4b470001 --label "e2e rsa $family" \
    >"$work/pair" 2>&1 || { cat "$work/pair" >&2; fail "--keypairgen"; }
  expect "Key pair generated" "$work/pair"
  expect "Public Key Object; RSA 2048 bits" "$work/pair"

  rm -f "$work/pub.der"
  p11 "${user[@]}" --read-object --type pubkey --id 4b470001 --output-file "$work/pub.der" \
    >"$work/read" 2>&1 || { cat "$work/read" >&2; fail "--read-object pubkey"; }
  openssl rsa -pubin -inform DER -in "$work/pub.der" -noout -text >"$work/rsa" 2>&1 ||
    { cat "$work/rsa" >&2; fail "OpenSSL does not read the public key"; }
  expect "Public-Key: (2048 bit)" "$work/rsa"
  expect "Exponent: 65537 (0x10001)" "$work/rsa"

  for key in AES:32 DES3:24 GENERIC:64; do
    p11 "${user[@]}" --keygen --key-type "$key" --label "e2e ${key%%:*}" >"$work/key" 2>&1 ||
      { cat "$work/key" >&2; fail "--keygen $key"; }
    expect "Key generated" "$work/key"
  done
  if p11 "${user[@]}" --keygen --key-type DES3:16 --label "e2e short" >"$work/short" 2>&1; then
    cat "$work/short" >&2; fail "a 16-byte triple-DES key was made"
  fi
  expect "CKR_TEMPLATE_INCONSISTENT" "$work/short"

  # The store is read again from the token.
  sim unplug "$serial"
  slot=$(plug_slot "$family" "$serial")
  user=(--slot "$slot" --login --pin 12345678)
  objects "$slot"
  expect "Public Key Object; RSA 2048 bits" "$work/list"
  expect "e2e rsa $family" "$work/list"
  expect "Secret Key Object; AES length 32" "$work/list"
  expect "Secret Key Object; DES3 length 24" "$work/list"
  expect "Generic secret length 64" "$work/list"
  if grep -qF "e2e short" "$work/list"; then fail "the refused key is listed"; fi

  # Another container's pair without a certificate gives way to the new one.
  p11 "${user[@]}" --keypairgen --key-type rsa:1024 --id 4c470001 --label "e2e next $family" \
    >"$work/next" 2>&1 || { cat "$work/next" >&2; fail "--keypairgen rsa:1024"; }
  objects "$slot"
  expect "Public Key Object; RSA 1024 bits" "$work/list"
  expect "e2e next $family" "$work/list"
  if grep -qF "e2e rsa $family" "$work/list"; then cat "$work/list" >&2; fail "the uncertified pair stayed"; fi
  sim unplug "$serial"
done

# Enrolments: generate SLOT ID NAME makes a pair on the token; certify SLOT ID
# NAME writes a certificate of its public key (issued by the test's authority)
# under the pair's CKA_ID.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=e2e authority" \
  -days 2 -out "$work/ca.pem" >/dev/null 2>&1 || fail "openssl req (authority)"
openssl req -new -key "$work/ca.key" -subj "/CN=e2e request" -out "$work/ca.csr" \
  >/dev/null 2>&1 || fail "openssl req (request)"
generate() {  # generate SLOT ID NAME
  p11 --slot "$1" --login --pin 12345678 --keypairgen --key-type rsa:1024 --id "$2" \
    --label "$3" >"$work/gen" 2>&1 || { cat "$work/gen" >&2; fail "--keypairgen $3"; }
}
certify() {  # certify SLOT ID NAME
  rm -f "$work/$3.pub"
  p11 --slot "$1" --login --pin 12345678 --read-object --type pubkey --id "$2" \
    --output-file "$work/$3.pub" >"$work/read" 2>&1 || { cat "$work/read" >&2; fail "--read-object $3"; }
  openssl rsa -pubin -inform DER -in "$work/$3.pub" -out "$work/$3.pem" >/dev/null 2>&1 ||
    fail "OpenSSL does not read the public key of $3"
  openssl x509 -req -in "$work/ca.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -set_serial "0x$2" -subj "/CN=$3" -force_pubkey "$work/$3.pem" -days 2 -outform DER \
    -out "$work/$3.der" >/dev/null 2>&1 || fail "openssl x509 $3"
  p11 --slot "$1" --login --pin 12345678 --write-object "$work/$3.der" --type cert --id "$2" \
    --label "$3" >"$work/write" 2>&1 || { cat "$work/write" >&2; fail "--write-object $3"; }
}
held() {  # held NAME: the listing shows both keys and the certificate of NAME
  [ "$(grep -cxF "  label:      $1" "$work/list")" = 3 ] || { cat "$work/list" >&2; fail "$1 is not whole"; }
}
gone() {  # gone NAME: the listing shows nothing of NAME
  if grep -qxF "  label:      $1" "$work/list"; then cat "$work/list" >&2; fail "$1 stayed"; fi
}
# One family: the engine tests run the same steps on both.
slot=$(plug_slot 15 1500000000000013)
generate "$slot" a1a10001 "enrol A"
certify "$slot" a1a10001 "enrol A"
generate "$slot" b2b20001 "enrol B"
objects "$slot"
held "enrol A"
certify "$slot" b2b20001 "enrol B"
objects "$slot"
gone "enrol A"
held "enrol B"
generate "$slot" b2b20002 "enrol C"
certify "$slot" b2b20002 "enrol C"
objects "$slot"
held "enrol B"
held "enrol C"
echo "PASS"
