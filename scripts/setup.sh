#!/usr/bin/env bash
# Installs the Debian packages the suite builds and tests with; a no-op when all are present.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libelf-dev libgtest-dev libgmock-dev
          libcli11-dev libfmt-dev nlohmann-json3-dev util-linux procps gnuplot-nox)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
