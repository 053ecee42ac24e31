#!/usr/bin/env bash
# Runs Brackwater.asi inside the simulated game under Wine and shows what it
# did. In order:
#   1. set-up (tools/setup.sh: Debian packages, Dear ImGui's sources);
#   2. the Windows build in build/windows, with every core;
#   3. the game with the plug-in, headless on a virtual X server (Xvfb), or on
#      the caller's own display when DISPLAY is set;
#   4. a few seconds of the game's scripts running under the plug-in's hooks;
#   5. the overlay opened with Ctrl+O, and a screenshot of the game window
#      with it: out/screenshot.png;
#   6. a tour of the windows, each with a screenshot, on a window made large
#      enough for the whole "Brackwater" window: the script list with
#      execution times and stack sizes (out/script-view.png), busy_worker
#      paused (out/paused.png), the Options window (out/options.png);
#   7. the Frame View switched on in the Components window, the worst frame
#      selected, and a screenshot of it: out/frame-view.png (the game runs
#      with --spike, so its script lag_spike makes it hitch every 3 s, inside
#      one call of its routine); then a names file for lag_spike
#      (brackwater-names/lag_spike.txt), "Capture spikes" switched on, the
#      worst frames reset, four seconds, the worst frame that opens the
#      Frame Timeline selected, the pointer on lag_spike's routine call in
#      it, and a screenshot: out/frame-timeline.png;
#   8. a routine recording, by inline jumps at the interpreter's handlers
#      (the choice reads "Routines"; the log's "[ScriptRoutineTracer] Routine
#      recording will use inline jumps" says so): the Record View switched on,
#      Start Recording, names files for two scripts written into the game's
#      folder (brackwater-names/recursion.txt, nested_calls.txt), three
#      seconds, Stop Recording, the script recursion's header unfolded, its
#      routine named, a screenshot of it (out/record-view.png), the call
#      tree with nested_calls unfolded too (out/call-tree.png), the Flame
#      Graph window beside it, drawing nested_calls
#      (out/flame-graph.png), Save Recording, the names checked in the saved
#      JSON, and its path;
#   9. the game quit, and the plug-in's log (out/run/brackwaterlog.txt)
#      printed;
#  10. the screenshots copied into the user guide's folder, docs/user-guide/
#      (out/screenshot.png as components.png), to be committed with the guide.
#
#   tools/run.sh [GAME OPTIONS...]     for example --game-version=83
#
# Steps 3 to 9 are tools/tour.py, a run of the end-to-end harness
# (tests/e2e/harness.py) that finds every button, row and header by its text
# and colour as the game cases do; when it cannot find one, it says which and
# where it looked, and this script fails without touching the guide's
# screenshots.
#
# The game's options are in testplatform/README.md. BRACKWATER_WINDOWS_BUILD
# builds and runs another build directory than build/windows
# (tools/places.sh). The screenshots are tools/tour.py's SCREENSHOTS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash tools/setup.sh
source tools/places.sh
build=$(windows_build_dir)
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" >/dev/null
else
    cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
game="$root/$build/game/BrackwaterGame.exe"

out="$root/out"
mapfile -t shots < <(python3 tools/tour.py --screenshots)
for shot in "${shots[@]}"; do
    rm -f "$out/${shot% *}"
done
mkdir -p "$out"
python3 tools/tour.py tools/wine-run.sh "$game" "$out" "$@"

guide="$root/docs/user-guide"
for shot in "${shots[@]}"; do
    cp "$out/${shot% *}" "$guide/${shot#* }"
done
echo "run: the screenshots are in $guide (commit them with the guide)"
