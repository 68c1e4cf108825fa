#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the demo need.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssl-dev libmbedtls-dev libusb-dev libtinyxml-dev zlib1g-dev
  qtbase5-dev qtbase5-dev-tools libxcb1-dev
  libp11-kit-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  util-linux procps psmisc acl
  xvfb xdotool x11-utils opensc gnutls-bin fonts-wqy-zenhei gcr
  softhsm2
  openbox qttranslations5-l10n
  libnss3-tools libengine-pkcs11-openssl file dpkg-dev
  lintian desktop-file-utils p11-kit p11-kit-modules
  openssl openssh-client python3-pykcs11
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
