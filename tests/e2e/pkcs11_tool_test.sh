#!/usr/bin/env bash
# pkcs11-tool's own self-test (--test) on a simulated family-15 token holding an
# RSA-2048 key pair: it runs to its end, and the only errors it reports are the
# two deviations docs/pkcs11.md lists (a zero-length C_GenerateRandom and a
# multi-part CKM_RSA_PKCS signature).
#   pkcs11_tool_test.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"

slot=$(plug_slot 15 1500000000000007)
user=(--slot "$slot" --login --pin 12345678)
p11 "${user[@]}" --keypairgen --key-type rsa:2048 --id 7e57 --label "e2e self-test" \
  >"$work/pair" 2>&1 || { cat "$work/pair" >&2; fail "--keypairgen"; }

p11 "${user[@]}" --test >"$work/test" 2>&1 || { cat "$work/test" >&2; fail "--test"; }
cat "$work/test"
for done_line in "all 4 digest functions seem to work" "SHA256-RSA-PKCS: OK" "Decryption (currently only for RSA)"; do
  expect "$done_line" "$work/test"
done
grep 'ERR:' "$work/test" | sed 's/^ *//' | sort >"$work/errors"
cat >"$work/listed" <<'LISTED'
ERR: C_GenerateRandom(buf1,0) failed: CKR_ARGUMENTS_BAD (0x7)
ERR: C_SignUpdate failed: CKR_MECHANISM_INVALID (0x70)
LISTED
diff -u "$work/listed" "$work/errors" || fail "errors other than the listed deviations"
expect "2 errors" "$work/test"
echo "PASS"
