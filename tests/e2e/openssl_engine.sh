#!/usr/bin/env bash
# OpenSSL with its PKCS#11 engine (libp11) loading the library: an RSA key on
# a simulated token of the first family (the token with a display wants its
# button pressed in the prompt program for every signature) signs a SHA-256
# digest; OpenSSL verifies the signature with the public key that pkcs11-tool
# exports from the token, and refuses it for other data. The key is imported
# with pkcs11-tool, or made on the token when the library takes no import.
#   openssl_engine.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"
engine=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so
[ -f "$engine" ] || fail "no PKCS#11 engine at $engine (package libengine-pkcs11-openssl)"
cat >"$work/openssl.cnf" <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $lib
init = 0
EOF
ossl_engine() { OPENSSL_CONF=$work/openssl.cnf openssl "$@" </dev/null; }
rv_of() { grep -o 'CKR_[A-Z_]*' "$1" | head -1; }  # the PKCS#11 result pkcs11-tool names

serial=1500000000000005
slot=$(plug_slot 15 "$serial")
label="e2e signing key"
uri="pkcs11:serial=$serial;object=${label// /%20}"
login=(--slot "$slot" --login --pin 12345678)

cert_and_key k
openssl pkey -in "$work/k.key" -pubout -outform DER -out "$work/original.der" || fail "openssl pkey"
id=$(container_id "$(openssl rsa -in "$work/k.key" -noout -modulus | sed 's/^Modulus=//')")
if p11 "${login[@]}" --write-object "$work/k.key" --type privkey --id "$id" --label "$label" \
  --usage-sign >"$work/import" 2>&1; then
  openssl pkey -in "$work/k.key" -pubout -out "$work/k.pub"
  p11 "${login[@]}" --write-object "$work/k.pub" --type pubkey --id "$id" --label "$label" \
    >"$work/importpub" 2>&1 || { cat "$work/importpub" >&2; fail "--write-object --type pubkey"; }
  imported=1
else
  [ "$(rv_of "$work/import")" = CKR_FUNCTION_NOT_SUPPORTED ] ||
    { cat "$work/import" >&2; fail "--write-object --type privkey"; }
  p11 "${login[@]}" --keypairgen --key-type rsa:2048 --label "$label" --usage-sign \
    >"$work/keygen" 2>&1 || { cat "$work/keygen" >&2; fail "--keypairgen after the import was refused"; }
  imported=0
fi

# The public key as the token gives it out.
p11 "${login[@]}" --read-object --type pubkey --label "$label" --output-file "$work/exported.der" \
  >"$work/read" 2>&1 || { cat "$work/read" >&2; fail "--read-object --type pubkey"; }
openssl pkey -pubin -inform DER -in "$work/exported.der" -out "$work/exported.pem" ||
  fail "the exported public key is no SubjectPublicKeyInfo"
if [ "$imported" = 1 ]; then
  cmp "$work/original.der" "$work/exported.der" || fail "the exported public key is not the imported one"
fi

seq 1 800 >"$work/data"
if ! ossl_engine dgst -sha256 -engine pkcs11 -keyform engine -sign "$uri;type=private;pin-value=12345678" \
  -out "$work/sig" "$work/data" >"$work/sign" 2>&1; then
  cat "$work/sign" >&2
  # Whether the library signs at all, or only the engine's road fails.
  if p11 "${login[@]}" --sign --mechanism SHA256-RSA-PKCS --label "$label" --input-file "$work/data" \
    --output-file "$work/probe.sig" >"$work/probe" 2>&1; then
    fail "openssl dgst -sign through the engine (pkcs11-tool signs with the key)"
  fi
  cat "$work/probe" >&2
  fail "openssl dgst -sign through the engine; pkcs11-tool cannot sign either ($(rv_of "$work/probe"))"
fi
expect 'Engine "pkcs11" set.' "$work/sign"
[ "$(stat -c %s "$work/sig")" -eq 256 ] || fail "a 2048-bit signature has 256 bytes, got $(stat -c %s "$work/sig")"

openssl dgst -sha256 -verify "$work/exported.pem" -signature "$work/sig" "$work/data" >"$work/verify" 2>&1 ||
  { cat "$work/verify" >&2; fail "the signature does not verify with the exported public key"; }
expect "Verified OK" "$work/verify"
printf 'x' >>"$work/data"
if openssl dgst -sha256 -verify "$work/exported.pem" -signature "$work/sig" "$work/data" >"$work/verify2" 2>&1; then
  fail "the signature verifies for other data"
fi
expect "Verification failure" "$work/verify2"

# The engine finds the same public key on the token.
ossl_engine pkey -engine pkcs11 -inform engine -pubin -in "$uri;type=public;pin-value=12345678" \
  -pubout -outform DER -out "$work/engine.der" >"$work/enginepub" 2>&1 ||
  { cat "$work/enginepub" >&2; fail "openssl pkey -inform engine"; }
cmp "$work/exported.der" "$work/engine.der" || fail "the engine's public key differs from pkcs11-tool's"
echo "PASS"
