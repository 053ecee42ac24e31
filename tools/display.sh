# Sourced by the scripts: start_display starts a virtual X server (Xvfb) when
# no DISPLAY is set and exports DISPLAY; stop_display stops what it started.
_brackwater_xvfb_pid=""
_brackwater_owns_lock()
{
    [ "$(tr -d ' \n' <"/tmp/.X$1-lock" 2>/dev/null)" = "$_brackwater_xvfb_pid" ]
}
start_display()
{
    if [ -n "${DISPLAY:-}" ]; then return 0; fi
    local n
    for n in $(seq 90 120); do
        [ -e "/tmp/.X${n}-lock" ] && continue
        Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
        _brackwater_xvfb_pid=$!
        # Two callers may pick the same number at once; the display is ours
        # only when the lock file that Xvfb writes names our server.
        for _ in $(seq 50); do
            [ -e "/tmp/.X11-unix/X$n" ] && _brackwater_owns_lock "$n" && break
            kill -0 "$_brackwater_xvfb_pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$_brackwater_xvfb_pid" 2>/dev/null && _brackwater_owns_lock "$n"; then
            export DISPLAY=":$n"
            return 0
        fi
        stop_display
    done
    echo "display: could not start Xvfb" >&2
    return 1
}
stop_display()
{
    if [ -n "$_brackwater_xvfb_pid" ]; then
        kill "$_brackwater_xvfb_pid" 2>/dev/null || true
        wait "$_brackwater_xvfb_pid" 2>/dev/null || true
        _brackwater_xvfb_pid=""
    fi
}
