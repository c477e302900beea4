#!/usr/bin/env bash
# Installs what building the arm64 programs (64-bit Raspberry Pi OS: Debian 12 arm64) on an
# amd64 Debian 12 needs: the cross compilers, Debian's own arm64 Qt, libudev, GoogleTest and
# Google Benchmark beside the amd64 ones (multiarch), and qemu-user to run the arm64 tests.
# Debian's amd64 moc, rcc, uic and lrelease serve the cross build.
#
# Debian 12's qemu-user (7.2) lacks three things that later versions learned: it does not
# translate TCGETS2, TCSETS2, TCSETSW2 and TCSETSF2 (the termios2 calls that set a rate such as
# 708923 baud) nor TIOCGEXCL, so an arm64 program gets ENOSYS from each; and it refuses clone()
# with CLONE_PIDFD (EINVAL), which Qt's QProcess uses to start a program. So the emulator that
# the arm64 tests use is Debian's own qemu source of the installed version with those added
# (tools/qemu-arm64-tests.patch), built once per machine for arm64 programs only, into a cache
# folder outside the clone, and reused while the version, the patch and the options stay the
# same. tools/arm64-binfmt.sh then has the kernel start arm64 programs through it.
#   KESTROVA_ARM64_CACHE  cache folder (default ~/.cache/kestrova-arm64); its qemu-aarch64 names
#                         the emulator in use, which tools/qemu-run.sh runs
#   KESTROVA_ARM64_JOBS   parallel jobs for the emulator's build (default 2)
#   KESTROVA_DEBIAN_MIRROR  where Debian's source packages come from (default deb.debian.org)
# Runs as root, or through sudo for another user.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The arm64 package lists come with the next update, which install-packages.sh makes because
# the arm64 packages are missing then.
dpkg --print-foreign-architectures | grep -qx arm64 || $SUDO dpkg --add-architecture arm64

bash "$here/install-packages.sh" \
  cmake ninja-build pkgconf pkgconf:arm64 dpkg-dev file lintian systemd \
  qt6-base-dev qt6-base-dev-tools qt6-l10n-tools \
  crossbuild-essential-arm64 \
  qt6-base-dev:arm64 libudev-dev:arm64 libgl-dev:arm64 \
  libgtest-dev:arm64 libbenchmark-dev:arm64 \
  qemu-user-static \
  python3 meson libglib2.0-dev

cache="${KESTROVA_ARM64_CACHE:-$HOME/.cache/kestrova-arm64}"
jobs="${KESTROVA_ARM64_JOBS:-2}"
mirror="${KESTROVA_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
patch="$here/qemu-arm64-tests.patch"

# The source of the installed qemu-user-static, so the tests' emulator is Debian's plus the patch.
source_version="$(dpkg-query -W -f='${source:Version}' qemu-user-static)"
options=(
  --target-list=aarch64-linux-user --static --without-default-features
  --disable-docs --disable-tools --disable-system --disable-werror --disable-install-blobs
)
key="$({
  echo "$source_version"
  printf '%s\n' "${options[@]}"
  cat "$patch"
  gcc --version | head -n 1
} | sha256sum | cut -c1-12)"
final="$cache/qemu-${source_version#*:}-$key"

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9 # one build per machine at a time; a second run waits and then reuses it

if [ ! -x "$final/bin/qemu-aarch64" ]; then
  echo "Building qemu-aarch64 $source_version with tools/qemu-arm64-tests.patch into $final"
  rm -rf "$cache"/build-*
  work="$cache/build-$key"
  mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
  cat >"$work/apt/sources.list.d/debian-src.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: $mirror-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  # A private apt configuration: the system's sources and lists stay as they are.
  apt_private=(-o APT::Sandbox::User=root -o Dir::Etc::SourceList=/dev/null
    -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
    -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache")
  apt-get "${apt_private[@]}" update -qq
  (cd "$work" && apt-get "${apt_private[@]}" source -qq "qemu=$source_version" >/dev/null)
  src="$(find "$work" -maxdepth 1 -type d -name 'qemu-*' | head -n 1)"
  patch -d "$src" -p1 <"$patch"

  started=$SECONDS
  mkdir -p "$work/build"
  (cd "$work/build" && nice -n 10 "$src/configure" --prefix="$final" "${options[@]}" >configure.log)
  nice -n 10 ninja -C "$work/build" -j "$jobs" qemu-aarch64 >"$work/build/ninja.log"
  mkdir -p "$work/stage/bin"
  cp "$work/build/qemu-aarch64" "$work/stage/bin/"
  strip "$work/stage/bin/qemu-aarch64"
  echo "qemu-aarch64 from Debian's qemu $source_version with tools/qemu-arm64-tests.patch," \
    "options: ${options[*]}; built in $((SECONDS - started))s with $jobs jobs" \
    >"$work/stage/kestrova-build.txt"
  rm -rf "$final"
  mv "$work/stage" "$final"
  rm -rf "$work"
  # Emulators of an earlier version or patch are not used any more.
  find "$cache" -mindepth 1 -maxdepth 1 -name 'qemu-*' ! -name "$(basename "$final")" \
    -exec rm -rf {} +
  echo "qemu-aarch64 built in $((SECONDS - started))s"
else
  echo "qemu-aarch64: reusing $final"
fi
ln -sfn "$(basename "$final")" "$cache/qemu.new"
mv -T "$cache/qemu.new" "$cache/qemu"

bash "$here/arm64-binfmt.sh" "$cache/qemu/bin/qemu-aarch64"
