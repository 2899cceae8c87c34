#!/usr/bin/env bash
# Installs every Debian package the node, its tests and its benchmarks need.
# Idempotent and non-interactive: packages already present are not touched,
# so a second run costs one dpkg query and no network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev sqlite3
  libssl-dev openssl
  zlib1g-dev
  nlohmann-json3-dev libfmt-dev libboost-dev libcrypt-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libgtest-dev libgmock-dev
  iproute2 procps nftables coturn
  clang libclang-rt-14-dev
  # The desktop shell, and the headless desktop and browser its tests use.
  libgtk-3-dev libwebkit2gtk-4.1-dev
  dbus xvfb xauth x11-utils
  chromium fonts-dejavu-core
)

# The dashboard is built with Node.js and npm. A machine that already has
# both (whatever their origin) keeps them; otherwise Debian's are installed.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
