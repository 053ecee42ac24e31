#!/usr/bin/env python3
"""End-to-end cases of the Frame View's spike capture under load, in the
simulated game, under Wine: "Capture spikes" switched on by real X input, then
the plug-in unloaded in the middle of a slow update, again and again (also
with a routine recording running beside the capture), and a
frame that does not end for seconds while a script's routine events keep
coming.

    capture_test.py CASE RUNNER GAME.exe WORKDIR

Run by harness.main.
"""
import os
import sys

import harness as h
from frame_view_test import open_frame_view
from record_test import click_control
from harness import check

VERSION = 90


def capture_on(game):
    """Start-up, the Frame View opened and "Capture spikes" switched on by
    real X input (the overlay stays open); within a few ticks both handler
    sites hold the tracer's inline jumps."""
    h.start_up(game, VERSION)
    open_frame_view(game)
    h.switch_capture(game, True)
    game.send("ticks 3")
    dump = game.dump()
    check(dump.bytes("enter").startswith(h.JUMP) and dump.bytes("leave").startswith(h.JUMP),
          "no inline jumps with capture on: %s %s" % (dump.bytes("enter"), dump.bytes("leave")))
    return dump


def case_unload_during_update(game, cycles=None, recording=False):
    """Capture on (and with `recording` a Routines recording of the Record
    View started beside it by a click), the plug-in unloaded by the script
    host from a thread of its own in the middle of a slow script's update (the
    capture's worker running, the frame open), and loaded again, `cycles`
    times (a soak: 6 in the everyday run, 36 with BRACKWATER_SOAK=1; with a
    recording 3 and 12). Each
    time: no crash, the unload began inside the update and waited for it,
    both handler sites, the interpreter's first bytes, the hooked functions
    and the swap chain's entries are as found, the game is not left paused and
    the slow script goes on being updated."""
    cycles = cycles or h.soak(36, 6)
    found = None
    for cycle in range(cycles):
        where = "cycle %d" % cycle
        if cycle:
            game.send("load")
        capture_on(game)
        if recording:
            shot = h.screenshot(os.path.join(game.work, "components-recording.png"))
            h.click_by_x(game, h.components_buttons(shot)["Record View"][0])
            click_control(game, "start_stop")  # Routines is the first choice
            game.send("ticks 3")
            h.screenshot(os.path.join(game.work, "recording.png"))
        h.unload_during_update(game, where=where + ": ")
        found = h.as_found_after_unload(game, where, found)
    h.updates_once_per_tick(game, ticks=10, present=h.PRESENT_THREADS - {"Brackwater.asi"} | {"slow_script"})
    h.frames_go_on(game)


# A hold of three seconds; an unbounded capture would keep 16 bytes for each
# of its routine events (two a call), far more than the bound below.
STUCK_MILLISECONDS = 3000
# The fewest calls the hold must make for the check to mean something (about
# ten times as many come in a quiet lane): 20 million events would be 320 MB
# of records.
STUCK_CALLS = 10 * 1000 * 1000
# What the stuck frame may add to the process's peak working set: the event
# stream's ring (4 MiB, written through for the first time), the capture's
# pending and kept-frame buffers (4 MiB and 5 x 2 MiB, whether or not they were
# touched when capture was switched on) and room for what Wine and the
# overlay's frames move meanwhile.
STUCK_GROWTH = 64 << 20


def case_stuck_frame(game):
    """Capture on, then a script stuck in one update for 3 s calling routines
    (stuck_calls held by the game's "stuck 3000"): the frame does not end
    while tens of millions of routine events go into the stream, yet the
    process's peak working set grows by less than 64 MiB; the overlay's frames
    are presented meanwhile, and afterwards the game ticks on, every thread
    updated once a tick, with capture still on."""
    capture_on(game)
    game.send("ticks 30")
    before = game.dump()
    answer = game.send("stuck %d" % STUCK_MILLISECONDS)
    check(len(answer) == 1, "no answer line: %r" % answer)
    fields = dict(h.FIELD.findall(answer[0]))
    after = game.dump()
    check(int(fields["ms"]) >= STUCK_MILLISECONDS and int(fields["calls"]) >= STUCK_CALLS,
          "a hold too short or too slow to mean anything: %s" % answer[0])
    grown = int(after.one("memory")["peak_working_set"]) - int(before.one("memory")["peak_working_set"])
    check(grown < STUCK_GROWTH, "the peak working set grew by %.1f MiB in a stuck frame of %s calls: %s -> %s"
          % (grown / 2**20, fields["calls"], before.one("memory"), after.one("memory")))
    frames = after.number("render", "frames") - before.number("render", "frames")
    check(frames >= 30, "%d frames presented during a hold of %s ms" % (frames, fields["ms"]))
    check(after.bytes("enter").startswith(h.JUMP), "capture went off: the ENTER site holds %s" % after.bytes("enter"))
    h.updates_once_per_tick(game, present=h.PRESENT_THREADS | {"stuck_calls"})
    h.frames_go_on(game)
    print("figures: a stuck frame of %s ms with %s routine calls; peak working set %+.1f MiB, %d frames presented"
          % (fields["ms"], fields["calls"], grown / 2**20, frames))


CASES = {
    "capture-unload-during-update": (["--slow-script=30"], case_unload_during_update),
    "capture-record-unload-during-update": (["--slow-script=30"],
                                            lambda g: case_unload_during_update(g, h.soak(12, 3), recording=True)),
    "capture-stuck-frame": (["--stuck-script"], case_stuck_frame),
}

if __name__ == "__main__":
    sys.exit(h.main(CASES))
