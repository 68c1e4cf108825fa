# Sourced by the end-to-end scripts (inside tests/isolate) with the build
# directory as $1: a simulator of their own in a fresh work directory, the
# library on the stand-in libusb-0.1, and the helpers they share.
set -euo pipefail
build=$1
lib=$build/lib/libZRBankQN.so
work=$(mktemp -d /tmp/e2e-XXXXXX)
export TOKENSIM_SOCKET=$work/sock
export LD_LIBRARY_PATH=$build/lib/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect TEXT FILE: the output must hold TEXT
  grep -qF -- "$1" "$2" || { cat "$2" >&2; fail "no '$1' in the output"; }
}

"$build/bin/tokensimd" --socket "$TOKENSIM_SOCKET" --state "$work/state" &
for _ in $(seq 100); do [ -S "$TOKENSIM_SOCKET" ] && break; sleep 0.05; done
sim() { "$build/bin/tokensim" --socket "$TOKENSIM_SOCKET" "$@"; }
p11() { pkcs11-tool --module "$lib" "$@"; }
