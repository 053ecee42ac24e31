#!/usr/bin/env python3
"""What recording routines adds to the game's own time inside script updates,
per routine event: the simulated game runs the script many_routine_calls
(10,000 routine calls, 20,000 routine events, in every update) beside its own
scripts, with other forms of both handler sites' first instruction than the
game's own (--site-modrm=E1,3F: sub rsp, r9 at ENTER, sub rdi, [r15] at
LEAVE), so that the tracer's inline jumps go where a game build without the
rax form would have them. The game measures its time inside script updates
itself (the dump's script_time record: counter ticks spent updating every
script thread, the plug-in's detours included). With the game held, `TICKS`
ticks run without a recording and `TICKS` while a Routines recording runs
(the tick that places the jumps is not counted); the growth per routine event
is the difference of the time per tick divided by the routine events per
tick (from the game's own routine counts). Three rounds in one game, each
printed, then their median. A benchmark, not a test: it prints the figures
and fails only when the game does.

    routine_update_time.py RUNNER GAME.exe WORKDIR [--breakpoints] [--capture] [GAME OPTION...]

--breakpoints measures with breakpoints instead (BRACKWATER_ROUTINE_BREAKPOINTS
set in the game's process); further arguments replace the site forms, for
example --site-modrm=C4,C3 for the game's own.

--capture measures the Frame View's spike capture in place of a recording:
the Frame View open (the Record View off), "Capture spikes" switched on and
off by real X input as a user does. Each round then has a third part, the
same ticks again after capture was switched off, to show that capture off
adds nothing: before it was switched on and after it was switched off both
handler sites hold their bytes as found (no routine is traced, no record
written) and the time per tick is that of the first part, within the noise.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import frame_view_test as fv  # noqa: E402
import harness as h  # noqa: E402
import record_test as rt  # noqa: E402

TICKS = 120
ROUNDS = 3


def events(dump):
    """Routine events so far: an Enter and a Leave per routine call (ENTER) of
    every thread in the table."""
    return 2 * sum(int(t["routine_calls"]) for t in dump.all("thread"))


def per_tick(game, ticks):
    """(counter seconds inside script updates per tick, routine events per
    tick) over `ticks` held ticks."""
    before = game.dump()
    game.send("ticks %d" % ticks)
    after = game.dump()
    b, a = before.one("script_time"), after.one("script_time")
    ran = int(a["ticks"]) - int(b["ticks"])
    seconds = (int(a["update_counter"]) - int(b["update_counter"])) / int(a["counter_frequency"])
    return seconds / ran, (events(after) - events(before)) / ran


def sites_as_found(game, found, where):
    """Both handler sites hold their bytes as found (`found`: the first
    dump's): no routine is traced."""
    dump = game.dump()
    for site, bytes_found in found.items():
        h.check(dump.bytes(site) == bytes_found, "%s: the %s site holds %s" % (where, site, dump.bytes(site)))


def main():
    runner, program, work = (os.path.abspath(a) for a in sys.argv[1:4])
    rest = sys.argv[4:]
    breakpoints = "--breakpoints" in rest
    capture = "--capture" in rest
    options = [a for a in rest if a not in ("--breakpoints", "--capture")] or ["--site-modrm=E1,3F"]
    h.shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    display = h.Display(h.wine_prefix(program))
    if breakpoints:
        os.environ["BRACKWATER_ROUTINE_BREAKPOINTS"] = "1"
    game = h.Game(runner, program, work, ["--many-routine-calls"] + options)
    what = "capture on" if capture else "recording routines"
    try:
        line = rt.mechanism_line(game)
        found = {site: game.dump().bytes(site) for site in ("enter", "leave")}
        if capture:
            fv.open_frame_view(game)
        else:
            rt.open_record_view(game)

        def switch(on):
            if capture:
                h.switch_capture(game, on)
            else:
                rt.click_control(game, "start_stop")  # Routines is the first choice

        game.send("hold on")
        growth, left = [], []
        for round in range(ROUNDS):
            plain, plain_events = per_tick(game, TICKS)
            if capture:
                sites_as_found(game, found, "round %d, capture off" % (round + 1))
            switch(True)
            game.send("ticks 1")  # the jumps go in (or the traps are armed)
            measured, measured_events = per_tick(game, TICKS)
            switch(False)
            game.send("ticks 2")  # the jumps come out
            growth.append((measured - plain) / measured_events * 1e9)
            text = ("round %d: %.0f routine events per tick; script updates %.3f ms per tick before, "
                    "%.3f ms with %s: %.1f ns more per routine event"
                    % (round + 1, measured_events, plain * 1e3, measured * 1e3, what, growth[-1]))
            if capture:
                after, after_events = per_tick(game, TICKS)
                sites_as_found(game, found, "round %d, capture switched off" % (round + 1))
                left.append((after - plain) / after_events * 1e9)
                text += "; %.3f ms after it was switched off: %.1f ns per routine event" % (after * 1e3, left[-1])
            print(text)
        game.send("hold off")
        game.quit()
        print("median of %d rounds (%s, %s; %s): %.1f ns more per routine event inside script updates with %s"
              % (ROUNDS, " ".join(options), "breakpoints forced" if breakpoints else "as chosen", line,
                 sorted(growth)[ROUNDS // 2], what))
        if capture:
            print("median of %d rounds: %.1f ns per routine event after capture was switched off (both sites "
                  "as found before and after)" % (ROUNDS, sorted(left)[ROUNDS // 2]))
    except h.Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        os.environ.pop("BRACKWATER_ROUTINE_BREAKPOINTS", None)
        game.kill(h.wine_prefix(program))
        display.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
