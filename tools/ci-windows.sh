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
