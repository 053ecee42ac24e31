#!/usr/bin/env python3
"""End-to-end cases of Brackwater.asi in a game with every byte pattern of its
code left out (--omit), so that no search of the plug-in finds anything: the
plug-in's frame (log, fibers, restart, unload) apart from the game's code. The
game is given its ticks (--ticks=300) and runs to its own end; the start-up
against the game's code is checked by game_test.py.

    no_patterns_test.py CASE RUNNER GAME.exe WORKDIR

Run by harness.main. The log is compared with the model of a start-up that
finds nothing (harness.expected_log with every pattern omitted), line for line
with every line ending in CR LF, that is byte for byte.
"""
import os
import sys

from harness import check, expected_log, main

# Every pattern the game's code can leave out.
NO_PATTERNS = "--omit=wndproc,update,userpause,threads,threadcount,stacks,stackcount,hwnd,runinstr,enter,leave"
EVERY_PATTERN = ("userpause", "threads", "threadcount", "stacks", "stackcount", "runinstr", "hwnd", "wndproc",
                 "update")

# 300 ticks, each of which switched to the script once: the main loop yielded
# every tick and never returned.
RAN_300_TICKS = "stopped after 300 ticks: 1 plug-in(s), 1 script(s) registered, 0 finished, 300 script resumes"


def startup_log(version):
    """The log of one start-up that finds nothing: each step leaves only the
    scanner's line, and the swap-chain patch, without the game window, gives
    up before the completion test (no Dear ImGui lines)."""
    lines, imgui = expected_log(version, EVERY_PATTERN)
    check(not imgui, "the model of a start-up without patterns sets Dear ImGui up")
    return lines


def expect_output(game, text):
    check(any(text in m for m in game.messages), "the game did not report: %s\n%s" % (text, "\n".join(game.messages)))


def expect_log(game, lines):
    log = game.log()
    check(log == lines, "brackwaterlog.txt differs:\n--- expected\n%s\n--- brackwaterlog.txt\n%s"
          % ("\n".join(lines), "\n".join(log)))


def case_startup(game, version):
    """One start-up: the main loop yields every tick."""
    game.wait_for_exit()
    expect_output(game, RAN_300_TICKS)
    expect_log(game, startup_log(version))


def case_restart(game, version):
    """The start-up was not complete, so a restart runs all of it again."""
    game.wait_for_exit()
    expect_output(game, "tick 150: scripts restarted")
    expect_output(game, RAN_300_TICKS)
    expect_log(game, startup_log(version) * 2)


def case_unload(game, version):
    """FreeLibrary runs the plug-in's process detach, whose shutdown must not
    crash and which unregisters the script; the host keeps ticking after it."""
    game.wait_for_exit()
    expect_output(game, "tick 150: unloaded 1 plug-in(s)")
    expect_output(game, "after the unload: 0 plug-in(s), 0 script(s) registered")
    check("did not unregister its script" not in "\n".join(game.messages) + game.stderr_text(),
          "the host reported that the plug-in did not unregister its script")
    expect_output(game, "stopped after 300 ticks: 0 plug-in(s), 0 script(s) registered, 0 finished, 149 script resumes")
    expect_log(game, startup_log(version))


def unwritable(work):
    """The working directory made read-only, which stops a normal user; root
    (and Wine run as root) writes there all the same, so a directory named
    brackwaterlog.txt also stands where the file would be, which no one can
    open as a file. The game's standard error goes beside the directory."""
    os.mkdir(os.path.join(work, "brackwaterlog.txt"))
    os.chmod(os.path.join(work, "brackwaterlog.txt"), 0o555)
    os.chmod(work, 0o555)
    return {"stderr": work + ".game-stderr.txt"}


def case_unwritable(game, version):
    """The log cannot be opened: the plug-in runs as usual and writes
    nothing."""
    try:
        game.wait_for_exit()
    finally:
        os.chmod(game.work, 0o755)
        os.chmod(os.path.join(game.work, "brackwaterlog.txt"), 0o755)
    expect_output(game, RAN_300_TICKS)
    written = os.listdir(os.path.join(game.work, "brackwaterlog.txt"))
    check(not written, "something was written into brackwaterlog.txt: %s" % written)
    written = sorted(os.listdir(game.work))
    check(written == ["brackwaterlog.txt"], "something was written into %s: %s" % (game.work, written))


def arguments(version, *more):
    return [NO_PATTERNS, "--ticks=300", "--game-version=%d" % version] + list(more)


CASES = {
    "startup-version70": (arguments(70), lambda g: case_startup(g, 70)),
    "startup-version83": (arguments(83), lambda g: case_startup(g, 83)),
    "restart-version71": (arguments(71, "--restart-at=150"), lambda g: case_restart(g, 71)),
    "unload-version83": (arguments(83, "--unload-at=150"), lambda g: case_unload(g, 83)),
    "unwritable-version83": (arguments(83), lambda g: case_unwritable(g, 83), unwritable),
}

if __name__ == "__main__":
    sys.exit(main(CASES))
