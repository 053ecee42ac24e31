#!/usr/bin/env python3
"""The simulated game's tick rate as a user sees it while Brackwater records
routines: the game (60 ticks a second) runs the script routine_calls, 1000
routine calls in every update, beside its own scripts; the rate is measured
over `SECONDS` of wall clock with no recording, then while a Routines
recording runs, once with inline jumps and once (a second game, whose plug-in
finds BRACKWATER_ROUTINE_BREAKPOINTS set) with breakpoints. A benchmark, not a
test: it prints the figures and fails only when the game does.

    routine_tick_rate.py RUNNER GAME.exe WORKDIR
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness as h  # noqa: E402
import record_test as rt  # noqa: E402

SECONDS = 5


def rate(game):
    """Ticks per second of wall clock over SECONDS."""
    first, start = int(game.dump().one("clock")["ticks"]), time.monotonic()
    time.sleep(SECONDS)
    last, end = int(game.dump().one("clock")["ticks"]), time.monotonic()
    return (last - first) / (end - start)


def measure(runner, program, work, mechanism):
    os.makedirs(work)
    if mechanism == "breakpoints":
        os.environ["BRACKWATER_ROUTINE_BREAKPOINTS"] = "1"
    game = h.Game(runner, program, work, ["--routine-calls"])
    try:
        rt.open_record_view(game)
        plain = rate(game)
        rt.click_control(game, "start_stop")  # Routines is the first choice
        recording = rate(game)
        rt.click_control(game, "start_stop")
        game.quit()
        return plain, recording
    finally:
        os.environ.pop("BRACKWATER_ROUTINE_BREAKPOINTS", None)
        game.kill(h.wine_prefix(program))


def main():
    runner, program, work = (os.path.abspath(a) for a in sys.argv[1:4])
    h.shutil.rmtree(work, ignore_errors=True)
    display = h.Display(h.wine_prefix(program))
    try:
        for mechanism in ("inline", "breakpoints"):
            plain, recording = measure(runner, program, os.path.join(work, mechanism), mechanism)
            print("routine_calls (1000 calls per update), %s: %.1f ticks/s without recording, %.1f ticks/s while "
                  "recording routines (%.0f%%)" % (mechanism, plain, recording, 100 * recording / plain))
    except h.Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        display.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
