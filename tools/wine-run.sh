#!/usr/bin/env bash
# Runs a Windows program of a build under Wine. CTest uses it as the
# cross-compiling emulator, so it is called as `wine-run.sh PROGRAM.exe ARGS...`.
#
# - The Wine prefix and the build dir are tools/places.sh's: <build
#   dir>/wineprefix, the build dir holding the program. It is made once, under
#   a lock so that tests started together do not race, and reused; a prefix
#   whose making was cut short is made again.
# - With test lanes (tools/lane.sh: BRACKWATER_LANES, set by tools/test.sh)
#   the program runs in a lane: the caller's, or a free one taken for the
#   run; the lane's display, and its prefix <build dir>/wineprefix-laneN.
# - Wine's debug channels are off (WINEDEBUG=-all) unless WINEDEBUG is set.
# - A crash prints winedbg's backtrace to stderr (no crash dialog, which would
#   wait for a click on the display forever) and fails the run.
# - Without DISPLAY, a virtual X server (tools/display.sh) is started for this
#   run and stopped after it, once Wine's processes on it have ended.
# - The program's exit code is this script's exit code. TERM, INT (the
#   console's Ctrl+C) and HUP are passed on to the program.
# - Unless stdout is a terminal, the program's output is shown when it ends
#   (see run_program for why). With BRACKWATER_WINE_DIRECT=1 it goes straight
#   to the caller instead, for a caller that talks with the program while it
#   runs (the game's command channel); that caller must not hand over output
#   that others wait on, since Wine's service processes may inherit it.
# - With a display of the caller's, wineserver stays up for
#   BRACKWATER_WINE_LINGER seconds (default 15) after the last program ends,
#   together with Wine's service processes, so that the next program starts in
#   about half a second instead of five. Then they all exit by themselves.
set -uo pipefail
tools=$(cd "$(dirname "$0")" && pwd)

if [ $# -lt 1 ]; then
    echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2
    exit 2
fi
program=$1
shift

source "$tools/places.sh"
build=$(build_dir_of "$program") || exit 2

source "$tools/lane.sh"
lane_take "$build"
export WINEPREFIX
WINEPREFIX=$(wine_prefix_of_build "$build")
export WINEDEBUG="${WINEDEBUG:--all}"
linger="${BRACKWATER_WINE_LINGER:-15}"

own_display=""
out=""
err=""

finish()
{
    rm -f "$out" "$err"
    if [ -n "$own_display" ]; then
        # Wine's desktop and services hold the display until the server goes.
        wineserver -w
        stop_display
    fi
}
trap finish EXIT

make_prefix()
{
    local ready="$WINEPREFIX/.brackwater-ready"
    [ -f "$ready" ] && return 0
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$ready" ]; then
        echo "wine-run.sh: making the Wine prefix $WINEPREFIX" >&2
        rm -rf "$WINEPREFIX"
        # mscoree and mshtml off: their installers would ask to download Mono
        # and Gecko, which no test needs.
        if ! WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >/dev/null 2>&1; then
            echo "wine-run.sh: wineboot failed for $WINEPREFIX" >&2
            exit 1
        fi
        wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
            </dev/null >/dev/null 2>&1
        # The registry lives in wineserver's memory until the server exits and
        # saves it; wait for that, so that no later run finds the prefix
        # without the setting.
        wineserver -w
        touch "$ready"
    fi
    flock -u 9
    exec 9>&-
}

# A server started here has its output away from the caller's: CTest waits
# for every holder of a test's output to let go of it. When a server is
# already running this does nothing.
start_lingering_wineserver()
{
    [ -n "$own_display" ] || wineserver -p"$linger" </dev/null >/dev/null 2>&1 8>&-
    return 0
}

# Wine starts its desktop and service processes from the first program that
# needs them, and they inherit that program's output. Were it CTest's pipe,
# CTest would wait for them to exit, seconds after the program ended. So
# unless stdout is a terminal, the program writes into a file that is copied
# out when it ends; stdout and stderr stay one stream when they were one.
run_program()
{
    if [ ! -t 1 ] && [ "${BRACKWATER_WINE_DIRECT:-0}" != 1 ]; then
        out=$(mktemp "${TMPDIR:-/tmp}/wine-run.out.XXXXXX")
        if [ ! /proc/self/fd/1 -ef /proc/self/fd/2 ]; then
            err=$(mktemp "${TMPDIR:-/tmp}/wine-run.err.XXXXXX")
        fi
    fi

    # In the background so that signals can be passed on. A background job's
    # stdin would be /dev/null, so the caller's is handed over.
    exec 3<&0
    if [ -z "$out" ]; then
        wine "$program" "$@" <&3 8>&- &
    elif [ -z "$err" ]; then
        wine "$program" "$@" <&3 >"$out" 2>&1 8>&- &
    else
        wine "$program" "$@" <&3 >"$out" 2>"$err" 8>&- &
    fi
    local child=$!
    exec 3<&-
    local status
    wait_passing_signals "$child"
    status=$?

    if [ -n "$out" ]; then
        cat "$out"
        [ -z "$err" ] || cat "$err" >&2
    fi
    return "$status"
}

if [ -z "${DISPLAY:-}" ]; then
    source "$tools/display.sh"
    start_display || exit 1
    own_display=1
fi
make_prefix
start_lingering_wineserver
run_program "$@"
exit $?
