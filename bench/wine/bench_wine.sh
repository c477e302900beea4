#!/usr/bin/env bash
# One paced device written by the Linux flasher and then by the Windows flasher under Wine,
# each write's time (first block request to "FERTIG!") against the line-time limit of 11.68 s:
#   bash bench/wine/bench_wine.sh [BUILD [BUILD-WIN]]      (defaults: build and build-win)
# Needs both builds. Under Wine the time includes Wine's serial layer and the relay that serves
# the Wine COM port's pseudo-terminal to the simulated device, where a real adapter would be.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$repo/build}")
win=$(realpath "${2:-$repo/build-win}")

echo "Linux: kestrova-flash, one paced device on a pseudo-terminal"
"$build/bench/cli/bench_cli" 1

echo
echo "Windows: kestrova-flash.exe under Wine, one paced device through a Wine COM port"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$win/tests/cli/wine-flash-paced.sh" "$work"
