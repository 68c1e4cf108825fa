# Sourced by the end-to-end scripts (run inside tests/isolate, BUILD_DIR as $1):
# a simulator in a private directory, the stand-in libusb-0.1 on the library
# path, and the checks the scripts share.
set -euo pipefail
build=$1
lib=$build/lib/libZRBankQN.so
work=$(mktemp -d /tmp/e2e-XXXXXX)
export TOKENSIM_SOCKET=$work/sock
export LD_LIBRARY_PATH=$build/lib/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
# A sanitizer build of the library needs its runtime loaded ahead of the
# client, which is not instrumented; the client's own leaks are not ours.
asan=$(ldd "$lib" | awk '/libasan/ {print $3}')
if [ -n "$asan" ]; then
  export LD_PRELOAD=$asan${LD_PRELOAD:+:$LD_PRELOAD}
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
fi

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
