#!/usr/bin/env bash
# A whole firmware write without hardware: builds what is missing, starts the simulated device
# on a pseudo-terminal named COM1 in a temporary port folder, and starts the tool on that folder.
#
#   tools/demo.sh            (build folder: build-demo beside this script's folder,
#                             or KESTROVA_DEMO_BUILD)
#
# In the window: "ROM laden" -> sample.rom (the dialog opens in the demo folder), then choose
# COM1. The device greets as soon as the port is open and takes all 245 blocks at the real line
# rate (about 12 s). Close the window to end; the script then says whether the device holds
# exactly the sample firmware.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTROVA_DEMO_BUILD:-$repo/build-demo}

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCH=OFF
fi
ninja -C "$build" kestrova kestrova-sim kestrova_demo_rom

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-demo.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/ports"
cp "$build/tools/demo/sample.rom" "$work/"

"$build/tools/kestrova-sim" --link "$work/ports/COM1" --pace --out "$work/received.bin" \
    2>"$work/device.log" &
sim_pid=$!
for _ in $(seq 100); do
    [ -e "$work/ports/COM1" ] && break
    sleep 0.05
done
if [ ! -e "$work/ports/COM1" ]; then
    echo "demo: the simulated device did not start:" >&2
    cat "$work/device.log" >&2
    exit 1
fi

cat <<TEXT
Kestrova demo
  1. "ROM laden": choose sample.rom (in $work)
  2. "COM Port:": choose COM1 - the simulated device greets and the write runs (about 12 s)
  3. close the window when the log shows "Bootloader Beendet!"
TEXT

status=0
(cd "$work" && KESTROVA_PORT_DIR="$work/ports" "$build/ui/kestrova") || status=$?

if [ -f "$work/received.bin" ] && cmp -s "$work/received.bin" "$build/tools/demo/sample.bin"; then
    echo "demo: the device holds exactly the sample firmware (245 blocks)."
else
    echo "demo: the device does not hold the sample firmware (was sample.rom loaded before COM1"
    echo "      was chosen?). What the device reported:"
    sed 's/^/      /' "$work/device.log" | tail -n 20
fi
exit "$status"
