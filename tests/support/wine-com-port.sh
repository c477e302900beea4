#!/bin/bash
# Runs a Windows test program under Wine with a COM port backed by a pseudo-terminal:
#   wine-com-port.sh RELAY SHIM [EMULATOR...] PROGRAM [ARGUMENTS...]
# RELAY (pty_relay.c) makes the pseudo-terminal and serves its device end on 127.0.0.1; SHIM
# (uart_shim.c, preloaded into Wine) makes its slave answer like a UART. The port is written to
# HKLM\Software\Wine\Ports while no Wine session runs, so the session that runs the program
# lists it in SERIALCOMM. The program learns the port and the relay from KESTROVA_TEST_COM and
# KESTROVA_TEST_RELAY. The prefix is KESTROVA_WINEPREFIX (else wine-com-prefix in the current
# folder), made on first use; the port is COM<KESTROVA_TEST_COM_NUMBER> (else COM5). EMULATOR is
# what runs a Windows program (wine, or tools/wine-run.sh with its options).
set -u
relay=$(realpath "$1") shim=$(realpath "$2")
shift 2
number=${KESTROVA_TEST_COM_NUMBER:-5}
export WINEPREFIX=${KESTROVA_WINEPREFIX:-$PWD/wine-com-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# The port list is read when a session starts: no session of this prefix may run now. The
# prefix is this script's own, so ending its session ends nothing of anyone else's.
end_session() {
  timeout 30 wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 wineboot -i </dev/null >/dev/null 2>&1 ||
    { echo "cannot make the Wine prefix $WINEPREFIX" >&2; exit 1; }
  # Marked as tools/wine-run.sh marks the prefixes it made, so that it keeps this one.
  touch "$WINEPREFIX/.complete"
fi
end_session

info=$(mktemp)
"$relay" >"$info" &
relay_pid=$!
finish() {
  # wineserver holds the pseudo-terminal as its controlling terminal: the master closes only
  # once the session is over, or the hang-up would reach it. (A runner may keep the session
  # for later programs: it ends here.)
  end_session
  kill "$relay_pid" 2>/dev/null
  wait "$relay_pid" 2>/dev/null
  rm -f "$info"
}
trap finish EXIT
for _ in $(seq 100); do
  [ -s "$info" ] && break
  sleep 0.05
done
read -r slave tcp <"$info" || { echo "the relay did not start" >&2; exit 1; }

# Replaces the registry key (as the file names it) in a registry file by one with the values.
set_key() {
  local file=$1 key=$2
  shift 2
  header="[$key]" awk 'BEGIN { skip = 0 }
       /^\[/ { skip = index($0, ENVIRON["header"]) == 1 }
       !skip' "$file" >"$file.new" &&
    printf '\n[%s] %s\n' "$key" "$(date +%s)" >>"$file.new" &&
    printf '%s\n' "$@" >>"$file.new" &&
    mv "$file.new" "$file"
}
set_key "$WINEPREFIX/system.reg" 'Software\\Wine\\Ports' "\"COM$number\"=\"$slave\"" ||
  { echo "cannot write the port to $WINEPREFIX/system.reg" >&2; exit 1; }
# Without a display, windows (the hot-plug window) need Wine's null display driver.
if [ -z "${DISPLAY:-}" ]; then
  set_key "$WINEPREFIX/user.reg" 'Software\\Wine\\Drivers' '"Graphics"="null"' ||
    { echo "cannot write $WINEPREFIX/user.reg" >&2; exit 1; }
fi

export KESTROVA_TEST_COM=COM$number KESTROVA_TEST_RELAY=$tcp
LD_PRELOAD=$shim${LD_PRELOAD:+:$LD_PRELOAD} timeout "${KESTROVA_TEST_TIMEOUT:-600}" "$@"
