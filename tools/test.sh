#!/usr/bin/env bash
# Runs every test: sets up the machine, builds the native and the Windows
# builds, then runs both test suites with CTest (Windows tests under Wine, on
# a virtual X server when no display is set).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
jobs=$(nproc)

cmake -S . -B build/native -G Ninja -DBRACKWATER_SANITIZE=ON >/dev/null
cmake --build build/native -j "$jobs"
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build/windows -j "$jobs"

source tools/display.sh
start_display
trap stop_display EXIT

status=0
ctest --test-dir build/native --output-on-failure -j "$jobs" || status=1
ctest --test-dir build/windows --output-on-failure || status=1
exit $status
