#!/usr/bin/env bash
# Installs what building, running and testing the tool needs on Debian 12.
# Runs as root, or through sudo for another user.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-l10n-tools libgl-dev
  libudev-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils clang clang-format libclang-rt-14-dev
  dpkg-dev file groff-base man-db lintian desktop-file-utils appstream
  tmux fonts-dejavu-core
)
bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"
