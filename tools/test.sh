#!/usr/bin/env bash
# Runs every test: sets up the machine, builds the native and the Windows
# builds, then runs both test suites with CTest (Windows tests under Wine, in
# test lanes: below).
#
#   tools/test.sh [--soak]
#
# --soak runs the long soaks at full length (BRACKWATER_SOAK=1: the plug-in
# unloaded 300 times in the middle of an update, in place of 20, and 36 times
# with spike capture on, in place of 6); the everyday run keeps them short.
#
# The Windows tests run side by side, as many at once as the machine has
# cores: each in a test lane (tools/lane.sh), a virtual X server and a Wine
# prefix of its own, so that screenshots and X input of one never meet
# another's. One of them, game_packaged, makes the release package
# (tools/package.sh: a release build in build/release) and runs its
# Brackwater.asi in the game; it starts first, so that the release build
# overlaps the other tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
for argument in "$@"; do
    case $argument in
        --soak) export BRACKWATER_SOAK=1 ;;
        *) echo "usage: tools/test.sh [--soak]" >&2; exit 2 ;;
    esac
done
bash tools/setup.sh
jobs=$(nproc)

# Each phase's end: the wall-clock time so far, and the processor time that
# the finished commands used so far (bash's `times`, children's user and
# system time), which a loaded machine does not stretch.
started=$(date +%s)
phase()
{
    # `times` in a pipeline would run in a subshell, which has no children of
    # its own: it writes to a file from this shell.
    local cpu file
    file=$(mktemp)
    times >"$file"
    cpu=$(awk 'NR == 2 { n = split($1 " " $2, t, " "); s = 0
        for (i = 1; i <= n; i++) { split(t[i], p, "m"); s += p[1] * 60 + p[2] } printf "%d", s }' "$file")
    rm -f "$file"
    echo "test.sh: $1 after $(( $(date +%s) - started )) s (processor time so far: $cpu s)"
}

source tools/places.sh
native=$(native_build_dir)
windows=$(windows_build_dir)
cmake -S . -B "$native" -G Ninja -DBRACKWATER_SANITIZE=ON >/dev/null
cmake --build "$native" -j "$jobs"
phase "native build"
cmake -S . -B "$windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build "$windows" -j "$jobs"
phase "Windows build"
source tools/display.sh
start_lane_displays "$jobs"
trap stop_display EXIT

status=0
ctest --test-dir "$native" --output-on-failure -j "$jobs" || status=1
phase "native tests"
ctest --test-dir "$windows" --output-on-failure -j "$jobs" || status=1
phase "Windows tests"
exit $status
