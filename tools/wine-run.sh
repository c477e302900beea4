#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: how ctest starts the Windows test
# programs (the toolchain file makes this the cross-compiling emulator) and how a Windows program
# is tried by hand.
#   wine-run.sh [--dll-dir DIR]... [--] PROGRAM.exe [ARGUMENTS...]
# DIR: folders with DLLs the program needs (Qt, the MinGW runtime), searched after the program's.
#   KESTROVA_WINEPREFIX   the Wine prefix (default $KESTROVA_WIN_CACHE/wine, made on first use)
#   KESTROVA_WINE_TIMEOUT seconds before the program is stopped (default 600): without a display a
#                         window program can wait forever
# Wine passes no QT_* variable on to a Windows program; each one set here goes on as WINEQT_*,
# which the program sees without the WINE. The platform is offscreen unless QT_QPA_PLATFORM says
# otherwise, and Qt's messages go to stderr instead of Wine's debugger channel.
set -euo pipefail

dll_dirs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --dll-dir) dll_dirs+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: $0 [--dll-dir DIR]... [--] PROGRAM.exe [ARGUMENTS...]" >&2
  exit 2
fi

cache="${KESTROVA_WIN_CACHE:-$HOME/.cache/kestrova-win}"
export WINEPREFIX="${KESTROVA_WINEPREFIX:-$cache/wine}"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer when the prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

for name in $(compgen -e | grep '^QT_' || true); do
  export "WINE$name=${!name}"
done
export WINEQT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export WINEQT_FORCE_STDERR_LOGGING=1

# Wine's Z: drive is the Unix root.
winepath=""
for d in "${dll_dirs[@]}"; do
  winepath+="${winepath:+;}Z:${d//\//\\}"
done
export WINEPATH="$winepath"

# The prefix is made once, by one process; a wineserver that stays a minute after its last
# program lets the next one start in a fraction of a second instead of seconds.
mkdir -p "$(dirname "$WINEPREFIX")"
exec 8>"$WINEPREFIX.lock"
flock 8
if [ ! -f "$WINEPREFIX/.complete" ]; then
  rm -rf "$WINEPREFIX"
  timeout 180 wineboot --init </dev/null >/dev/null 2>&1
  timeout 60 wineserver --wait
  touch "$WINEPREFIX/.complete"
fi
server_pid=""
read -r server_pid 2>/dev/null <"$WINEPREFIX.server" || true
if [[ -z "$server_pid" || "$(cat "/proc/$server_pid/comm" 2>/dev/null)" != wineserver* ]]; then
  wineserver --foreground --persistent=60 </dev/null >/dev/null 2>&1 &
  echo $! >"$WINEPREFIX.server"
  # Wine's own background programs start with a session's first program and keep its output
  # open until the server ends: started here without any, so whoever reads the program's output
  # (ctest) sees its end when the program ends.
  timeout 120 wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
fi
flock --unlock 8
exec 8>&-

exec timeout --kill-after=10 "${KESTROVA_WINE_TIMEOUT:-600}" wine "$@"
