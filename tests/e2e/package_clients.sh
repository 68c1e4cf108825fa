#!/usr/bin/env bash
# The package as installed: the Debian package built with CPack (by the test
# e2e_package_deb_build, into PACKAGE_DIR) is unpacked and
# its install root and p11-kit module file are bound at their real places in a
# private mount namespace (tests/isolate). There p11-kit lists the module,
# p11tool finds a simulated token with no --provider, lists and exports its
# certificate, OpenSSL's PKCS#11 engine signs with a token key without any
# configuration file (the engine loads p11-kit-proxy), and NSS's modutil adds
# the module by its installed path.
#   package_clients.sh BUILD_DIR SOURCE_DIR INSTALL_ROOT PACKAGE_DIR ISOLATE
set -euo pipefail
build=$1 src=$2 root=$3 made=$4 isolate=$5
module_file=/usr/share/p11-kit/modules/zrbankqn.module

if [ "${ZR_PACKAGE_CLIENTS_INSIDE:-}" != 1 ]; then
  # p11tool never ends under the AddressSanitizer runtime (see p11tool_tokens.sh).
  # awk reads all of ldd's lines: a reader that stops at the first match can
  # end ldd by SIGPIPE, and pipefail then takes the match for none.
  if ldd "$build/lib/libZRBankQN.so" | awk '/libasan/ {found = 1} END {exit !found}'; then
    echo "SKIP: p11tool hangs at exit under the AddressSanitizer runtime"
    exit 77
  fi
  pkg=$(mktemp -d /tmp/pkgc-XXXXXX)
  trap 'rm -rf "$pkg"' EXIT
  debs=("$made"/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] ||
    { echo "FAIL: expected one package in $made, got: ${debs[*]}" >&2; exit 1; }
  dpkg-deb -x "${debs[0]}" "$pkg/root"
  [ -f "$pkg/root$module_file" ] || { echo "FAIL: the package has no $module_file" >&2; exit 1; }
  status=0
  ZR_PACKAGE_CLIENTS_INSIDE=1 "$isolate" --keep "$src" --keep "$build" --keep "$pkg" \
    --bind "$pkg/root$root:$root" --bind "$pkg/root$module_file:$module_file" \
    -- bash "$0" "$@" || status=$?
  exit "$status"
fi

. "$(dirname "$0")/e2e_common.sh" "$build"
# The installed library, as applications load it; the stand-in libusb stays
# on the library path.
lib=$root/lib/libZRBankQN.so
[ -f "$(readlink -f "$lib")" ] || fail "$lib is not installed"
unset OPENSSL_CONF

serials=(1500000000000007 3500000000000007)
sim plug --family 15 --serial "${serials[0]}" >/dev/null
sim plug --family 35 --serial "${serials[1]}" >/dev/null

# p11-kit reads the module file and loads the library through it.
p11-kit list-modules >"$work/modules" 2>&1 || { cat "$work/modules" >&2; fail "p11-kit list-modules"; }
grep -qxF "zrbankqn: $lib" "$work/modules" || { cat "$work/modules" >&2; fail "p11-kit does not list zrbankqn at $lib"; }
for serial in "${serials[@]}"; do expect "serial-number: $serial" "$work/modules"; done

# GnuTLS finds the tokens through p11-kit alone.
p11tool --list-tokens >"$work/tokens" 2>&1 || { cat "$work/tokens" >&2; fail "p11tool --list-tokens"; }
for serial in "${serials[@]}"; do
  grep -qE "^	URL: pkcs11:.*;serial=$serial;" "$work/tokens" ||
    { cat "$work/tokens" >&2; fail "p11tool --list-tokens does not show $serial"; }
done

serial=${serials[0]}
slot=$(slot_of "$serial")
[ -n "$slot" ] || fail "no slot for $serial"
cert_and_key c
write_cert "$slot" "$work/c.der" "e2e cert"
p11tool --list-all "pkcs11:serial=$serial" >"$work/all" 2>&1 || { cat "$work/all" >&2; fail "--list-all"; }
expect "Label: e2e cert" "$work/all"
# GnuTLS exports one object: the URL names it (object= or id=).
p11tool --export "pkcs11:serial=$serial;object=e2e%20cert;type=cert" >"$work/export.pem" 2>"$work/export.err" ||
  { cat "$work/export.err" >&2; fail "p11tool --export"; }
openssl x509 -in "$work/export.pem" -outform DER -out "$work/export.der" || fail "exported PEM unreadable"
cmp "$work/c.der" "$work/export.der" || fail "the exported certificate differs from the one written"

# OpenSSL's engine with no configuration file: its default module is
# p11-kit-proxy, which loads every registered module.
label="e2e signing key"
p11 --slot "$slot" --login --pin 12345678 --keypairgen --key-type rsa:2048 --label "$label" --usage-sign \
  >"$work/keygen" 2>&1 || { cat "$work/keygen" >&2; fail "--keypairgen"; }
p11 --slot "$slot" --read-object --type pubkey --label "$label" --output-file "$work/pub.der" \
  >"$work/read" 2>&1 || { cat "$work/read" >&2; fail "--read-object --type pubkey"; }
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" || fail "public key unreadable"
seq 1 800 >"$work/data"
openssl dgst -sha256 -engine pkcs11 -keyform engine \
  -sign "pkcs11:serial=$serial;object=e2e%20signing%20key;type=private;pin-value=12345678" \
  -out "$work/sig" "$work/data" </dev/null >"$work/sign" 2>&1 || { cat "$work/sign" >&2; fail "openssl dgst -sign"; }
expect 'Engine "pkcs11" set.' "$work/sign"
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data" >"$work/verify" 2>&1 ||
  { cat "$work/verify" >&2; fail "the engine's signature does not verify"; }
expect "Verified OK" "$work/verify"

# NSS: the module added by its installed path.
mkdir "$work/nss"
certutil -N -d "sql:$work/nss" --empty-password >"$work/create" 2>&1 || { cat "$work/create" >&2; fail "certutil -N"; }
modutil -dbdir "sql:$work/nss" -add zrbank -libfile "$lib" -force </dev/null >"$work/add" 2>&1 ||
  { cat "$work/add" >&2; fail "modutil -add"; }
modutil -dbdir "sql:$work/nss" -list zrbank </dev/null >"$work/module" 2>&1 || { cat "$work/module" >&2; fail "modutil -list"; }
for s in "${serials[@]}"; do expect "Token Serial Number: $s" "$work/module"; done
echo "PASS"
