#!/usr/bin/env bash
# End-to-end tests of Brackwater.asi under Wine: the simulated game
# (BrackwaterGame.exe) loads the script-host stand-in, which loads the plug-in
# from the same directory; the plug-in registers its script main, which runs
# its start-up on the script fiber and then yields once per game tick.
#
# These cases run the game with every byte pattern of its code left out
# (--omit), so that no search of the plug-in finds anything: they check the
# plug-in's frame (log, fibers, restart, unload) apart from the game's code.
# The start-up against the game's code is checked by game_test.py.
#
#   e2e.sh CASE RUNNER GAME.exe WORKDIR
#
# CASE is one of the functions case_* below; RUNNER runs a Windows program
# (tools/wine-run.sh); WORKDIR is made afresh and is the game's working
# directory, where the plug-in writes "brackwaterlog.txt".
set -euo pipefail
case_name=$1
runner=$2
game=$3
work=$4

fail()
{
    echo "FAIL: $*" >&2
    exit 1
}

fresh_workdir()
{
    if [ -e "$work" ]; then
        chmod -R u+w "$work"
        rm -rf "$work"
    fi
    mkdir -p "$work"
}

# The host's own lines (stdout and stderr) of the last run.
output=""

# Every pattern the game's code can leave out.
no_patterns=--omit=wndproc,update,userpause,threads,threadcount,stacks,stackcount,hwnd,runinstr,enter,leave

# Runs the game in the working directory, without its patterns; it must exit
# with 0.
run_game()
{
    local status=0
    output=$(cd "$work" && "$runner" "$game" "$no_patterns" "$@" 2>&1 </dev/null) || status=$?
    printf '%s\n' "$output"
    [ "$status" -eq 0 ] || fail "the game exited with $status"
}

expect_output()
{
    grep -qF -- "$1" <<<"$output" || fail "the game did not report: $1"
}

reject_output()
{
    if grep -qF -- "$1" <<<"$output"; then fail "the game reported: $1"; fi
}

# The log of one start-up in a game without its patterns: every search fails,
# so each step leaves only the scanner's line, and the swap-chain patch,
# without the game window (whose pattern is missing too), gives up before the
# completion test. The stack-count pattern is chosen by version > 70, the
# thread-update pattern by version > 82.
startup_log()
{
    local version=$1
    local stack_count='66 89 3D ? ? ? ? 85 DB 7E 36 49 8B FD'
    ((version > 70)) || stack_count='66 89 35 ? ? ? ? 85 FF'
    local update='48 89 5C 24 08 48 89 74 24 10 57 48 83 EC 20 80 B9 4E 01 00 00 00 8B FA'
    ((version > 82)) || update='48 89 5C 24 08 48 89 74 24 10 57 48 83 EC 20 80 B9 46 01 00 00 00'
    local patterns=(
        'E8 ? ? ? ? F3 0F 10 44 24 4C 66 41 C7 46 18 01 00'                   # user-pause flag
        '48 8B 05 ? ? ? ? 8B CB 48 8B 0C C8 83 79 10 02'                      # thread array
        '66 3B 2D ? ? ? ? 8B F5 8B FD 73 46'                                  # thread count
        '48 8B 1D ? ? ? ? 48 C7 C1 FF FF FF FF 4B 8D 3C 40 66 45 03 C7'       # stack array
        "$stack_count"                                                        # stack count
        'E8 ? ? ? ? 48 85 FF 48 89 1D'                                        # interpreter call
        'E8 ? ? ? ? 45 8D 46 2F'                                              # game window
        '48 83 EC 28 33 D2 B1 01 E8 ? ? ? ? 83 F8 01 0F 97 C0 48 83 C4 28 C3' # window procedure
        "$update"                                                             # thread update
    )
    local pattern
    for pattern in "${patterns[@]}"; do
        printf '[Memory] Couldn'\''t find pattern "%s"\r\n' "$pattern"
    done
    printf '[Main] Swap Chain was invalid, aborting!\r\n'
}

# Compares brackwaterlog.txt byte for byte with what arrives on stdin (line
# ends included), and shows both when they differ.
expect_log()
{
    local expected="$work.expected"
    cat >"$expected"
    [ -f "$work/brackwaterlog.txt" ] || fail "no brackwaterlog.txt in $work"
    if ! cmp -s "$expected" "$work/brackwaterlog.txt"; then
        echo "--- expected (cat -A):"
        cat -A "$expected"
        echo "--- brackwaterlog.txt (cat -A):"
        cat -A "$work/brackwaterlog.txt"
        fail "brackwaterlog.txt differs"
    fi
}

# 300 ticks, each of which switched to the script once: the main loop yielded
# every tick and never returned.
expect_ran_300_ticks()
{
    expect_output "stopped after 300 ticks: 1 plug-in(s), 1 script(s) registered, 0 finished, 300 script resumes"
}

case_startup()
{
    local version=$1
    run_game --ticks=300 --game-version="$version"
    expect_ran_300_ticks
    startup_log "$version" | expect_log
}

# The start-up was not complete, so a restart runs all of it again.
case_restart()
{
    local version=$1
    run_game --ticks=300 --game-version="$version" --restart-at=150
    expect_output "tick 150: scripts restarted"
    expect_ran_300_ticks
    { startup_log "$version"; startup_log "$version"; } | expect_log
}

# FreeLibrary runs the plug-in's process detach, whose shutdown must not
# crash and which unregisters the script; the host keeps ticking after it.
case_unload()
{
    local version=$1
    run_game --ticks=300 --game-version="$version" --unload-at=150
    expect_output "tick 150: unloaded 1 plug-in(s)"
    expect_output "after the unload: 0 plug-in(s), 0 script(s) registered"
    reject_output "did not unregister its script"
    expect_output "stopped after 300 ticks: 0 plug-in(s), 0 script(s) registered, 0 finished, 149 script resumes"
    startup_log "$version" | expect_log
}

# The log cannot be opened: the plug-in runs as usual and writes nothing.
# The working directory is made read-only, which stops a normal user; root
# (and Wine run as root) writes there all the same, so a directory named
# brackwaterlog.txt also stands where the file would be, which no one can open
# as a file.
case_unwritable()
{
    local version=$1
    mkdir "$work/brackwaterlog.txt"
    chmod a-w "$work" "$work/brackwaterlog.txt"
    trap 'chmod u+w "$work" "$work/brackwaterlog.txt"' EXIT
    run_game --ticks=300 --game-version="$version"
    expect_ran_300_ticks
    [ -z "$(ls -A "$work/brackwaterlog.txt")" ] || fail "something was written into $work/brackwaterlog.txt"
    [ "$(ls -A "$work")" = "brackwaterlog.txt" ] || fail "something was written into $work: $(ls -A "$work")"
}

fresh_workdir
case "$case_name" in
    startup-version70) case_startup 70 ;;
    startup-version83) case_startup 83 ;;
    restart-version71) case_restart 71 ;;
    unload-version83) case_unload 83 ;;
    unwritable-version83) case_unwritable 83 ;;
    *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
