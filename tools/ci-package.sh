#!/usr/bin/env bash
# CI's package stage: builds the Debian package in a configured build folder, checks its desktop
# entry, metadata, manual pages and lintian's verdict, installs it, runs every installed program
# and the station's service command line, and removes and purges it again, checking that nothing
# of it is left. Installs into the machine's /usr:
# run it as root on a throwaway machine only.
#   tools/ci-package.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
export DEBIAN_FRONTEND=noninteractive
fail() { echo "ci-package: $*" >&2; exit 1; }

cmake --build "$build"
rm -f "$build"/kestrova_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/kestrova_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package, found ${#debs[@]}"
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
mapfile -t programs < "$build/packaging/programs.txt"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

# The files as they are in the package.
content=$(mktemp -d)
trap 'rm -rf "$content"' EXIT
dpkg-deb --extract "$deb" "$content"
desktop-file-validate "$content"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$content"/usr/share/metainfo/*.metainfo.xml
# Every manual page, also those of programs not in the package yet: groff's warnings fail.
for page in packaging/man/*.1; do
  warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z -K utf8 "$page" 2>&1)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
lintian --fail-on error "$deb"

# Installed: each program answers --version with the project's version, has its manual page,
# and the window starts offscreen, keeps running, and quits cleanly when told to (SIGTERM).
if dpkg-query -W kestrova >/dev/null 2>&1; then apt-get purge -y -qq kestrova; fi
apt-get install -y -qq "$deb"
mapfile -t installed < <(dpkg-query -L kestrova)
for program in "${programs[@]}"; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not in /usr/bin"
  said=$("$program" --version)
  [ "$said" = "$program $version" ] || fail "$program --version says '$said', not '$version'"
  man -w "$program" >/dev/null || fail "no manual page for $program"
  echo "$said"
done
ports=$(mktemp -d)
status=0
started=$SECONDS
QT_QPA_PLATFORM=offscreen KESTROVA_PORT_DIR=$ports timeout --preserve-status 5 kestrova ||
  status=$?
rmdir "$ports"
[ $((SECONDS - started)) -ge 5 ] || fail "kestrova ended by itself with status $status"
[ "$status" -eq 0 ] || fail "kestrova did not quit cleanly on SIGTERM (status $status)"
echo "kestrova ran offscreen and quit on SIGTERM"

# The flashing station's service: a valid unit (its program and manual page installed), left
# disabled, and its command line with the packaged settings writes a board and ends on SIGTERM.
systemd-analyze verify /lib/systemd/system/kestrova-flash.service
[ "$(systemctl is-enabled kestrova-flash.service 2>/dev/null || true)" = disabled ] ||
  fail "kestrova-flash.service is not disabled after the install"
bash tools/check-station-service.sh / "$build/tools/demo/sample.rom" "$build/tools/demo/sample.bin"

# Removed: only the settings file (a conffile) stays, as Debian keeps configuration until a
# purge. Purged: every file of the package is gone, and each folder too unless another package
# owns it.
conffiles=(/etc/default/kestrova-flash)
apt-get remove -y -qq kestrova
[ "$(dpkg-query -W -f='${db:Status-Status}' kestrova 2>/dev/null)" = config-files ] ||
  fail "kestrova is not removed with its configuration kept"
for path in "${installed[@]}"; do
  [ -f "$path" ] && [ ! -L "$path" ] || continue
  [[ " ${conffiles[*]} " == *" $path "* ]] || fail "left behind after removal: $path"
done
for path in "${conffiles[@]}"; do
  [ -f "$path" ] || fail "the removal deleted the settings file $path"
done
apt-get purge -y -qq kestrova
[ -z "$(dpkg-query -W -f='${db:Status-Status}' kestrova 2>/dev/null)" ] ||
  fail "kestrova is still known to dpkg after the purge"
left=()
for path in "${installed[@]}"; do
  [ "$path" = /. ] && continue
  # /lib is a link to usr/lib on a merged-/usr system: the system's, not the package's.
  [ -L "$path" ] && [ "$(dirname "$path")" = / ] && [ -d "$path" ] && continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    dpkg-query -S "$path" >/dev/null 2>&1 || left+=("$path")
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done
[ ${#left[@]} -eq 0 ] || fail "left behind after removal: ${left[*]}"
echo "package removed (settings kept) and purged, nothing of it left (${#installed[@]} paths checked)"
