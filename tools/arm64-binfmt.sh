#!/usr/bin/env bash
# Has the kernel start arm64 programs through the given qemu-user (binfmt_misc), as Debian's
# qemu-user-static does at boot for its own: the arm64 tests start other arm64 programs (the
# flasher, the simulated device) as any program would, and they must run under the same
# emulator as the tests. The entry "kestrova-aarch64" is registered anew on every call, so it is
# the newest and the kernel tries it before Debian's "qemu-aarch64"; its F flag keeps the
# emulator open, so it serves every folder.
#   tools/arm64-binfmt.sh QEMU_AARCH64
# Runs as root, or through sudo for another user.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
qemu="$(realpath "$1")"
misc=/proc/sys/fs/binfmt_misc
entry="$misc/kestrova-aarch64"
# An arm64 ELF program, as Debian's /usr/lib/binfmt.d/qemu-aarch64.conf matches it.
magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

[ -x "$qemu" ] || { echo "arm64-binfmt: $qemu is not a program" >&2; exit 1; }
if [ ! -f "$misc/register" ]; then
  $SUDO mount -t binfmt_misc binfmt_misc "$misc"
fi
if [ -f "$entry" ]; then
  echo -1 | $SUDO tee "$entry" >/dev/null
fi
echo ":kestrova-aarch64:M::$magic:$mask:$qemu:POF" | $SUDO tee "$misc/register" >/dev/null
grep -qx enabled "$entry" || { echo "arm64-binfmt: $entry is not enabled" >&2; exit 1; }
echo "arm64 programs start through $(sed -n 's/^interpreter //p' "$entry")"
