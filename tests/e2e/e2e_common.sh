# Sourced by the end-to-end scripts (run inside tests/isolate, BUILD_DIR as $1):
# a simulator in a private directory, the stand-in libusb-0.1 on the library
# path, and the checks the scripts share.
set -euo pipefail
build=$1
lib=$build/lib/libZRBankQN.so
work=$(mktemp -d /tmp/e2e-XXXXXX)
export TOKENSIM_SOCKET=$work/sock
export LD_LIBRARY_PATH=$build/lib/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
. "$(dirname "${BASH_SOURCE[0]}")/sanitizer_preload.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect TEXT FILE: the output must hold TEXT
  grep -qF -- "$1" "$2" || { cat "$2" >&2; fail "no '$1' in the output"; }
}

"$build/bin/tokensimd" --socket "$TOKENSIM_SOCKET" --state "$work/state" &
for _ in $(seq 100); do [ -S "$TOKENSIM_SOCKET" ] && break; sleep 0.05; done
sim() { "$build/bin/tokensim" --socket "$TOKENSIM_SOCKET" "$@"; }
p11() { pkcs11-tool --module "$lib" "$@"; }

# The slot id of the token with that serial number, from the token listing.
slot_of() {
  p11 -T >"$work/tokens" 2>&1 || { cat "$work/tokens" >&2; fail "-T"; }
  awk -v serial="$1" '/^Slot /{slot=$3; gsub(/[()]/, "", slot)} $0 ~ "serial num *: " serial {print slot}' \
    "$work/tokens"
}

skip() { echo "SKIP: $*"; exit 77; }  # CTest's SKIP_RETURN_CODE

# plug_slot FAMILY SERIAL: a token of that family plugged; prints its slot id.
plug_slot() {
  sim plug --family "$1" --serial "$2" >/dev/null
  local slot
  slot=$(slot_of "$2")
  [ -n "$slot" ] || fail "no slot for $2"
  echo "$slot"
}

# A self-signed RSA certificate and its key: cert_and_key NAME makes
# $work/NAME.der (certificate, DER) and $work/NAME.key (key, PEM).
cert_and_key() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$1.key" -subj "/CN=e2e $1" -days 2 \
    -outform DER -out "$work/$1.der" >/dev/null 2>&1 || fail "openssl req $1"
}

# The CKA_ID, in hex, under which the token files a certificate or key with
# this RSA modulus (hex) in its container: the container name (hex SHA-1 of the
# modulus) followed by "1" (exchange pair) in ASCII, the form the token's own
# writers give (a certificate with any other identifier goes beside its pair).
container_id() {
  local name
  name=$(printf '%s' "$1" | basenc --base16 -d | openssl sha1 -binary | basenc -w0 --base16)
  printf '%s1' "$name" | basenc -w0 --base16
}
cert_modulus() { openssl x509 -inform DER -in "$1" -noout -modulus | sed 's/^Modulus=//'; }

# write_cert SLOT CERT.der LABEL: the certificate on the token, filed in the
# container of its key.
write_cert() {
  p11 --slot "$1" --login --pin 12345678 --write-object "$2" --type cert --label "$3" \
    --id "$(container_id "$(cert_modulus "$2")")" >"$work/write" 2>&1 ||
    { cat "$work/write" >&2; fail "--write-object --type cert"; }
  expect "Certificate Object; type = X.509 cert" "$work/write"
}
