#!/usr/bin/env bash
# pkcs11-tool (OpenSC) imports an AES key into simulated tokens of both
# families and enciphers and deciphers files with it (--encrypt, --decrypt),
# one mechanism after another; OpenSSL's enc command gives the expected
# cipher text. Where the token takes imported RSA keys, RSA-PKCS too.
#   pkcs11_tool_cipher.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"

openssl rand 16 >"$work/aes.key"
openssl rand 100 >"$work/plain"
head -c 96 "$work/plain" >"$work/plain96"
key=$(od -An -tx1 "$work/aes.key" | tr -d ' \n')
iv=000102030405060708090a0b0c0d0e0f

run() {  # run NAME ARGS...: pkcs11-tool with the user logged in
  local name=$1
  shift
  p11 --slot "$slot" --login --pin 12345678 "$@" >"$work/$name.out" 2>&1 ||
    { cat "$work/$name.out" >&2; fail "$name"; }
}

for family in 15 35; do
  serial=${family}00000000000003
  sim plug --family "$family" --serial "$serial" >/dev/null
  slot=$(slot_of "$serial")
  [ -n "$slot" ] || fail "no slot for $serial"

  run write-aes --write-object "$work/aes.key" --type secrkey --key-type AES:16 \
    --label "e2e aes $family" --id a1 --usage-decrypt

  # mechanism, input, OpenSSL's cipher and flags
  while read -r mech input cipher flags; do
    # shellcheck disable=SC2086
    openssl enc -"$cipher" -K "$key" $flags -in "$work/$input" -out "$work/want" ||
      fail "openssl enc -$cipher"
    ivarg=()
    [[ $mech == *CBC* ]] && ivarg=(--iv "$iv")
    rm -f "$work/got" "$work/back"
    run "encrypt-$mech" --encrypt --mechanism "$mech" --id a1 "${ivarg[@]}" \
      --input-file "$work/$input" --output-file "$work/got"
    cmp "$work/want" "$work/got" || fail "$mech: the cipher text differs from OpenSSL's (family $family)"
    run "decrypt-$mech" --decrypt --mechanism "$mech" --id a1 "${ivarg[@]}" \
      --input-file "$work/got" --output-file "$work/back"
    cmp "$work/$input" "$work/back" || fail "$mech: the plain text did not come back (family $family)"
  done <<EOF
AES-ECB plain96 aes-128-ecb -nopad
AES-CBC plain96 aes-128-cbc -nopad -iv $iv
AES-CBC-PAD plain aes-128-cbc -iv $iv
EOF

  # RSA-PKCS with an imported key pair, where the token gives it a key index.
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/rsa.pem" 2>/dev/null ||
    fail "openssl genpkey"
  openssl pkey -in "$work/rsa.pem" -outform DER -out "$work/rsa.der"
  openssl pkey -in "$work/rsa.pem" -pubout -out "$work/rsa.pub"
  run write-rsa --write-object "$work/rsa.der" --type privkey \
    --id b2 --label "e2e rsa $family" --usage-decrypt
  head -c 40 "$work/plain" >"$work/short"
  openssl pkeyutl -encrypt -pubin -inkey "$work/rsa.pub" -in "$work/short" -out "$work/rsa.ct" ||
    fail "openssl pkeyutl -encrypt"
  run decrypt-rsa --decrypt --mechanism RSA-PKCS --id b2 --input-file "$work/rsa.ct" \
    --output-file "$work/rsa.back"
  cmp "$work/short" "$work/rsa.back" || fail "RSA-PKCS: the plain text did not come back"
  run delete-rsa --delete-object --type privkey --id b2

  run delete-aes --delete-object --type secrkey --id a1
done
echo "PASS"
