#!/usr/bin/env bash
# A production line's soak: kestrova-flash --loop on PORTS ports of a port folder, and boards
# (kestrova-sim --once) coming one after another on each port at staggered times, each linked to
# its port the way a line's own script does it (the COM<n> link made anew for each board and
# left behind when the board goes). Pseudo-terminal nodes are reused as boards come and go, so a
# port's old link often names the node of another port's next board.
#
# Checks, from the flasher's --log file: every board is written once and filed under the port
# whose link was made for it, with the device it was written through; the per-port counts match
# the boards made for each port.
#
#   bench/soak/line_soak.sh BUILD_DIR [BOARDS] [PORTS]     (defaults: 200 boards, 4 ports)
set -euo pipefail
build="$(cd "${1:?usage: line_soak.sh BUILD_DIR [BOARDS] [PORTS]}" && pwd)"
boards="${2:-200}"
ports="${3:-4}"
flash="$build/cli/kestrova-flash"
sim="$build/tools/kestrova-sim"
firmware="$build/tools/demo/sample.rom"
[ -x "$flash" ] && [ -x "$sim" ] && [ -f "$firmware" ] || {
  echo "build the tool first (kestrova-flash, kestrova-sim, the demo's sample.rom)" >&2
  exit 2
}

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/ports" "$work/boards"
export KESTROVA_PORT_DIR="$work/ports"

com_args=()
for p in $(seq "$ports"); do com_args+=("COM$p"); done
"$flash" --loop --json --log "$work/results.jsonl" "$firmware" "${com_args[@]}" \
  >"$work/flash.out" 2>"$work/flash.err" &
flasher=$!

# One line per port: a board, its link, its write, a pause of 0 to 0.3 s, the next board.
per_port=$(((boards + ports - 1) / ports))
line() {
  local p=$1 i
  for i in $(seq "$per_port"); do
    local name="COM$p-$i"
    "$sim" --link "$work/boards/$name" --once --out /dev/null 2>"$work/boards/$name.log" &
    local board=$!
    for _ in $(seq 500); do [ -L "$work/boards/$name" ] && break; sleep 0.01; done
    local node
    node="$(readlink "$work/boards/$name")"
    ln -sfn "$node" "$work/ports/COM$p"
    echo "COM$p $node" >>"$work/made.$p"
    wait "$board" || echo "board $name: the simulator ended with $?" >&2
    sleep "0.$((RANDOM % 4))"
  done
}
started=$SECONDS
lines=()
for p in $(seq "$ports"); do
  line "$p" &
  lines+=($!)
done
wait "${lines[@]}"

# The last results reach the log, then the line stops.
made=$((per_port * ports))
for _ in $(seq 300); do
  [ "$(grep -c '"event":"result"' "$work/results.jsonl" 2>/dev/null || echo 0)" -ge "$made" ] && break
  sleep 0.1
done
kill -INT "$flasher"
wait "$flasher" || true
echo "$made boards on $ports ports in $((SECONDS - started)) s"

cat "$work"/made.* | sort >"$work/made"
python3 - "$work/results.jsonl" "$work/made" <<'PY'
import json, sys, collections
results = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
results = [r for r in results if r["event"] == "result"]
made = collections.Counter(tuple(line.split()) for line in open(sys.argv[2]))
filed = collections.Counter((r["port"], r["device"]) for r in results)
per_port_made = collections.Counter(port for port, _ in made.elements())
per_port_filed = collections.Counter(r["port"] for r in results)
failed = [r for r in results if r["state"] != "done"]
empty = [r for r in results if not r["device"]]
print("per port, made/filed:",
      ", ".join(f"{p} {per_port_made[p]}/{per_port_filed[p]}" for p in sorted(per_port_made)))
print(f"results {len(results)}, failed {len(failed)}, without a device {len(empty)}")
ok = filed == made and not failed and not empty
if not ok:
    for key in sorted(set(made) | set(filed)):
        if made[key] != filed[key]:
            print(f"  {key[0]} {key[1]}: made {made[key]}, filed {filed[key]}")
print("every board written once under the port made for it" if ok else "MISMATCH")
sys.exit(0 if ok else 1)
PY
