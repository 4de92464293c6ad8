#!/usr/bin/env bash
# Installs what building and testing the system needs on a fresh Debian machine.
# Skips apt entirely when every package is already there, so repeated runs are quick.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3
  # Clang builds the sanitizer tree: its sanitizer runtimes, lld, and llvm-symbolizer for the
  # reports' stacks.
  clang lld libclang-rt-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libldap2-dev libcurl4-openssl-dev zlib1g-dev
  libcpp-httplib-dev curl
  librsvg2-bin
  chromium
  slapd ldap-utils
  softhsm2 libp11-kit-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
