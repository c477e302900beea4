#!/usr/bin/env bash
# CI stage for the arm64 build (64-bit Raspberry Pi OS): Debian's arm64 packages beside the amd64
# ones and the tests' emulator (built once per machine, then taken from its cache), the cross
# build in build-arm64, every suite under qemu-user by ctest, the arm64 Debian package (its
# architecture, files, dependencies, lintian's verdict, its programs run under emulation from an
# unpacked copy, the station service's command line), and the amd64 flasher bench's devices
# written by the arm64 flasher, 8 at once. The bench needs the native build in build (as CI's
# first stages leave it); the package's files are compared with the amd64 package there when
# that was made.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
fail() { echo "ci-arm64: $*" >&2; exit 1; }
SECONDS=0

bash tools/install-deps-arm64.sh
echo "arm64 dependencies (the tests' emulator included): ${SECONDS}s"

t0=$SECONDS
cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake \
  -DKESTROVA_BUILD_BENCH=OFF
cmake --build build-arm64 -j"$jobs"
echo "arm64 build: $((SECONDS - t0))s"

t0=$SECONDS
ctest --test-dir build-arm64 --output-on-failure -j"$jobs"
echo "arm64 tests under qemu-user: $((SECONDS - t0))s"

t0=$SECONDS
build=$(realpath build-arm64)
rm -f "$build"/kestrova_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/kestrova_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package, found ${#debs[@]}"
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(basename "$deb")" = "kestrova_${version}-1_arm64.deb" ] || fail "package named $(basename "$deb")"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
echo "package size: $(stat -c %s "$deb") bytes"
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "the package is not for arm64"
lintian --fail-on error "$deb"

content=$(mktemp -d)
trap 'rm -rf "$content"' EXIT
dpkg-deb --extract "$deb" "$content"
# The programs are arm64 ones, and their libraries are those dpkg-shlibdeps found for arm64:
# apt must be able to install the package on arm64 from Debian's arm64 packages alone.
mapfile -t programs < "$build/packaging/programs.txt"
for program in "${programs[@]}"; do
  file -b "$content/usr/bin/$program" | grep -q 'ARM aarch64' || fail "$program is not an arm64 program"
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libudev1 libstdc++6; do
  [[ ", $depends" == *", $library ("* ]] || fail "no dependency on $library: $depends"
done
apt-get install --simulate --no-install-recommends "$deb" | grep -E '^Inst kestrova:arm64 ' ||
  fail "apt cannot install the package for arm64"
# The same files as the amd64 package, and the station's service and settings as in packaging/.
amd64_debs=(build/kestrova_*_amd64.deb)
if [ -f "${amd64_debs[0]}" ]; then
  diff <(dpkg-deb --contents "${amd64_debs[0]}" | awk '{print $6}' | sort) \
       <(dpkg-deb --contents "$deb" | awk '{print $6}' | sort) ||
    fail "the arm64 package's files differ from the amd64 package's"
  echo "the same files as $(basename "${amd64_debs[0]}")"
else
  echo "no amd64 package in build: its files are not compared"
fi
cmp packaging/kestrova-flash.service "$content/lib/systemd/system/kestrova-flash.service"
cmp packaging/kestrova-flash.default "$content/etc/default/kestrova-flash"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/default/kestrova-flash ] ||
  fail "the settings file is not a conffile"

# The packaged programs under emulation, from the unpacked copy.
for program in "${programs[@]}"; do
  said=$("$content/usr/bin/$program" --version)
  [ "$said" = "$program $version" ] || fail "$program --version says '$said', not '$version'"
  echo "$said (arm64, under qemu-user)"
done
ports=$(mktemp -d)
"$content/usr/bin/kestrova-sim" --link "$ports/COM5" 2>/dev/null &
sim=$!
for _ in $(seq 100); do [ -L "$ports/COM5" ] && break; sleep 0.1; done
listed=$(KESTROVA_PORT_DIR=$ports "$content/usr/bin/kestrova-flash" --list)
kill "$sim"
wait "$sim" || true
rm -rf "$ports"
echo "$listed"
grep -qE '^COM5 ' <<<"$listed" || fail "kestrova-flash --list does not list COM5 of its port folder"
# The machine's own numbering (sysfs and udev) under emulation: it must answer, whatever it lists.
# The numbers it gives are stored in a settings folder of its own, not in the user's.
settings=$(mktemp -d)
XDG_CONFIG_HOME=$settings "$content/usr/bin/kestrova-flash" --list
rm -rf "$settings"
ports=$(mktemp -d)
status=0
started=$SECONDS
KESTROVA_PORT_DIR=$ports timeout --preserve-status 10 "$content/usr/bin/kestrova" || status=$?
rmdir "$ports"
[ $((SECONDS - started)) -ge 10 ] || fail "kestrova ended by itself with status $status"
[ "$status" -eq 0 ] || fail "kestrova did not quit cleanly on SIGTERM (status $status)"
echo "kestrova (arm64) ran offscreen and quit on SIGTERM"
bash tools/check-station-service.sh "$content" "$build/tools/demo/sample.rom" \
  "$build/tools/demo/sample.bin"
echo "arm64 package: $((SECONDS - t0))s"

# The arm64 flasher writes 8 paced simulated devices at once; the devices (the bench, a native
# program) must each hold exactly the firmware. Under emulation the times say nothing.
t0=$SECONDS
[ -x build/bench/cli/bench_cli ] || cmake --build build --target bench_cli
bench=$(KESTROVA_FLASH="$content/usr/bin/kestrova-flash" build/bench/cli/bench_cli 8)
echo "$bench"
[ "$(awk '$1 == 8 { print $2, $3 }' <<<"$bench")" = "8 8" ] ||
  fail "the arm64 flasher did not write 8 devices exactly"
echo "8 devices at once, each exactly the firmware, by the arm64 flasher: $((SECONDS - t0))s"
echo "arm64 stage: ${SECONDS}s"
