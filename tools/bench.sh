#!/usr/bin/env bash
# Runs the benchmarks (they are not tests): builds the native and the Windows
# builds, then runs each benchmark program, the Windows ones under Wine.
# The build directories default to build/native and build/windows;
# BRACKWATER_NATIVE_BUILD and BRACKWATER_WINDOWS_BUILD choose others.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
native=${BRACKWATER_NATIVE_BUILD:-build/native}
windows=${BRACKWATER_WINDOWS_BUILD:-build/windows}
jobs=$(nproc)

cmake -S . -B "$native" -G Ninja >/dev/null
cmake --build "$native" -j "$jobs"
cmake -S . -B "$windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build "$windows" -j "$jobs"

# Hook engine: a call through a trampoline (native); a call through an enabled
# hook, EnableHook and Uninitialize with 0, 8 and 64 other threads (Wine).
"$native/bench/hook/hook_bench"
tools/wine-run.sh "$windows/bench/hook/hook_bench.exe"
