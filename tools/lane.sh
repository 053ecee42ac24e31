#!/usr/bin/env bash
# Test lanes: independent Wine tests run side by side, each with a display
# and a Wine prefix of its own.
#
# tools/test.sh starts one virtual X server per lane and names them in
# BRACKWATER_LANES (":91 :92": lane 0 on :91, lane 1 on :92). Lane N's Wine
# prefix is tools/places.sh's (BUILD/wineprefix-laneN). A test takes a free lane for as long as it
# runs (a lock, BUILD/laneN.lock, held by the lane's holder only:
# Wine's lingering processes never inherit it) and finds its lane in
# BRACKWATER_LANE, its display in DISPLAY.
#
# - Run as `lane.sh BUILD COMMAND...` (the game cases): takes a lane, runs the
#   command in it, gives the lane back. Without BRACKWATER_LANES there is one
#   lane, the caller's display (or a virtual one of each case's own) and
#   BUILD/wineprefix, taken by one test at a time: screenshots and X input
#   need the screen to themselves.
# - Sourced (tools/wine-run.sh): lane_take BUILD takes a lane when
#   BRACKWATER_LANES is set and the caller is in none yet; lane_give gives it
#   back.

# The lock of the lane taken here is held on descriptor 8, which every
# process started in the lane must be given closed (`8>&-`): a Wine server
# that lingers after the test would otherwise keep the lane.
_brackwater_lane_held=""

# Takes a lane (waiting for one to be free) and exports BRACKWATER_LANE and
# DISPLAY. Does nothing inside a lane, or without lanes.
lane_take()
{
    local build=$1
    [ -z "${BRACKWATER_LANE:-}" ] || return 0
    [ -n "${BRACKWATER_LANES:-}" ] || return 0
    local displays=($BRACKWATER_LANES) n
    while true; do
        for n in "${!displays[@]}"; do
            exec 8>"$build/lane$n.lock"
            if flock -n 8; then
                _brackwater_lane_held=1
                export BRACKWATER_LANE=$n DISPLAY=${displays[$n]}
                return 0
            fi
            exec 8>&-
        done
        sleep 0.2
    done
}

# The single lane of a run without lanes: one holder at a time.
lane_take_default()
{
    exec 8>"$1/lane.lock"
    flock 8
    _brackwater_lane_held=1
}

lane_give()
{
    if [ -n "$_brackwater_lane_held" ]; then
        exec 8>&-
        _brackwater_lane_held=""
    fi
}

# Waits for the background job CHILD to end, passing TERM, INT and HUP on
# to it, and returns its exit status. `wait` returns early when a trapped
# signal arrives: it waits again until the job has really ended.
wait_passing_signals()
{
    local child=$1 signal status
    for signal in TERM INT HUP; do
        trap 'kill -'$signal' '$child' 2>/dev/null' $signal
    done
    wait "$child"
    status=$?
    while kill -0 "$child" 2>/dev/null; do
        wait "$child"
        status=$?
    done
    return $status
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -uo pipefail
    if [ $# -lt 2 ]; then
        echo "usage: lane.sh BUILD COMMAND..." >&2
        exit 2
    fi
    build=$1
    shift
    if [ -n "${BRACKWATER_LANES:-}" ]; then
        lane_take "$build"
    elif [ -z "${BRACKWATER_LANE:-}" ]; then
        lane_take_default "$build"
    fi
    # The command runs without the lock's descriptor; the lane is given back
    # when it ends, whatever it left running.
    # (A background job's stdin would be /dev/null: the caller's is handed over.)
    exec 3<&0
    "$@" <&3 3<&- 8>&- &
    child=$!
    exec 3<&-
    wait_passing_signals "$child"
    status=$?
    lane_give
    exit $status
fi
