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
#   6. a routine recording: the Record View switched on, Start Recording,
#      three seconds, Stop Recording, a header unfolded, a screenshot of it
#      (out/record-view.png), Save Recording and the saved JSON's path;
#   7. the game quit, and the plug-in's log (out/run/brackwaterlog.txt)
#      printed.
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
rm -f "$screenshot"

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
    cd "$work" && BRACKWATER_WINE_DIRECT=1 exec "$root/tools/wine-run.sh" "$game" "$@" 2>"$work/game-stderr.txt"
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

echo "run: the game's scripts run for three seconds"
send "ticks 180"

# Ctrl+O, as a keyboard types it.
for command in "key down 17" "key down 79" "char 15" "key up 79" "key up 17"; do
    send "$command"
done
# A few frames, so the overlay's frame has reached the screen.
send "frames 5"

window=$(xdotool search --name '^Brackwater Test Game$' | head -n 1)
if [ -n "$window" ] && import -window "$window" "$screenshot"; then
    echo "run: screenshot of the game window with the overlay: $screenshot"
else
    echo "run: could not take the screenshot" >&2
fi

# A routine recording ("Routines" is the first choice), clicked where Dear
# ImGui puts the controls: the Record View button of the Components window
# (its right half: the script list covers the left), and the Record View window's
# Start/Stop button, its save button and its second row's header (at 60, 60).
echo "run: recording routines for three seconds"
send "click 585 159"
send "click 124 96"
send "ticks 180"
send "click 124 96"
send "click 230 184"
send "frames 5"
record_shot="$out/record-view.png"
if [ -n "$window" ] && import -window "$window" "$record_shot"; then
    echo "run: screenshot of the Record View with one header unfolded: $record_shot"
else
    echo "run: could not take the Record View's screenshot" >&2
fi
send "click 413 96"
send "frames 5"
saved=$(grep -o 'brackwater-recording-[0-9-]*\.json' "$log" | tail -n 1 || true)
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
