#!/usr/bin/env bash
# p11tool (GnuTLS) loads the library as its only provider: the token listing
# of simulated tokens of both families against pkcs11-tool's, then each
# token's objects: a certificate written by pkcs11-tool, listed and exported
# byte for byte, and a private data object seen only after a login.
#   p11tool_tokens.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"
# p11tool never ends under the AddressSanitizer runtime, with or without this
# library as a provider (p11-kit's exit handler waits on the C library's
# locale lock), so the sanitizer build cannot run it.
if [ -n "$asan" ]; then
  echo "SKIP: p11tool hangs at exit under the AddressSanitizer runtime"
  exit 77
fi
gt() { p11tool --provider "$lib" "$@"; }
# The value of "Field:" in the p11tool block that holds "Serial: SERIAL".
block_field() {  # block_field FILE SERIAL FIELD
  awk -v s="$2" -v f="$3" '
    /^Token [0-9]+:/ {if (hit) exit; val = ""; hit = 0}
    $1 == "Serial:" && $2 == s {hit = 1}
    index($0, "\t" f ": ") == 1 {val = substr($0, length(f) + 4)}
    END {if (hit) print val}' "$1"
}
# The value of "token FIELD :" in pkcs11-tool's -T block of that serial.
p11_field() {  # p11_field FILE SERIAL FIELD
  awk -v s="$2" -v f="$3" '
    /^Slot / {if (hit) exit; n = 0}
    {k = $0; sub(/ *:.*/, "", k); sub(/^ */, "", k); v = $0; sub(/^[^:]*: /, "", v); vals[k] = v}
    k == "serial num" && v == s {hit = 1}
    END {if (hit) print vals[f]}' "$1"
}

serials=(1500000000000003 3500000000000003)
sim plug --family 15 --serial "${serials[0]}" >/dev/null
sim plug --family 35 --serial "${serials[1]}" >/dev/null
p11 -T >"$work/p11tokens" 2>&1 || { cat "$work/p11tokens" >&2; fail "pkcs11-tool -T"; }

gt --list-tokens >"$work/tokens" 2>&1 || { cat "$work/tokens" >&2; fail "--list-tokens"; }
[ "$(grep -c '^Token [0-9]*:' "$work/tokens")" -eq 2 ] || { cat "$work/tokens" >&2; fail "two tokens expected"; }
for serial in "${serials[@]}"; do
  # What GnuTLS reads through p11-kit is what OpenSC reads.
  for pair in "Label:token label" "Manufacturer:token manufacturer" "Model:token model"; do
    got=$(block_field "$work/tokens" "$serial" "${pair%%:*}")
    want=$(p11_field "$work/p11tokens" "$serial" "${pair#*:}")
    [ -n "$want" ] && [ "$got" = "$want" ] ||
      { cat "$work/tokens" >&2; fail "$serial: ${pair%%:*} '$got', pkcs11-tool says '$want'"; }
  done
  [ "$(block_field "$work/tokens" "$serial" Type)" = "Hardware token" ] || fail "$serial: not a hardware token"
  block_field "$work/tokens" "$serial" Flags | grep -qF "Requires login" || fail "$serial: login not required"
  block_field "$work/tokens" "$serial" URL | grep -qF ";serial=$serial;" || fail "$serial: URL lacks the serial"
done

for serial in "${serials[@]}"; do
  url="pkcs11:serial=$serial"
  slot=$(slot_of "$serial")
  [ -n "$slot" ] || fail "no slot for $serial"
  label="e2e cert ${serial:0:2}"
  secret="e2e secret ${serial:0:2}"

  if gt --list-all "$url" >"$work/before" 2>&1; then
    if grep -qF "$label" "$work/before"; then fail "$label listed before it was written"; fi
  else
    expect "No matching objects found" "$work/before"
  fi

  cert_and_key "c$serial"
  cert=$work/c$serial.der
  write_cert "$slot" "$cert" "$label"
  echo "secret data of $serial" >"$work/secret"
  p11 --slot "$slot" --login --pin 12345678 --write-object "$work/secret" --type data --private \
    --label "$secret" >"$work/write" 2>&1 || { cat "$work/write" >&2; fail "--write-object --private"; }

  gt --list-all "$url" >"$work/all" 2>&1 || { cat "$work/all" >&2; fail "--list-all"; }
  expect "Label: $label" "$work/all"
  expect "Type: X.509 Certificate (RSA-2048)" "$work/all"
  id=$(container_id "$(cert_modulus "$cert")" | sed 's/../&:/g; s/:$//' | tr 'A-F' 'a-f')
  grep -qxiF "	ID: $id" "$work/all" || { cat "$work/all" >&2; fail "certificate ID is not $id"; }
  if grep -qF "$secret" "$work/all"; then cat "$work/all" >&2; fail "private object listed without login"; fi

  GNUTLS_PIN=12345678 gt --login --list-all "$url" >"$work/login" 2>&1 ||
    { cat "$work/login" >&2; fail "--login --list-all"; }
  expect "Label: $secret" "$work/login"
  expect "Label: $label" "$work/login"

  gt --export "$url;object=${label// /%20};type=cert" >"$work/export.pem" 2>"$work/export.err" ||
    { cat "$work/export.err" >&2; fail "--export"; }
  openssl x509 -in "$work/export.pem" -outform DER -out "$work/export.der" || fail "exported PEM unreadable"
  cmp "$cert" "$work/export.der" || fail "the exported certificate differs from the one written"
done
echo "PASS"
