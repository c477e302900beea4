#!/usr/bin/env bash
# Runs kestrova-flash as the flashing station's service starts it and stops it, without systemd:
# the command line of the unit's ExecStart with the settings of /etc/default/kestrova-flash, as
# systemd expands them ($NAME split at blanks, ${NAME} one word), FIRMWARE set to the given file,
# and the service's state folder /var/lib/kestrova moved to a temporary one. A simulated device
# waits on COM1 of a port folder, which PORTS=--all finds. Once the board is written, SIGTERM
# (what systemctl stop sends) must end the run with exit status 0; the verdict line must be on
# standard output (the journal), the result in the log, and the device must hold the firmware.
#   tools/check-station-service.sh ROOT FIRMWARE.rom IMAGE.bin
# ROOT is / for the installed package or the folder of an unpacked one (its programs then run
# from there: arm64 ones through qemu-user). IMAGE.bin is what the device must hold afterwards.
set -euo pipefail
root=$(realpath "$1")
firmware=$(realpath "$2")
image=$(realpath "$3")
[ "$root" = / ] && root=""
unit="$root/lib/systemd/system/kestrova-flash.service"
settings="$root/etc/default/kestrova-flash"
fail() { echo "check-station-service: $*" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
state="$work/state"
mkdir -p "$state" "$work/ports"

declare -A env
while IFS= read -r line; do
  case "$line" in '' | '#'*) continue ;; esac
  env[${line%%=*}]=${line#*=}
done <"$settings"
env[FIRMWARE]=$firmware
# Environment= lines of the unit, after the settings file as systemd applies them.
while IFS= read -r assignment; do
  env[${assignment%%=*}]=${assignment#*=}
done < <(sed -n 's/^Environment=//p' "$unit")

args=()
read -ra words < <(sed -n 's/^ExecStart=//p' "$unit")
for word in "${words[@]}"; do
  if [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
    args+=("${env[${BASH_REMATCH[1]}]-}")
  elif [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    read -ra split <<<"${env[${BASH_REMATCH[1]}]-}"
    args+=("${split[@]}")
  else
    args+=("${word//\/var\/lib\/kestrova/$state}")
  fi
done
args[0]="$root${args[0]}"
echo "ExecStart as run: ${args[*]}"

"$root/usr/bin/kestrova-sim" --link "$work/ports/COM1" --once --out "$work/received.bin" \
  2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do [ -L "$work/ports/COM1" ] && break; sleep 0.1; done

env -i PATH="$PATH" LANG=C.UTF-8 KESTROVA_PORT_DIR="$work/ports" \
  XDG_CONFIG_HOME="${env[XDG_CONFIG_HOME]//\/var\/lib\/kestrova/$state}" \
  "${args[@]}" >"$work/journal" 2>&1 &
flasher=$!
pids+=("$flasher")
for _ in $(seq 600); do
  grep -q '"event":"result"' "$state/results.jsonl" 2>/dev/null && break
  kill -0 "$flasher" 2>/dev/null || break
  sleep 0.2
done
kill -TERM "$flasher" 2>/dev/null || true
status=0
wait "$flasher" || status=$?
echo "--- what the journal would show"
cat "$work/journal"
echo "---"
[ "$status" -eq 0 ] || fail "the flasher ended with status $status after SIGTERM"
grep -q 'COM1 done 245/245' "$work/journal" || fail "no verdict line for COM1 on standard output"
grep -q '"event":"result".*"state":"done"' "$state/results.jsonl" ||
  fail "no result of the board in the log"
for _ in $(seq 50); do [ -s "$work/received.bin" ] && break; sleep 0.1; done
cmp -s "$work/received.bin" "$image" || fail "the device does not hold the firmware"
echo "the station's command line wrote the board, and SIGTERM ended it with status 0"
