#!/usr/bin/env bash
# Installs every Debian package that building, testing and running TamrelSafe needs.
# Quick when everything is already there: apt is only called for what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libsodium-dev libssl-dev libimgui-dev zlib1g-dev libicu-dev
  libx11-dev libx11-xcb-dev libxext-dev
  fonts-dejavu-core ca-certificates openssl
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libexpat1-dev
  xvfb xdotool x11-utils xclip
  python3 python3-nacl python3-cryptography
  clang libclang-rt-14-dev
  keepassxc
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
