#!/usr/bin/env bash
# The shipped binaries as the loader and lintian see them: immediate binding
# and a read-only GOT (BIND_NOW, GNU_RELRO), stack canaries (__stack_chk_fail),
# checked libc calls (a __*_chk function) in optimised builds, no text
# relocations, PIE programs, and no absolute path of the source or build tree
# in the library, unstripped or stripped as the package strips it.
#   hardening.sh SOURCE_DIR BUILD_DIR CONFIG SANITIZED LIBRARY PROGRAM...
# SANITIZED holds a 1 when the build has a sanitizer.
set -euo pipefail
src=$1 build=$2 config=$3 sanitized=$4 lib=$5
shift 5
programs=("$@")
case "$sanitized" in
  *1*) echo "sanitizer build: the sanitizers replace the checked libc calls"; exit 77 ;;
esac
fortify=1
case "$config" in Release | RelWithDebInfo | MinSizeRel) ;; *) fortify=0 ;; esac
work=$(mktemp -d /tmp/hardening-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The checks read what each tool printed from a variable, never from a pipe
# into `grep -q`: with pipefail, a writer cut off by grep's early exit would
# fail the check now and then.
check_elf() {  # file, expected object type (DYN for the library and PIE programs alike)
  local f=$1 name
  name=$(basename "$f")
  [ -f "$f" ] || { fail "$f missing"; return; }
  local header dyn segments undef
  header=$(readelf -hW "$f")
  dyn=$(readelf -dW "$f")
  segments=$(readelf -lW "$f")
  undef=$(nm -D --undefined-only "$f" | awk '{print $NF}')
  grep -qE '^ *Type: +DYN ' <<<"$header" || fail "$name is not position independent (ELF type $(sed -n 's/^ *Type: *//p' <<<"$header"))"
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[[:space:]]NOW' <<<"$dyn" || fail "$name binds lazily (no BIND_NOW / FLAGS_1 NOW)"
  grep -qE '^ *GNU_RELRO ' <<<"$segments" || fail "$name has no GNU_RELRO segment"
  if grep -qE '\(TEXTREL\)|\(FLAGS\).*TEXTREL' <<<"$dyn"; then fail "$name has text relocations"; fi
  grep -qE '^__stack_chk_fail(@|$)' <<<"$undef" || fail "$name has no stack protector (__stack_chk_fail not referenced)"
  if [ "$fortify" = 1 ]; then
    local checked
    checked=$(grep -E '^__[a-z0-9_]+_chk(@|$)' <<<"$undef" | grep -vE '^__stack_chk_fail' || true)
    [ -n "$checked" ] || fail "$name calls no checked libc function (_FORTIFY_SOURCE off)"
  fi
}

check_elf "$lib"
for p in "${programs[@]}"; do
  check_elf "$p"
  grep -qE '\(FLAGS_1\).*PIE' <<<"$(readelf -dW "$p")" || fail "$(basename "$p") is not a PIE program (FLAGS_1 lacks PIE)"
done

# __FILE__ of the log lines and the debug information name sources relative to
# the trees; the package strips debug information, the log's file names stay.
strip -o "$work/lib.stripped" "$lib"
for f in "$lib" "$work/lib.stripped"; do
  leaks=$(strings -a "$f" | grep -F -e "$src" -e "$build" | sort -u | head -5 || true)
  [ -z "$leaks" ] || fail "$(basename "$f") holds paths of the build machine: $leaks"
done
named=0
while read -r f; do
  [ -f "$src/$f" ] && named=$((named + 1))
done < <(strings -a "$work/lib.stripped" | grep -E '^[A-Za-z0-9_/]+\.cpp$' | sort -u)
[ "$named" -ge 10 ] || fail "the stripped library names only $named source files (relative to the source tree) for its log lines"

[ "$failures" -eq 0 ] || exit 1
echo "PASS: $(basename "$lib") ${programs[*]##*/}"
