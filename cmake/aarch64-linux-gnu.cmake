# Cross build of the arm64 Linux programs (64-bit Raspberry Pi OS, Debian 12 arm64) on an amd64
# Debian 12:
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
# The compilers come from crossbuild-essential-arm64; Qt, libudev and GoogleTest are Debian's own
# arm64 packages installed beside the amd64 ones (multiarch, tools/install-deps-arm64.sh): their
# headers and libraries live under /usr with aarch64-linux-gnu in the path, so there is no
# separate root. Debian's amd64 moc, rcc, uic and lrelease (the same Qt release) are the host
# tools. ctest runs the arm64 test programs under qemu-user through tools/qemu-run.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KESTROVA_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KESTROVA_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTROVA_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTROVA_TRIPLE})
# Only the arm64 packages' configuration files (lib/aarch64-linux-gnu/cmake) and pkg-config
# files; programs (moc, the compilers) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(PKG_CONFIG_EXECUTABLE ${KESTROVA_TRIPLE}-pkg-config CACHE FILEPATH "pkg-config for arm64")

set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tools/qemu-run.sh")
