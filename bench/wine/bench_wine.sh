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

work=$(mktemp -d)
relay=
trap '[ -n "$relay" ] && kill "$relay"; rm -rf "$work"' EXIT

# The relay that serves the Wine COM port's pseudo-terminal to the device, without Wine: what
# the relay itself adds.
echo
echo "Linux: kestrova-flash, one paced device through the relay the Wine COM port uses"
"$win/tests/support/kestrova-pty-relay" >"$work/relay" &
relay=$!
for _ in $(seq 100); do
  [ -s "$work/relay" ] && break
  sleep 0.05
done
read -r slave tcp <"$work/relay"
mkdir "$work/ports"
ln -s "$slave" "$work/ports/COM1"
KESTROVA_PORT_DIR="$work/ports" KESTROVA_TEST_COM=COM1 KESTROVA_TEST_RELAY="$tcp" \
  "$win/tests/support/kestrova-wine-flash-e2e" --pace --host "$work" "$build/cli/kestrova-flash" |
  tail -n 1
kill "$relay"
wait "$relay" 2>/dev/null || true
relay=

echo
echo "Windows: kestrova-flash.exe under Wine, one paced device through a Wine COM port"
bash "$win/tests/cli/wine-flash-paced.sh" "$work" | tail -n 1
