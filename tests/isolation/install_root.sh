#!/usr/bin/env bash
# tests/isolate covers the product's install root with an empty private one,
# so that a test gives the same result whether or not the package is installed:
# the real root is empty inside; a fake installed root (named by
# ZR_ISOLATE_HIDE) shows none of its files, only what is bound there, and
# keeps its files outside; a missing root is made inside only, its parent's
# other entries still there.
#   install_root.sh ISOLATE WORK_DIR INSTALL_ROOT
set -euo pipefail
isolate=$1 work=$2 root=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

# The product's root, installed here or not.
"$isolate" -- bash -c '[ -d "$1" ] && [ -z "$(ls -A "$1")" ]' _ "$root" ||
  fail "$root is not an empty directory inside"

rm -rf "$work"
fake=$work/opt/apps/fake/files
mkdir -p "$fake/lang" "$fake/lib"
echo installed >"$fake/lang/hvcsp_en.lng"
echo installed >"$fake/lib/libZRBankQN.so.1.0.0"
echo ours >"$work/ours.lng"
ZR_ISOLATE_HIDE=$fake "$isolate" --keep "$work" --bind "$work/ours.lng:$fake/lang/hvcsp_en.lng" -- \
  bash -c '
    set -e
    [ "$(cat "$1/lang/hvcsp_en.lng")" = ours ] || { echo "not the bound file"; exit 1; }
    [ ! -e "$1/lib" ] || { echo "the installed lib/ shows"; exit 1; }
    [ "$(ls -A "$1")" = lang ] || { echo "more than the bound file: $(ls -A "$1")"; exit 1; }
    touch "$1/made-inside"' _ "$fake" || fail "the fake installed root shows through"
[ "$(cat "$fake/lang/hvcsp_en.lng")" = installed ] && [ -f "$fake/lib/libZRBankQN.so.1.0.0" ] ||
  fail "the installed files changed outside"
[ ! -e "$fake/made-inside" ] || fail "a file made inside is outside"

# A root that does not exist: made inside, never outside.
mkdir -p "$work/parent/sibling"
missing=$work/parent/apps/files
ZR_ISOLATE_HIDE=$missing "$isolate" --keep "$work" -- \
  bash -c '[ -d "$1" ] && [ -z "$(ls -A "$1")" ] && [ -d "$2/sibling" ]' _ "$missing" "$work/parent" ||
  fail "a missing root is not made empty beside its parent's entries"
[ ! -e "$work/parent/apps" ] || fail "the missing root was made outside"
rm -rf "$work"
echo PASS
