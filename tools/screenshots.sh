#!/usr/bin/env bash
# Makes the documentation's pictures from the built programs against the simulated device:
#   window.png         the window in the middle of a write (Qt's offscreen platform, grabbed)
#   flasher-view.txt   kestrova-flash's live view of four ports on an 80x24 terminal, as text
# It fails when a program does not start or a write does not reach its middle; the pictures are
# not compared with earlier ones.
#
#   tools/screenshots.sh [BUILD_DIR [OUT_DIR]]     (defaults: build, docs/images)
#
# Made into docs/images, the view's text also replaces the code block between the lines
# <!-- flasher-view --> and <!-- /flasher-view --> in README.md and the pages of docs/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
out="${2:-$here/../docs/images}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
sim="$build/tools/kestrova-sim"
flash="$build/cli/kestrova-flash"
shot="$build/tools/screenshots/window-shot"
rom="$build/tools/demo/sample.rom"
for program in "$sim" "$flash" "$shot" "$rom"; do
  [ -e "$program" ] || { echo "screenshots: $program is missing (build first)" >&2; exit 1; }
done
command -v tmux >/dev/null || { echo "screenshots: tmux is missing (tools/install-deps.sh)" >&2; exit 1; }

work="$(mktemp -d)"
session="kestrova-shot-$$"
cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export KESTROVA_PORT_DIR="$work/ports"
# Messages as a German user sees them in the window; the flasher's view in English.
export LANG=C.UTF-8 LC_ALL=C.UTF-8

device() {  # COMn [sim options...]
  local port=$1
  shift
  "$sim" --link "$KESTROVA_PORT_DIR/$port" --pace --once "$@" 2>"$work/$port.log" &
  for _ in $(seq 500); do [ -L "$KESTROVA_PORT_DIR/$port" ] && return; sleep 0.01; done
  echo "screenshots: the simulated device on $port did not start" >&2
  exit 1
}

# The window.
device COM1
QT_QPA_PLATFORM=offscreen "$shot" "$rom" COM1 "$out/window.png"
kill $(jobs -p) 2>/dev/null || true
wait 2>/dev/null || true
echo "screenshots: $out/window.png ($(stat -c %s "$out/window.png") bytes)"

# The flasher's live view: three devices taking the firmware, and one that fell silent.
rm -rf "$KESTROVA_PORT_DIR"
for port in COM1 COM2 COM3; do device "$port"; done
device COM4 --fault silent-after:40
tmux new-session -d -s "$session" -x 80 -y 24 \
  "env TERM=xterm-256color NO_COLOR=1 KESTROVA_PORT_DIR='$KESTROVA_PORT_DIR' \
   '$flash' --timeout 2 '$rom' COM1 COM2 COM3 COM4; sleep 30"
view=""
for _ in $(seq 600); do
  view="$(tmux capture-pane -p -t "$session" 2>/dev/null || true)"
  # COM4's verdict is in, and the others are past the middle of their write.
  if grep -q '^COM4 .*FAILED' <<<"$view" &&
     [ "$(grep -cE '^COM[123] .*writing +1[2-9][0-9]/245' <<<"$view")" -eq 3 ]; then
    break
  fi
  view=""
  sleep 0.05
done
if [ -z "$view" ]; then
  echo "screenshots: the flasher's writes did not reach their middle; last view:" >&2
  tmux capture-pane -p -t "$session" >&2 || true
  exit 1
fi
# Trailing blanks and empty lines at the end off.
sed -e 's/[[:space:]]*$//' <<<"$view" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$out/flasher-view.txt"
echo "screenshots: $out/flasher-view.txt"

docs="$(cd "$here/../docs" && pwd)"
if [ "$out" = "$docs/images" ]; then
  for page in "$here/../README.md" "$docs"/*.md; do
    grep -q '^<!-- flasher-view -->$' "$page" || continue
    awk -v view="$out/flasher-view.txt" '
      /^<!-- \/flasher-view -->$/ { skipping = 0 }
      !skipping { print }
      /^<!-- flasher-view -->$/ {
        print "```text"
        while ((getline line < view) > 0) print line
        print "```"
        skipping = 1
      }' "$page" >"$work/page" && cat "$work/page" >"$page"
    echo "screenshots: the view in $(basename "$page")"
  done
fi
