# The virtual X servers (Xvfb, 1280x800) of the test runs, started here only.
# Sourced by the scripts: start_display starts one when no DISPLAY is set and
# exports DISPLAY; start_lane_displays N starts N of them for the test lanes
# (tools/lane.sh) and exports their names in BRACKWATER_LANES; stop_display
# stops every server started here. Run as `display.sh serve` (by
# tests/e2e/harness.py), it starts one, prints its name, and stops it when its
# standard input ends.
_brackwater_xvfb_pids=()
_brackwater_owns_lock()
{
    [ "$(tr -d ' \n' <"/tmp/.X$1-lock" 2>/dev/null)" = "$2" ]
}
# Starts one server on a free display number and sets _brackwater_display.
_brackwater_start_xvfb()
{
    local n pid
    for n in $(seq 90 140); do
        [ -e "/tmp/.X${n}-lock" ] && continue
        Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
        pid=$!
        # Two callers may pick the same number at once; the display is ours
        # only when the lock file that Xvfb writes names our server.
        for _ in $(seq 50); do
            [ -e "/tmp/.X11-unix/X$n" ] && _brackwater_owns_lock "$n" "$pid" && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null && _brackwater_owns_lock "$n" "$pid"; then
            _brackwater_xvfb_pids+=("$pid")
            _brackwater_display=":$n"
            return 0
        fi
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    echo "display: could not start Xvfb" >&2
    return 1
}
start_display()
{
    if [ -n "${DISPLAY:-}" ]; then return 0; fi
    _brackwater_start_xvfb || return 1
    export DISPLAY=$_brackwater_display
}
start_lane_displays()
{
    local lanes=()
    for _ in $(seq "$1"); do
        _brackwater_start_xvfb || return 1
        lanes+=("$_brackwater_display")
    done
    export BRACKWATER_LANES="${lanes[*]}"
}
stop_display()
{
    local pid
    for pid in "${_brackwater_xvfb_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    _brackwater_xvfb_pids=()
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    if [ "$*" != serve ]; then
        echo "usage: display.sh serve" >&2
        exit 2
    fi
    unset DISPLAY
    start_display || exit 1
    echo "$DISPLAY"
    cat >/dev/null
    stop_display
fi
