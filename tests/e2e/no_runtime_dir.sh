#!/usr/bin/env bash
# A user with no runtime directory and no home that can hold one (a service
# account, nobody, a container): its processes meet in /tmp/zrbankqn-<uid>,
# a private directory they all find, and the token works for them; when
# another user has made that name first, the library answers its error, logs
# the reason, makes no System V object and leaves the other user's directory
# as it was. Run as root (CI does): the script becomes the users itself;
# without that it fails under ZR_STRICT=1 and is skipped otherwise.
#   no_runtime_dir.sh BUILD_DIR     (inside tests/isolate)
set -euo pipefail
build=$1
user=65534
other=65533
lib=$build/lib/libZRBankQN.so
. "$(dirname "$0")/sanitizer_preload.sh"
skf=$build/tests/bin/skf_client

fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" != 0 ] || ! setpriv --reuid=$other --regid=$other --clear-groups true 2>/dev/null; then
  [ "${ZR_STRICT:-0}" = 1 ] && fail "cannot become another user here: run as root (ZR_STRICT=0 skips)"
  echo "SKIP: cannot become another user here"; exit 77
fi

work=$(mktemp -d /tmp/no-runtime-XXXXXX)
chmod 0755 "$work"
sim=$work/sim && mkdir "$sim" && chown $user:$user "$sim"
out=$work/out && mkdir -m 1777 "$out"
# A home the user cannot write (root's, as a system account's often is).
mkdir -m 0755 "$work/roothome"
# The library's log, turned on for the user as the README says.
mkdir -m 1777 /tmp/.quenorlog
as_user() {  # as_user HOME COMMAND...: no XDG_RUNTIME_DIR, nothing else set
  local home=$1
  shift
  setpriv --reuid=$user --regid=$user --clear-groups \
    env -i PATH="$PATH" HOME="$home" TOKENSIM_SOCKET="$sim/sock" LD_LIBRARY_PATH="$build/lib/sim" \
    ${LD_PRELOAD:+LD_PRELOAD=$LD_PRELOAD} ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} "$@"
}
as_user / mkdir -m 0700 /tmp/.quenorlog/.zrbank
log=/tmp/.quenorlog/.zrbank/Carvellon5300-ZR.log

as_user / "$build/bin/tokensimd" --socket "$sim/sock" --state "$sim/state" 2>"$work/simd.log" &
for _ in $(seq 200); do [ -S "$sim/sock" ] && break; sleep 0.05; done
serial=1500000000000061
as_user / "$build/bin/tokensim" --socket "$sim/sock" plug --family 15 --serial $serial >/dev/null

sysv_of_user() {  # the user's System V objects, one a line
  awk -v u=$user 'NR > 1 && $5 == u' /proc/sysvipc/sem
  awk -v u=$user 'NR > 1 && $8 == u' /proc/sysvipc/shm
}
dir=/tmp/zrbankqn-$user

# Works: for each kind of home, two processes one after the other and an SKF
# client list the token, log in and find one another's directory.
for home in /nonexistent "$work/roothome"; do
  f=$out/list
  as_user "$home" pkcs11-tool --module "$lib" -L >"$f" 2>&1 || { cat "$f" >&2; fail "$home: -L"; }
  grep -q "serial num  *: $serial" "$f" || { cat "$f" >&2; fail "$home: token not listed"; }
  as_user "$home" pkcs11-tool --module "$lib" --login --pin 12345678 --generate-random 16 \
    --output-file "$out/random" >"$f" 2>&1 || { cat "$f" >&2; fail "$home: login"; }
  [ "$(stat -c %s "$out/random")" = 16 ] || fail "$home: no random bytes"
  as_user "$home" "$skf" "$lib" enumdev >"$f" 2>&1 || { cat "$f" >&2; fail "$home: SKF_EnumDev"; }
  [ "$(stat -c '%u %a %F' "$dir")" = "$user 700 directory" ] || fail "$home: $dir is $(stat -c '%u %a %F' "$dir")"
  [ -f "$dir/ipc-key" ] || fail "$home: the processes left no secret in $dir"
  [ ! -e "$home/zrbankqn" ] || fail "$home: a directory was made in the home"
done
echo "ok works through $dir"

# Another user took the name first: the error, the reason in the log, nothing
# made, the other user's directory untouched.
rm -rf "$dir"
ipcrm --all 2>/dev/null || true
[ -z "$(sysv_of_user)" ] || fail "System V objects left before the refused round"
setpriv --reuid=$other --regid=$other --clear-groups mkdir -m 0777 "$dir"
: >"$log"
st=0
as_user /nonexistent pkcs11-tool --module "$lib" -L >"$out/refused" 2>&1 || st=$?
[ $st != 0 ] || { cat "$out/refused" >&2; fail "pkcs11-tool worked through another user's directory"; }
grep -q "C_Initialize.*CKR_GENERAL_ERROR" "$out/refused" || { cat "$out/refused" >&2; fail "not CKR_GENERAL_ERROR"; }
st=0
as_user /nonexistent "$skf" "$lib" enumdev >"$out/refused-skf" 2>&1 || st=$?
grep -q "0x0A00000C" "$out/refused-skf" || { cat "$out/refused-skf" >&2; fail "SKF_EnumDev: not 0x0A00000C"; }
grep -q "$dir refused: not a private directory of this user" "$log" ||
  { cat "$log" >&2; fail "the reason is not in the log"; }
left=$(sysv_of_user)
[ -z "$left" ] || { echo "$left" >&2; fail "System V objects left behind"; }
[ "$(stat -c '%u %a' "$dir")" = "$other 777" ] || fail "the other user's directory changed"
[ -z "$(ls -A "$dir")" ] || fail "something was made in the other user's directory"
echo "ok refused: the error, the reason logged, nothing left"
