#!/usr/bin/env bash
# Installs what building the Windows programs on Debian 12 needs: the MinGW-w64 cross compilers,
# Wine to run the Windows tests, NSIS for the installer, and Qt for Windows. Debian has no Qt for
# Windows, so its own qtbase source (the version the Linux build uses) is built once per machine
# into a cache folder outside the clone and reused while version and options stay the same.
#   KESTROVA_WIN_CACHE   cache folder (default ~/.cache/kestrova-win); $KESTROVA_WIN_CACHE/qt
#                        names the Qt in use, which cmake/mingw-w64-x86_64.cmake finds
#   KESTROVA_WIN_JOBS    parallel jobs for the Qt build (default 2)
#   KESTROVA_DEBIAN_MIRROR  where Debian's source packages come from (default deb.debian.org)
# Runs as root, or through sudo for another user.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

bash "$here/install-packages.sh" \
  cmake ninja-build perl dpkg-dev xz-utils qt6-base-dev qt6-base-dev-tools qt6-l10n-tools \
  libgtest-dev \
  mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
  wine wine64 xvfb nsis fonts-dejavu-core

cache="${KESTROVA_WIN_CACHE:-$HOME/.cache/kestrova-win}"
jobs="${KESTROVA_WIN_JOBS:-2}"
mirror="${KESTROVA_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
gcc_toolchain="$here/../cmake/mingw-w64-x86_64-gcc.cmake"

# The Windows Qt is the same release as the Linux one: its moc, rcc and uic are the host tools.
# The build machine's own package: an arm64 one may be installed beside it (the arm64 build).
debian_version="$(dpkg-query -W -f='${Version}' "qt6-base-dev:$(dpkg --print-architecture)")"
qt_version="${debian_version%%+*}"
qt_version="${qt_version%%-*}"

# Core, Gui, Widgets, Test and the windows, offscreen and minimal platform plugins; everything
# bundled so nothing of the build machine is linked. The Debian source lacks the Wintab headers
# (no tablet events), and Direct2D 1.1 is left out because leaving out all of Direct2D breaks the
# link of the windows plugin's DirectWrite code.
options=(
  -release -opensource -confirm-license
  -xplatform win32-g++ -qt-host-path /usr -no-pkg-config
  -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz -qt-doubleconversion
  -no-feature-network -no-feature-sql -no-feature-printsupport -no-feature-xml
  -no-feature-concurrent -no-dbus -no-opengl -no-icu
  -no-feature-tabletevent -no-feature-direct2d1_1
  -nomake examples -nomake tests
)
# The cache's name: Qt's Debian version, the options, the compilers (a changed toolchain file
# builds Qt anew too).
key="$({
  echo "$debian_version"
  printf '%s\n' "${options[@]}"
  cat "$gcc_toolchain"
  x86_64-w64-mingw32-g++-posix --version | head -n 1
} | sha256sum | cut -c1-12)"
final="$cache/qt-$qt_version-$key"

# Sets child_cpu to the CPU seconds (user and system) that this shell's finished child processes
# took so far. `times` runs in this shell itself: in a subshell it would count the subshell's.
child_cpu_seconds() {
  times >"$cache/times"
  child_cpu=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
                             printf "%d\n", t }' "$cache/times")
  rm -f "$cache/times"
}

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9 # one build per machine at a time; a second run waits and then reuses it

if [ ! -f "$final/.complete" ]; then
  echo "Building Qt $qt_version for Windows into $final (about 2,400 CPU seconds: 20 minutes on 2 idle cores)"
  # Left over from an interrupted build: never taken for a good one, removed here.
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
  apt_private=(-o APT::Sandbox::User=root -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
    -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache")
  apt-get "${apt_private[@]}" update -qq
  (cd "$work" && apt-get "${apt_private[@]}" source -qq "qt6-base=$debian_version")
  src="$(find "$work" -maxdepth 1 -type d -name 'qt6-base-*' | head -n 1)"

  started=$SECONDS
  child_cpu_seconds
  cpu_started=$child_cpu
  mkdir -p "$work/build"
  (cd "$work/build" && nice -n 10 "$src/configure" -prefix "$final" "${options[@]}" -- \
    -G Ninja -DCMAKE_TOOLCHAIN_FILE="$gcc_toolchain" \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake)
  nice -n 10 cmake --build "$work/build" --parallel "$jobs"
  # Installed under a staging root, then moved in whole: the Qt keeps its final paths.
  DESTDIR="$work/stage" cmake --install "$work/build" >/dev/null
  seconds=$((SECONDS - started))
  child_cpu_seconds
  cpu_seconds=$((child_cpu - cpu_started))
  echo "Qt $qt_version for Windows ($debian_version), options: ${options[*]}" \
    >"$work/stage$final/kestrova-build.txt"
  echo "built in ${seconds}s (${cpu_seconds} CPU seconds) with $jobs jobs" \
    >>"$work/stage$final/kestrova-build.txt"
  touch "$work/stage$final/.complete"
  rm -rf "$final"
  mv "$work/stage$final" "$final"
  rm -rf "$work"
  echo "Qt for Windows built in ${seconds}s, ${cpu_seconds} CPU seconds ($(du -sh "$final" | cut -f1))"
else
  echo "Qt for Windows: reusing $final"
fi
ln -sfn "$(basename "$final")" "$cache/qt.new"
mv -T "$cache/qt.new" "$cache/qt"
