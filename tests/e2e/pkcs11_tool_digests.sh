#!/usr/bin/env bash
# pkcs11-tool (OpenSC) hashes a file on simulated tokens of both families with
# every digest mechanism it can name; each digest must equal that of OpenSSL's
# command line (SM3, which pkcs11-tool names by its number, too).
#   pkcs11_tool_digests.sh BUILD_DIR      (run inside tests/isolate)
. "$(dirname "$0")/e2e_common.sh"

# Random bytes, and an empty file for two of the mechanisms.
head -c 200000 /dev/urandom >"$work/data"
: >"$work/empty"

for family in 15 35; do
  serial=${family}00000000000005
  sim plug --family "$family" --serial "$serial" >/dev/null
  slot=$(slot_of "$serial")
  [ -n "$slot" ] || fail "no slot for $serial"
  for pair in MD5:md5 SHA-1:sha1 SHA224:sha224 SHA256:sha256 SHA384:sha384 SHA512:sha512 \
              0x10005:sm3; do
    mech=${pair%%:*} dgst=${pair##*:}
    files=data
    case $mech in SHA256|0x10005) files="data empty" ;; esac
    for file in $files; do
      p11 --slot "$slot" --hash -m "$mech" --input-file "$work/$file" \
        --output-file "$work/out" >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "--hash -m $mech"; }
      ours=$(od -An -tx1 -v "$work/out" | tr -d ' \n')
      theirs=$(openssl dgst "-$dgst" -r "$work/$file" | cut -d' ' -f1)
      [ "$ours" = "$theirs" ] || fail "family $family, $mech of $file: $ours, OpenSSL $theirs"
    done
  done
done
echo "digests of both families match OpenSSL"
