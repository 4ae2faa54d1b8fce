#!/usr/bin/env bash
# Installs the Debian packages the build needs. It checks first, so a second
# run on a ready machine costs about a second.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache mold
  libboost-dev libssl-dev nlohmann-json3-dev libkainjow-mustache-dev
  libsqlitecpp-dev libsqlite3-dev libcurl4-openssl-dev libcrypt-dev
  libqrencode-dev libzip-dev libexpat1-dev libicu-dev libspdlog-dev
  libfmt-dev libstb-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl zbar-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
