#!/usr/bin/env bash
# Builds the Debian package with CPack, unpacks it into a private root with
# dpkg -x and checks it against the build: the exact file list under the
# install root, where the programs look for one another, the exported API, the
# dependencies dpkg derived from the linked libraries, no maintainer scripts,
# the udev rule against the USB ids the library was compiled with, and dpkg
# installing and purging it in an empty system root, lintian finding no error
# or warning, and the p11-kit module file.
#   package_deb.sh BUILD_DIR SOURCE_DIR INSTALL_ROOT VERSION CPACK [STAGE]
# STAGE: all (the default) builds the package and checks everything; CTest
# runs "build" (the package, left in BUILD_DIR/tests/e2e/package-deb) and then
# the checks side by side: "contents" (control, files, library, documents,
# udev rule), "lintian", "depends" and "dpkg".
set -euo pipefail
build=$1 src=$2 root=$3 version=$4 cpack=$5 stage=${6:-all}
work=$(mktemp -d /tmp/pkg-XXXXXX)
fail() { echo "FAIL: $*" >&2; exit 1; }
want() { [ "$stage" = all ] || [ "$stage" = "$1" ]; }
# Libraries resolve as on the user's machine, never to the simulator's stand-in.
unset LD_LIBRARY_PATH LD_PRELOAD

made=$work/out
[ "$stage" = all ] || made=$build/tests/e2e/package-deb
if want build; then
  rm -rf "$made"
  (cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$made") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
fi
debs=("$made"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$stage" != build ] || { echo "PASS"; exit 0; }
app=$(basename "$(dirname "$root")")

# The exact file list (files and links): the library with its version links,
# the programs, the language files of the sources and one udev rule.
rules=$(cd "$work/root" && ls lib/udev/rules.d 2>/dev/null || true)
[ "$(echo "$rules" | wc -w)" -eq 1 ] || fail "expected one udev rule, got: $rules"
rule=/lib/udev/rules.d/$rules
{
  for f in "$build"/lib/libZRBankQN.so*; do echo "$root/lib/$(basename "$f")"; done
  echo "$root/bin/showUI_ZR"
  for f in "$src"/showui/lang/hvcsp_*.lng; do echo "$root/showui/lang/$(basename "$f")"; done
  if [ -e "$build/bin/ukeymgr" ]; then
    echo "$root/bin/ukeymgr"
    for f in "$src"/manager/lang/hvcsp_*.lng; do [ -e "$f" ] && echo "$root/lang/$(basename "$f")"; done
    echo /usr/share/applications/ukeymgr.desktop
    echo /etc/xdg/autostart/ukeymgr.desktop
  fi
  echo "$rule"
  echo "/usr/share/doc/$app/copyright"
  echo "/usr/share/doc/$app/changelog.gz"
  echo "/usr/share/lintian/overrides/$app"
  echo /usr/share/p11-kit/modules/zrbankqn.module
  echo "/usr/share/metainfo/$app.metainfo.xml"
} | sort >"$work/expected"

if want contents; then

# Control: name from the install root's application folder, version, the
# machine's architecture; only the control file and checksums (nothing runs
# on installation).
[ "$(field Package)" = "$app" ] || fail "Package '$(field Package)', expected '$app'"
[ "$(field Version)" = "$version" ] || fail "Version '$(field Version)', expected '$version'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture '$(field Architecture)'"
# The key manager's autostart entry under /etc is a conffile.
members="control md5sums "
[ -e "$build/bin/ukeymgr" ] && members="conffiles $members"
[ "$(ls "$work/control" | sort | tr '\n' ' ')" = "$members" ] ||
  fail "control members: $(ls "$work/control" | tr '\n' ' ')"
if [ -e "$build/bin/ukeymgr" ]; then
  [ "$(cat "$work/control/conffiles")" = /etc/xdg/autostart/ukeymgr.desktop ] ||
    fail "conffiles: $(cat "$work/control/conffiles")"
fi
# Debian's maintainer field: a name and an e-mail address.
[[ "$(field Maintainer)" == ?*" <"?*@?*">" ]] || fail "Maintainer '$(field Maintainer)' lacks an address"
(cd "$work/root" && md5sum --quiet -c "$work/control/md5sums") || fail "md5sums do not match the files"
fi

# Debian's checker finds no error and no warning: the only override, shipped
# in the package with its reason, is the install root under /opt.
if want lintian; then
command -v lintian >/dev/null || fail "no lintian (scripts/install-deps.sh installs it)"
lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || { cat "$work/lintian" >&2; fail "lintian"; }
if grep -E '^[EW]: ' "$work/lintian"; then fail "lintian reports errors or warnings"; fi
overrides=$(grep -vE '^(#|$)' "$src/packaging/lintian-overrides" | sed 's/^[^:]*: *//' | awk '{print $1}' | sort -u)
[ "$overrides" = dir-or-file-in-opt ] || fail "lintian overrides other than dir-or-file-in-opt: $overrides"
fi

if want contents; then

# The install root is where the library starts the prompt program and where
# the prompt program reads its language files (paths compiled in).
lib_real=$(readlink -f "$build/lib/libZRBankQN.so")
prompt=$(strings -a "$lib_real" | grep -E '^/.*/bin/showUI_ZR$' | sort -u)
[ "$prompt" = "$root/bin/showUI_ZR" ] || fail "the library starts '$prompt', not under $root"
langdir=$(strings -a "$build/bin/showUI_ZR" | grep -E '^/.*/showui/lang$' | sort -u)
[ "$langdir" = "$root/showui/lang" ] || fail "the prompt program reads '$langdir', not under $root"

# The packaged files are exactly the expected list.
(cd "$work/root" && find . \( -type f -o -type l \) | sed 's|^\.||' | sort) >"$work/actual"
diff -u "$work/expected" "$work/actual" >&2 || fail "the package's file list differs (- expected, + packaged)"
empty=$(cd "$work/root" && find . -type d -empty)
[ -z "$empty" ] || fail "empty directories packaged: $empty"
if dpkg-deb -c "$deb" | grep -vE '^[-dl][rwx-]{9} root/root '; then fail "entries not owned by root"; fi

# The library: the links resolve inside the package to one file that exports
# exactly the API list (stripping keeps the dynamic symbols); no run path into
# the build tree.
packaged=$work/root$root/lib/libZRBankQN.so
[ -f "$(readlink -f "$packaged")" ] || fail "libZRBankQN.so does not resolve inside the package"
case "$(readlink -f "$packaged")" in "$work/root$root/lib/"*) ;; *) fail "libZRBankQN.so leaves lib/" ;; esac
grep -vE '^(#|$)' "$src/lib/exports.list" | sort >"$work/exports.expected"
nm -D --defined-only "$packaged" | awk '{print $3}' | sort >"$work/exports.pkg"
[ -s "$work/exports.pkg" ] || fail "the packaged library exports nothing"
diff -u "$work/exports.expected" "$work/exports.pkg" >&2 || fail "packaged exports differ from lib/exports.list"
for f in "$work/root$root"/bin/*; do
  [ -x "$f" ] || fail "$f is not executable"
  file -b "$f" | grep -q '^ELF 64-bit LSB' || fail "$f is not an ELF program"
done
for f in "$src"/showui/lang/hvcsp_*.lng; do
  cmp "$f" "$work/root$root/showui/lang/$(basename "$f")" || fail "$(basename "$f") differs"
done

# Debian's documents: the copyright file as written, the changelog compressed
# without a time stamp; the desktop entries start the packaged manager, the
# menu's with an argument (which shows its window).
doc=$work/root/usr/share/doc/$app
cmp "$src/packaging/copyright" "$doc/copyright" || fail "copyright differs from packaging/copyright"
gzip -dc "$doc/changelog.gz" | cmp - "$src/packaging/changelog" || fail "changelog.gz is not packaging/changelog"
[ "$(od -An -tu4 -j4 -N4 "$doc/changelog.gz" | tr -d ' ')" = 0 ] || fail "changelog.gz has a time stamp"
if [ -e "$build/bin/ukeymgr" ]; then
  for d in usr/share/applications/ukeymgr.desktop etc/xdg/autostart/ukeymgr.desktop; do
    desktop-file-validate "$work/root/$d" >"$work/desktop" 2>&1 || { cat "$work/desktop" >&2; fail "desktop-file-validate $d"; }
  done
  grep -qx "Exec=$root/bin/ukeymgr" "$work/root/etc/xdg/autostart/ukeymgr.desktop" ||
    fail "the autostart entry does not start $root/bin/ukeymgr hidden"
  # The autostart entry is a conffile, kept after a removal: it is skipped
  # once the program it starts is gone.
  grep -qx "TryExec=$root/bin/ukeymgr" "$work/root/etc/xdg/autostart/ukeymgr.desktop" ||
    fail "the autostart entry does not skip a removed $root/bin/ukeymgr"
  grep -qE "^Exec=$root/bin/ukeymgr [^ ]+\$" "$work/root/usr/share/applications/ukeymgr.desktop" ||
    fail "the menu entry does not start $root/bin/ukeymgr with an argument"
fi

# p11-kit's module file names the installed library.
grep -qx "module: $root/lib/libZRBankQN.so" "$work/root/usr/share/p11-kit/modules/zrbankqn.module" ||
  fail "zrbankqn.module does not name $root/lib/libZRBankQN.so"
fi

if want depends; then

# Depends: every library a packaged ELF file needs comes from a Debian package
# that the Depends field names.
depends=$(field Depends)
[ -n "$depends" ] || fail "no Depends field"
# The package names of Depends, alternatives included, one a line.
echo "$depends" | tr ',|' '\n\n' | awk 'NF {print $1}' | sort -u >"$work/depends"
# Every library each packaged ELF file needs, one "file<TAB>needed<TAB>path" a
# line: ldd once per file.
: >"$work/needed"
while read -r elf; do
  ldd "$elf" >"$work/ldd" 2>&1 || true
  while read -r needed; do
    case "$needed" in libZRBankQN.so*) continue ;; esac
    # "name => path", or the loader by its path alone
    path=$(awk -v n="$needed" '$1 == n {print $3} $1 ~ /^\// {b = $1; sub(/.*\//, "", b); if (b == n) print $1}' "$work/ldd")
    [ -n "$path" ] || fail "$needed of $elf not found on this system"
    printf '%s\t%s\t%s\n' "$elf" "$needed" "$path" >>"$work/needed"
  done < <(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if readelf -d "$elf" | grep -E '\((RPATH|RUNPATH)\)' | grep -qF "$build"; then
    fail "$elf has a run path into the build tree"
  fi
done < <(find "$work/root$root" -type f -exec sh -c 'file -b "$1" | grep -q "^ELF"' _ {} \; -print)
# The package owning each library, with or without the /usr merge: dpkg-query
# is slow, so one query asks for every form of every path at once; a path
# takes the owner of its first form that dpkg knows.
candidates() { local p=$1; printf '%s\n' "$p" "$(readlink -f "$p")" "/usr$p" "${p#/usr}"; }
declare -A forms=()
while IFS=$'\t' read -r _ _ path; do
  [ -n "${forms[$path]:-}" ] || forms[$path]=$(candidates "$path" | tr '\n' ' ')
done <"$work/needed"
# shellcheck disable=SC2086 # the forms are paths without blanks
dpkg-query -S $(printf '%s\n' "${forms[@]}" | tr ' ' '\n' | sort -u) >"$work/owners" 2>/dev/null || true
declare -A owner_of=()
while IFS= read -r line; do
  case "$line" in "diversion "*) continue ;; esac
  file=${line##*: } pkg=${line%%:*}
  [ -n "${owner_of[$file]:-}" ] || owner_of[$file]=$pkg
done <"$work/owners"
checked=0
while IFS=$'\t' read -r elf needed path; do
  pkg=""
  for q in ${forms[$path]}; do
    pkg=${owner_of[$q]:-}
    [ -z "$pkg" ] || break
  done
  [ -n "$pkg" ] || fail "no Debian package owns $path"
  grep -qxF "$pkg" "$work/depends" ||
    fail "$(basename "$elf") needs $needed from $pkg, which Depends ($depends) lacks"
  checked=$((checked + 1))
done <"$work/needed"
[ "$checked" -ge 5 ] || fail "only $checked needed libraries checked"
fi

if want contents; then

# The udev rule: one line per product the library drives, the vendor and
# product ids the library was compiled with, access for the seat's user only
# (no mode, group or owner change, nothing run). Numbered before 73, where
# logind's seat rules turn the tag into an access list.
settings=$build/generated/zr_build_settings.h
id_of() {
  sed -n "s/.* $1 *= 0x\([0-9A-Fa-f]*\);.*/\1/p" "$settings" | tr 'A-F' 'a-f'
}
vid=$(id_of kUsbVendorId)
[ -n "$vid" ] || fail "no vendor id in $settings"
for name in kUsbPidK5KKPWD_A kUsbPidK5KKPWD_B kUsbPid7100; do
  pid=$(id_of "$name")
  [ -n "$pid" ] || fail "no $name in $settings"
  echo "$vid:$pid"
done | sort >"$work/ids.expected"
num=${rules%%-*}
[[ "$num" =~ ^[0-9]+$ ]] && [ "$((10#$num))" -lt 73 ] || fail "rule $rules is not numbered before 73"
re='^SUBSYSTEM=="usb", ENV\{DEVTYPE\}=="usb_device", ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", MODE="0660", TAG\+="uaccess"$'
: >"$work/ids.actual"
while IFS= read -r line; do
  case "$line" in '' | '#'*) continue ;; esac
  [[ "$line" =~ $re ]] || fail "unexpected udev rule line: $line"
  echo "${BASH_REMATCH[1]}:${BASH_REMATCH[2]}" >>"$work/ids.actual"
done <"$work/root$rule"
sort -o "$work/ids.actual" "$work/ids.actual"
diff -u "$work/ids.expected" "$work/ids.actual" >&2 || fail "udev rule ids differ from the build settings"
# AppStream announces the same ids.
sed -n 's|^ *<modalias>usb:v\([0-9A-F]\{4\}\)p\([0-9A-F]\{4\}\)d\*</modalias>$|\1:\2|p' \
  "$work/root/usr/share/metainfo/$app.metainfo.xml" | tr 'A-F' 'a-f' | sort >"$work/ids.appstream"
diff -u "$work/ids.expected" "$work/ids.appstream" >&2 || fail "AppStream modaliases differ from the udev rule"
fi

if want dpkg; then

# dpkg itself installs it into an empty system root (its dependencies are
# absent there) and purges it again without a trace.
sys=$work/sys
mkdir -p "$sys/var/lib/dpkg/info" "$sys/var/lib/dpkg/updates" "$sys/var/lib/dpkg/triggers"
touch "$sys/var/lib/dpkg/status"
dpkg --root="$sys" --force-depends --force-script-chrootless -i "$deb" >"$work/install" 2>&1 ||
  { cat "$work/install" >&2; fail "dpkg -i"; }
[ "$(dpkg-query --admindir="$sys/var/lib/dpkg" -W -f '${Status}' "$app")" = "install ok installed" ] ||
  fail "dpkg does not hold $app installed"
(cd "$sys" && find . -path ./var -prune -o \( -type f -o -type l \) -print | sed 's|^\.||' | sort) >"$work/installed"
diff -u "$work/expected" "$work/installed" >&2 || fail "dpkg installed other files (- expected, + installed)"
dpkg --root="$sys" --force-script-chrootless -P "$app" >"$work/purge" 2>&1 || { cat "$work/purge" >&2; fail "dpkg -P"; }
left=$(cd "$sys" && find . -mindepth 1 -path ./var -prune -o -print)
[ -z "$left" ] || fail "left after purge: $left"
fi
echo "PASS"
