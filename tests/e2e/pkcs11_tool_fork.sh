#!/usr/bin/env bash
# pkcs11-tool's --test-fork: once it has initialised the library the tool
# forks, and the child calls C_Initialize and ends with exit(). The child must
# get CKR_OK and end at once (a child that waited for the parent's threads
# would hang the tool), and the tool's own work goes on after it: listings, a
# key pair generated, and (on the first family, whose tokens sign without the
# holder's button) a signature that OpenSSL verifies.
#   pkcs11_tool_fork.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"

forked() {  # forked OUT ARGS...: pkcs11-tool with --test-fork, its output in OUT
  local out=$1
  shift
  timeout 60 pkcs11-tool --module "$lib" --test-fork "$@" >"$out" 2>&1 ||
    { cat "$out" >&2; fail "pkcs11-tool --test-fork $*"; }
  expect "Calling C_Initialize in forked child process" "$out"
}

for family in 15 35; do
  serial=${family}00000000000042
  slot=$(plug_slot "$family" "$serial")
  user=(--slot "$slot" --login --pin 12345678)

  forked "$work/list" -L
  expect "serial num         : $serial" "$work/list"

  forked "$work/pair" "${user[@]}" --keypairgen --key-type rsa:2048 --id 466f726b \
    --label "fork $family" --usage-sign
  expect "Key pair generated" "$work/pair"

  forked "$work/objects" "${user[@]}" -O
  expect "fork $family" "$work/objects"

  [ "$family" = 15 ] || continue
  rm -f "$work/pub.der" "$work/sig"
  forked "$work/read" "${user[@]}" --read-object --type pubkey --id 466f726b \
    --output-file "$work/pub.der"
  openssl rsa -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" 2>"$work/rsa" ||
    { cat "$work/rsa" >&2; fail "OpenSSL does not read the public key"; }
  printf 'signed by a process whose children came and went\n' >"$work/data"
  forked "$work/sign" "${user[@]}" --sign --mechanism SHA256-RSA-PKCS --id 466f726b \
    --input-file "$work/data" --output-file "$work/sig"
  openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data" \
    >"$work/verify" 2>&1 || { cat "$work/verify" >&2; fail "the signature does not verify"; }
done
echo "pkcs11-tool --test-fork: children initialise and end, the parent goes on"
