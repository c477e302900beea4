#!/usr/bin/env bash
# Runs an arm64 program of the cross build (cmake/aarch64-linux-gnu.cmake) under qemu-user, as
# ctest does for every arm64 test: tools/qemu-run.sh PROGRAM [ARGUMENT...]. The emulator is the
# one tools/install-deps-arm64.sh built (Debian's qemu with the termios2 and TIOCGEXCL calls);
# KESTROVA_QEMU names another, for example Debian's own qemu-aarch64-static. The arm64 libraries
# are Debian's multiarch ones in /usr/lib/aarch64-linux-gnu, where the arm64 loader finds them.
set -euo pipefail
qemu="${KESTROVA_QEMU:-${KESTROVA_ARM64_CACHE:-$HOME/.cache/kestrova-arm64}/qemu/bin/qemu-aarch64}"
if ! command -v "$qemu" >/dev/null; then
  echo "qemu-run: no emulator at $qemu (run tools/install-deps-arm64.sh)" >&2
  exit 127
fi
exec "$qemu" "$@"
