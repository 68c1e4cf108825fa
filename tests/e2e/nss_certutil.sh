#!/usr/bin/env bash
# NSS: modutil adds the library to a fresh database, which then shows the
# simulated token; certutil lists the certificate that pkcs11-tool put on the
# token under the token's name and exports it byte for byte. One token at a
# time (both families carry the same label), a fresh database each.
#   nss_certutil.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"
echo 12345678 >"$work/pin"

for family in 15 35; do
  serial=${family}00000000000004
  label="e2e cert $family"
  slot=$(plug_slot "$family" "$serial")
  token=$(awk -F': ' '/token label/ {print $2; exit}' "$work/tokens")
  [ -n "$token" ] || fail "no token label"
  cert_and_key "c$family"
  write_cert "$slot" "$work/c$family.der" "$label"

  db=sql:$work/nss$family
  mkdir "$work/nss$family"
  certutil -N -d "$db" --empty-password >"$work/create" 2>&1 || { cat "$work/create" >&2; fail "certutil -N"; }
  modutil -dbdir "$db" -add zrbank -libfile "$lib" -force </dev/null >"$work/add" 2>&1 ||
    { cat "$work/add" >&2; fail "modutil -add"; }
  expect 'Module "zrbank" added to database.' "$work/add"
  modutil -dbdir "$db" -list zrbank </dev/null >"$work/module" 2>&1 || { cat "$work/module" >&2; fail "modutil -list"; }
  expect "Library file: $lib" "$work/module"
  expect "Token Serial Number: $serial" "$work/module"
  expect "Token Name: $token" "$work/module"
  expect "User Pin: Initialized" "$work/module"

  certutil -L -d "$db" -h all -f "$work/pin" </dev/null >"$work/certs" 2>"$work/certs.err" ||
    { cat "$work/certs" "$work/certs.err" >&2; fail "certutil -L -h all"; }
  grep -qE "^$token:$label +,, *$" "$work/certs" || { cat "$work/certs" >&2; fail "'$token:$label' not listed"; }
  [ "$(grep -c "^$token:" "$work/certs")" -eq 1 ] || { cat "$work/certs" >&2; fail "one token certificate expected"; }

  certutil -L -d "$db" -h "$token" -n "$token:$label" -a -f "$work/pin" </dev/null >"$work/cert.pem" 2>&1 ||
    { cat "$work/cert.pem" >&2; fail "certutil -L -n -a"; }
  openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der" || fail "certutil's PEM unreadable"
  cmp "$work/c$family.der" "$work/cert.der" || fail "the certificate NSS reads differs from the one written"
  sim unplug "$serial"
done
echo "PASS"
