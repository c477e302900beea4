#!/usr/bin/env bash
# CI stage for the Windows build: the cross compilers, Wine and Qt for Windows (built once per
# machine, then taken from its cache), the cross build in build-win, and its test suites run
# under Wine by ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
SECONDS=0

bash tools/install-deps-windows.sh
echo "Windows dependencies (Qt for Windows included): ${SECONDS}s"

t0=$SECONDS
cmake -S . -B build-win -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake
cmake --build build-win -j"$jobs"
echo "Windows build: $((SECONDS - t0))s"

t0=$SECONDS
ctest --test-dir build-win --output-on-failure -j"$jobs"
echo "Windows tests under Wine: $((SECONDS - t0))s"

# The installer and the portable archive; the installer is tried as a user would run it: installed
# silently under Wine, the installed flasher run from its folder (so it finds only the DLLs that
# came with it), uninstalled silently, and nothing may be left behind.
t0=$SECONDS
(cd build-win && cpack -G "NSIS;ZIP")
version=$(sed -n 's/^#define KESTROVA_VERSION "\(.*\)"$/\1/p' build-win/packaging/include/program_info.h)
setup="build-win/kestrova-$version-win64-setup.exe"
ls -l "$setup" "build-win/kestrova-$version-win64.zip"

export KESTROVA_WINE_TIMEOUT=60
prefix="${KESTROVA_WINEPREFIX:-${KESTROVA_WIN_CACHE:-$HOME/.cache/kestrova-win}/wine}"
target="$prefix/drive_c/kestrova-ci"
start_menu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrova"
registry_keys=('HKLM\Software\Kestrova'
               'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrova')
# A clean start even after a stage that stopped half-way: the installer would otherwise try to
# run the uninstaller that its registry key names.
rm -rf "$target" "$start_menu"
for key in "${registry_keys[@]}"; do
  tools/wine-run.sh reg delete "$key" /f >/dev/null 2>&1 || true
done
tools/wine-run.sh "$setup" /S '/D=C:\kestrova-ci'
for file in kestrova.exe kestrova-flash.exe Qt6Core.dll platforms/qwindows.dll \
            libwinpthread-1.dll Uninstall.exe README.md licenses/Qt-LGPL-3.txt; do
  [ -f "$target/$file" ] || { echo "installer: $file missing" >&2; exit 1; }
done
# The entry must start the installed window (the shortcut holds the target's full path).
strings -a "$start_menu/Kestrova.lnk" 2>/dev/null | grep -qix 'C:\\kestrova-ci\\kestrova.exe' \
  || { echo "installer: no Start-menu entry for the installed kestrova.exe" >&2; exit 1; }
if ! tools/wine-run.sh "$target/kestrova-flash.exe" --version | tr -d '\r' \
     | grep -qx "kestrova-flash $version"; then
  echo "installer: kestrova-flash.exe --version does not say $version" >&2
  exit 1
fi
tools/wine-run.sh "$target/kestrova-flash.exe" --list
# The uninstaller copies itself elsewhere and returns at once; its copy removes the folder.
tools/wine-run.sh "$target/Uninstall.exe" /S
for _ in $(seq 100); do
  [ -e "$target" ] || [ -e "$start_menu" ] || break
  sleep 0.2
done
if [ -e "$target" ] || [ -e "$start_menu" ]; then
  echo "installer: the uninstaller left files behind:" >&2
  find "$target" "$start_menu" >&2 2>/dev/null || true
  exit 1
fi
for key in "${registry_keys[@]}"; do
  if tools/wine-run.sh reg query "$key" >/dev/null 2>&1; then
    echo "installer: the uninstaller left the registry key $key" >&2
    exit 1
  fi
done
echo "Windows installer and archive: $((SECONDS - t0))s"
