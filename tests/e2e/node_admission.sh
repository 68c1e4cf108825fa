#!/usr/bin/env bash
# The token's node as the package's udev rule leaves it (its MODE, and the
# access list uaccess gives the seat's user): a user the rule does not admit
# cannot open it for reading or writing; and a read lock that an admitted
# reader keeps on it makes root's PKCS#11 and SKF clients answer a busy device
# instead of waiting for it, with the reader named in the log. Run as root
# (CI does); without other users it fails under ZR_STRICT=1 and is skipped
# otherwise.
#   node_admission.sh BUILD_DIR     (inside tests/isolate)
set -euo pipefail
build=$1
seat=65534
other=65533
lib=$build/lib/libZRBankQN.so
. "$(dirname "$0")/sanitizer_preload.sh"
skf=$build/tests/bin/skf_client
rule=$build/packaging/70-zrbankqn.rules

fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" != 0 ] || ! setpriv --reuid=$other --regid=$other --clear-groups true 2>/dev/null; then
  [ "${ZR_STRICT:-0}" = 1 ] && fail "cannot become another user here: run as root (ZR_STRICT=0 skips)"
  echo "SKIP: cannot become another user here"; exit 77
fi
command -v setfacl >/dev/null || fail "setfacl missing (scripts/install-deps.sh installs acl)"
[ -f "$rule" ] || fail "no udev rule at $rule"
as() { local u=$1; shift; setpriv --reuid=$u --regid=$u --clear-groups "$@"; }

work=$(mktemp -d /tmp/node-admission-XXXXXX)
chmod 0755 "$work" && mkdir -m 1777 "$work/shared"
export TOKENSIM_SOCKET=$work/sock LD_LIBRARY_PATH=$build/lib/sim
"$build/bin/tokensimd" --socket "$TOKENSIM_SOCKET" --state "$work/state" --shared 2>"$work/simd.log" &
for _ in $(seq 200); do [ -S "$TOKENSIM_SOCKET" ] && break; sleep 0.05; done
mkdir -m 1777 /tmp/.quenorlog && mkdir -m 0700 /tmp/.quenorlog/.zrbank
log=/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log

for family in 15 35; do
  serial=${family}00000000000071
  before=$(ls "$TOKENSIM_SOCKET.usb/001" 2>/dev/null || true)
  "$build/bin/tokensim" --socket "$TOKENSIM_SOCKET" plug --family $family --serial $serial >/dev/null
  node=""
  for n in "$TOKENSIM_SOCKET.usb"/001/*; do
    case " $before " in *" ${n##*/} "*) ;; *) node=$n ;; esac
  done
  [ -n "$node" ] || fail "$family: no device node"

  # What udev does with the rule: every line sets the same mode; uaccess
  # puts the seat's user in the node's access list.
  mode=$(sed -n 's/.*MODE="\([0-7]*\)".*/\1/p' "$rule" | sort -u)
  [ "$(echo "$mode" | wc -l)" = 1 ] && [ -n "$mode" ] || fail "the rule's lines set no single MODE: $mode"
  grep -q 'TAG+="uaccess"' "$rule" || fail "the rule has no uaccess tag"
  chmod "$mode" "$node"
  setfacl -m "u:$seat:rw" "$node"

  # The user the rule does not admit can open it neither way; the seat's
  # user can.
  for how in '<' '>>'; do
    if as $other bash -c "exec 3$how'$node'" 2>/dev/null; then
      fail "$family: an unadmitted user opened the node ($how)"
    fi
  done
  as $seat bash -c "exec 3<>'$node'" || fail "$family: the seat's user cannot open the node"

  # The seat's user keeps a read lock on the node (an fcntl record lock).
  ready=$work/shared/locked-$family
  rm -f "$ready"
  setpriv --reuid=$seat --regid=$seat --clear-groups "$build/tests/bin/e2e_read_lock" "$node" "$ready" &
  reader=$!
  for _ in $(seq 400); do [ -e "$ready" ] && break; sleep 0.02; done
  [ -e "$ready" ] || fail "$family: the reader never locked the node"

  # root's clients end (the deadline only catches a hang) and are refused:
  # the token is busy, not listed as usable.
  : >"$log"
  out=$work/list-$family
  st=0
  timeout 300 pkcs11-tool --module "$lib" -L >"$out" 2>&1 || st=$?
  [ $st != 124 ] || fail "$family: pkcs11-tool -L still waiting for the device"
  if grep -q "serial num  *: $serial" "$out"; then
    cat "$out" >&2; fail "$family: the token was listed as usable while held"
  fi
  st=0
  timeout 300 "$skf" "$lib" enumdev >"$work/skf-$family" 2>&1 || st=$?
  [ $st != 124 ] || fail "$family: SKF_EnumDev still waiting for the device"
  grep -q "busy for [0-9]* ms, held: POSIX READ by pid $reader " "$log" ||
    { grep -i busy "$log" >&2 || true; fail "$family: the log does not name the reader ($reader)"; }

  # Once the reader lets go, the token works again.
  kill "$reader"
  wait "$reader" 2>/dev/null || true
  pkcs11-tool --module "$lib" -L >"$out" 2>&1 || { cat "$out" >&2; fail "$family: -L after the reader"; }
  grep -q "serial num  *: $serial" "$out" || { cat "$out" >&2; fail "$family: token not listed after the reader"; }
  echo "ok family $family: mode $mode, unadmitted user refused, a reader's lock ends in a busy device"
done
