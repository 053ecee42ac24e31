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
#      with --spike, so its script lag_spike makes it hitch every 3 s);
#   8. a routine recording, by inline jumps at the interpreter's handlers
#      (the choice reads "Routines"; the log's "[ScriptRoutineTracer] Routine
#      recording will use inline jumps" says so): the Record View switched on,
#      Start Recording, three seconds, Stop Recording, a header unfolded, a
#      screenshot of it (out/record-view.png), Save Recording and the saved
#      JSON's path;
#   9. the game quit, and the plug-in's log (out/run/brackwaterlog.txt)
#      printed;
#  10. the screenshots copied into the user guide's folder, docs/user-guide/
#      (out/screenshot.png as components.png), to be committed with the guide.
#
#   tools/run.sh [GAME OPTIONS...]     for example --game-version=83
#
# The game's options are in testplatform/README.md. BRACKWATER_BUILD_DIR
# builds and runs another build directory than build/windows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash tools/setup.sh
build="${BRACKWATER_BUILD_DIR:-build/windows}"
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" >/dev/null
else
    cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
game="$root/$build/game/BrackwaterGame.exe"
export WINEPREFIX="$root/$build/wineprefix"

out="$root/out"
work="$out/run"
rm -rf "$work"
mkdir -p "$work"
screenshot="$out/screenshot.png"
rm -f "$screenshot" "$out/script-view.png" "$out/paused.png" "$out/options.png" "$out/frame-view.png" \
  "$out/record-view.png"

# A display of our own goes with this script; so do Wine's processes on it,
# which must end before it does.
source tools/display.sh
own_display=""
if [ -z "${DISPLAY:-}" ]; then
    start_display
    own_display=1
    export BRACKWATER_WINE_LINGER=0
fi
echo "run: the game is on display $DISPLAY"

game_pid=""
cleanup()
{
    if [ -n "$game_pid" ] && kill -0 "$game_pid" 2>/dev/null; then
        kill "$game_pid" 2>/dev/null || true
        wait "$game_pid" 2>/dev/null || true
    fi
    if [ -n "$own_display" ]; then
        wineserver -w 2>/dev/null || true
        stop_display
    fi
}
trap cleanup EXIT

# The game talks on its standard input and output (its command channel); its
# standard error goes to a file of its own.
coproc GAME {
    cd "$work" && BRACKWATER_WINE_DIRECT=1 exec "$root/tools/wine-run.sh" "$game" --spike "$@" 2>"$work/game-stderr.txt"
}
game_pid=$GAME_PID
exec {to_game}>&"${GAME[1]}" {from_game}<&"${GAME[0]}"

# Sends one command and reads up to its answer; "[game]" lines on the way are
# shown. Fails when the answer is an error or the game has gone.
send()
{
    echo "$1" >&"$to_game"
    local line
    while IFS= read -r line <&"$from_game"; do
        line=${line%$'\r'}
        case $line in
            ok) return 0 ;;
            error*) echo "run: '$1': $line" >&2; return 1 ;;
            "[game]"*) echo "$line" ;;
        esac
    done
    echo "run: the game ended unexpectedly; its messages:" >&2
    cat "$work/game-stderr.txt" >&2
    return 1
}

log="$work/brackwaterlog.txt"
logged() { [ -f "$log" ] && grep -qF "$1" "$log"; }

# The plug-in starts at the first tick and sets Dear ImGui up at the first
# frame after that; Ctrl+O does nothing before. Up to about ten seconds.
send "ticks 1"
for _ in $(seq 600); do
    logged "Dear ImGui initialized!" && break
    send "frames 1"
done
logged "Dear ImGui initialized!" || echo "run: Dear ImGui was not initialized; the overlay will not open" >&2

echo "run: the game's scripts run for four seconds, with one hitch"
send "ticks 240"

# Ctrl+O, as a keyboard types it.
for command in "key down 17" "key down 79" "char 15" "key up 79" "key up 17"; do
    send "$command"
done
# A few frames, so the overlay's frame has reached the screen.
send "frames 5"

window=$(xdotool search --name '^Brackwater Test Game$' | head -n 1)
# shoot FILE WHAT: a screenshot of the game window, and where it is.
shoot()
{
    if [ -n "$window" ] && import -window "$window" "$1"; then
        echo "run: screenshot of $2: $1"
    else
        echo "run: could not take the screenshot of $2" >&2
    fi
}
shoot "$screenshot" "the game window with the overlay"

# The tour. The points are where Dear ImGui puts the widgets with its default
# style and font: the "Brackwater" window first at (60, 60), 500 x 700, its
# rows 17 pixels apart from y 113 (busy_worker is the fourth), its three lines
# of buttons at y 697, 720 and 743; the Components window at (512, 100), its
# "Options" button's visible right end at (575, 182).
send "resize 1280 800"
send "click 150 164"   # the busy_worker row
send "click 160 720"   # Show Execution Times: Off
send "click 145 743"   # Show Stack Sizes: Off
send "ticks 200"       # past the next refresh of the shown times
send "frames 5"
shoot "$out/script-view.png" "the script list with execution times and stack sizes"
send "click 96 697"    # Pause
send "frames 5"
shoot "$out/paused.png" "busy_worker paused (its row yellow)"
send "click 575 182"   # Options
send "frames 5"
shoot "$out/options.png" "the Options window"

# The Components window sits at (512, 100); its buttons are 23 pixels apart,
# the first centred 36 pixels below its top, and their right ends (x 580)
# stay clear of the Brackwater window: Brackwater off, Frame View on.
# The Frame View opens at (10, 10); its first worst frame is the row at 229.
send "click 580 136"
send "click 580 205"
send "click 60 229"
send "frames 5"
shoot "$out/frame-view.png" "the Frame View with the worst frame selected"

# A routine recording ("Routines" is the first choice), clicked where Dear
# ImGui puts the controls: the Record View button of the Components window
# (its right half: the script list covers the left), and the Record View window's
# Start/Stop button, its save button and its second row's header (at 60, 60).
echo "run: recording routines for three seconds"
send "click 580 205"   # Frame View off
send "click 575 182"   # Options off
send "click 585 159"
send "click 124 96"
send "ticks 180"
send "click 124 96"
send "click 230 184"
send "frames 5"
shoot "$out/record-view.png" "the Record View with one header unfolded"
send "click 413 96"
send "frames 5"
# The files are written on a worker thread: wait for its log line (5 s at most).
saved=""
for _ in $(seq 50); do
    saved=$(grep -o 'brackwater-recording-[0-9-]*\.json' "$log" | tail -n 1 || true)
    [ -n "$saved" ] && break
    sleep 0.1
done
if [ -n "$saved" ]; then
    echo "run: the recording saved as $work/$saved (open it in a Chrome or Perfetto trace viewer)"
else
    echo "run: the recording was not saved" >&2
fi

send "quit"
# Its last line says how many ticks ran and what the host held.
while IFS= read -r -t 30 line <&"$from_game"; do
    line=${line%$'\r'}
    case $line in "[game]"*) echo "$line" ;; esac
    case $line in "[game] stopped after"*) break ;; esac
done
status=0
wait "$game_pid" || status=$?
game_pid=""
[ "$status" -eq 0 ] || echo "run: the game exited with $status" >&2

echo "----- $log"
if [ -f "$log" ]; then cat "$log"; else echo "(no log)"; fi

guide="$root/docs/user-guide"
for shot in screenshot:components script-view paused options frame-view record-view; do
    from="$out/${shot%%:*}.png"
    to="$guide/${shot#*:}.png"
    if [ -f "$from" ]; then cp "$from" "$to"; else echo "run: no $from for the guide" >&2; fi
done
echo "run: the screenshots are in $guide (commit them with the guide)"
