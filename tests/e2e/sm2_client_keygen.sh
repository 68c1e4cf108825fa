#!/usr/bin/env bash
# An application generates SM2 key pairs on simulated tokens of both families
# through the library (the vendor mechanism pkcs11-tool does not offer) and
# exports each public key; OpenSSL finds a valid point of the SM2 curve, a
# different one for each pair, and pkcs11-tool lists both halves.
#   sm2_client_keygen.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"
client=$build/tests/bin/p11_sm2_client

for family in 15 35; do
  serial=${family}00000000000004
  slot=$(plug_slot "$family" "$serial")
  for n in 1 2; do
    "$client" "$lib" "$slot" 12345678 keygen "e2e sm2 $n" "5332000$n" >"$work/gen" 2>&1 ||
      { cat "$work/gen" >&2; fail "SM2 key pair $n on family $family"; }
    expect "SM2 key pair generated" "$work/gen"
    "$client" "$lib" "$slot" 12345678 pubkey "e2e sm2 $n" "$work/sm2-$n.pem" >"$work/pub" 2>&1 ||
      { cat "$work/pub" >&2; fail "SM2 public key $n on family $family"; }
    openssl pkey -pubin -in "$work/sm2-$n.pem" -pubcheck -noout -text >"$work/check" 2>&1 ||
      { cat "$work/check" >&2; fail "OpenSSL refuses public key $n"; }
    expect "Key is valid" "$work/check"
    expect "ASN1 OID: SM2" "$work/check"
  done
  cmp -s "$work/sm2-1.pem" "$work/sm2-2.pem" && fail "two pairs with one public key"
  p11 --slot "$slot" --login --pin 12345678 -O >"$work/list" 2>&1 || { cat "$work/list" >&2; fail "-O"; }
  for n in 1 2; do
    [ "$(grep -c "label: *e2e sm2 $n" "$work/list")" -eq 2 ] || { cat "$work/list" >&2; fail "pair $n not listed whole"; }
  done
  sim unplug "$serial"
done
echo "PASS"
