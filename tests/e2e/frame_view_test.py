#!/usr/bin/env python3
"""End-to-end cases of the Frame View in the simulated game, under Wine, by
real X input.

    frame_view_test.py CASE RUNNER GAME.exe WORKDIR

Run by harness.main. The game runs with --spike: its script "lag_spike" works
about 50 ms in one update every 180 updates, all of it in one call of its
routine at 0x20 (LAG_SPIKE_ROUTINE). One case runs a Routines recording of
the Record View (record_test.py's helpers) beside the capture.
"""
import os
import sys

import harness as h
import record_test as rec
from harness import (COMPONENTS_AREA, GREEN, RED, WHITE, button_centre, check, click_by_x, colours, main,
                     open_overlay_by_x, pixels_of, screenshot, start_up, text_rows, worst_frames)

# The Frame View window first appears at (10, 10), 495 x 620, left of the
# Components window; its parts, under the "Capture spikes" line
# (FRAME_VIEW_CAPTURE_LINE):
GRAPH_AREA = (18, 60, 479, 120)
SWATCHES = (216, 218, 14, 140)      # the selected frame's colour squares, right of the worst frames
BAR_OVER_BUDGET = (240, 110, 40)
BUDGET_LINE = (255, 220, 0)

# The view's colour of a thread (ThreadColour): FNV-1a of the name into a
# palette of 16.
PALETTE = [0xE6194B, 0x3CB44B, 0xFFE119, 0x4363D8, 0xF58231, 0x911EB4, 0x46F0F0, 0xF032E6,
           0xBCF60C, 0xFABEBE, 0x008080, 0xE6BEFF, 0x9A6324, 0xFFFAC8, 0xAAFFC3, 0x808000]


def rgb(value):
    return (value >> 16, (value >> 8) & 0xFF, value & 0xFF)


def thread_colour(name):
    h = 2166136261
    for byte in name.encode():
        h = ((h ^ byte) * 16777619) & 0xFFFFFFFF
    return rgb(PALETTE[h % 16])


def top_swatch(path):
    """The colour of the topmost colour square of the breakdown, or None."""
    top = None
    for colour in {rgb(value) for value in PALETTE}:
        points = pixels_of(path, colour, SWATCHES)
        if points:
            y = min(y for _, y in points)
            if top is None or y < top[0]:
                top = (y, colour)
    return top[1] if top else None


def open_frame_view(game):
    """Switches the Brackwater window off and the Frame View on, by real
    clicks on their buttons in the Components window."""
    open_overlay_by_x(game)
    shot = screenshot(os.path.join(game.work, "components.png"))
    click_by_x(game, button_centre(shot, GREEN))      # Brackwater: off
    shot = screenshot(os.path.join(game.work, "components-2.png"))
    rows = text_rows(shot, RED, COMPONENTS_AREA)
    check(len(rows) == 4, "not four red buttons with Brackwater off: %s" % shot)
    click_by_x(game, rows[3])                          # the fourth: Frame View
    shot = screenshot(os.path.join(game.work, "components-3.png"))
    check(len(text_rows(shot, GREEN, COMPONENTS_AREA)) == 1, "the Frame View button is not green: " + shot)


def reset_worst_frames(game, shot):
    """A click on Reset, the button right of "Worst frames" in the Frame View
    of the screenshot: the worst frames are dropped."""
    _, y = worst_frames(shot)[2]
    reset = pixels_of(shot, WHITE, (110, y - 6, 90, 12))
    check(reset, "no Reset button right of \"Worst frames\": " + shot)
    xs = [x for x, _ in reset]
    click_by_x(game, ((min(xs) + max(xs)) // 2, y))


def case_spikes(game, version):
    """Collected from load, shown later: after some 12 s of the game with the
    overlay closed, the Frame View shows the spikes over the 16.7 ms line, and
    at least three of its five worst frames are spikes: selected, each lists
    lag_spike first. (On a loaded machine an ordinary frame whose update was
    held off the processor for longer than a spike's can rank among them.)
    Reset drops the selected frame with the others."""
    start_up(game, version)
    spike, usual = thread_colour("lag_spike"), thread_colour("busy_worker")
    check(spike != usual, "the two scripts have one colour; the check below could not tell them apart")
    game.send("ticks 720")  # four spikes, the overlay closed

    open_frame_view(game)
    shot = screenshot(os.path.join(game.work, "frame-view.png"))
    graph = colours(shot, GRAPH_AREA)
    check(graph[BAR_OVER_BUDGET] > 0, "no bar over 16.7 ms in the graph: " + shot)
    check(graph[BUDGET_LINE] > 0, "no 16.7 ms line in the graph: " + shot)

    # Rows of text: the figures (2), "Worst frames" with Reset, five frames.
    rows = worst_frames(shot)
    check(top_swatch(shot) is None, "a breakdown before any frame was selected: " + shot)
    tops = []
    for rank in range(1, 6):
        x, y = rows[2 + rank]
        # A spike that closes between the press and the release re-sorts the
        # list under the pointer: the release then lands on another row's
        # item and Dear ImGui selects nothing. Such a click is made again.
        for attempt in range(3):
            click_by_x(game, (60, y))
            shot = screenshot(os.path.join(game.work, "worst-%d.png" % rank))
            top = top_swatch(shot)
            if top is not None:
                break
        tops.append(top)
    check(tops.count(spike) >= 3, "fewer than three of the five worst frames list lag_spike (%s) first: %s; "
          "the last: %s" % (spike, tops, shot))

    # Reset: the selected frame is dropped with the others, and its breakdown
    # with it. (New frames fill the list again at once; which ones depends on
    # the moment.)
    reset_worst_frames(game, shot)
    shot = screenshot(os.path.join(game.work, "reset.png"))
    check(top_swatch(shot) is None, "the breakdown stayed after Reset: " + shot)


# lag_spike's routine that does the hitch's work (the game's LagSpikeRoutine),
# and the name the case's names file gives it.
LAG_SPIKE_ROUTINE = 0x20
HITCH_NAME = "heavy_work"


def spike_names(work):
    """The names file of lag_spike, written before the game starts."""
    h.write_names(work, "lag_spike", {LAG_SPIKE_ROUTINE: HITCH_NAME})


def select_captured_spike(game, rows, captured=True):
    """Clicks the worst frames from the worst on until one opens the Frame
    Timeline with lag_spike first in its breakdown (on a loaded machine an
    ordinary frame can rank above a spike); with `captured` false, until one
    has lag_spike first, whether or not it opens the timeline. The
    screenshot."""
    spike = thread_colour("lag_spike")
    for rank in range(1, 6):
        _, y = rows[2 + rank]
        for attempt in range(3):  # a click whose release lands on a re-sorted list selects nothing
            click_by_x(game, (60, y))
            shot = screenshot(os.path.join(game.work, "worst-%d-%d.png" % (rank, attempt)))
            if top_swatch(shot) is not None:
                break
        if top_swatch(shot) == spike and (h.timeline_shown(shot) or not captured):
            return shot
    raise h.Failure("no worst frame with lag_spike first%s: %s"
                    % (" opened the Frame Timeline" if captured else "", shot))


def save_frame(game, shot):
    """"Save Frame" clicked in the Frame Timeline of the screenshot: the saved
    files (harness.read_saved_files: the JSON, the CSV's rows, the speedscope
    file), the frame's number and the JSON's profiles by name, lag_spike's
    among them."""
    count = len(game.log())
    save = h.timeline_save_button(shot)
    check(save, "no Save Frame button in the Frame Timeline's headline: " + shot)
    click_by_x(game, save)
    data, rows, speedscope, saved = h.read_saved_files(game, count, "frame")
    frame = int(saved.group("frame"))
    profiles = {p["name"]: p for p in data["metadata"]["profiles"]}
    check("lag_spike" in profiles, "no lag_spike in the saved frame %d: %s" % (frame, sorted(profiles)))
    return data, rows, speedscope, frame, profiles


def case_spike_capture(game, version):
    """"Capture spikes" switched on by a click, the worst frames reset, two
    spikes let happen: the worst frame with lag_spike first opens the Frame
    Timeline beside the Frame View. In lag_spike's row the call of its
    routine (its zone in the routine's colour, named by the names file)
    lies under the update and spans nearly all of it; hovered, its tooltip
    names it with its key, and gives its duration and self time as the
    zone's label does. "Save Frame" writes the frame: in the JSON the call,
    named, lasts nearly all of lag_spike's update, the frame's longest, and
    longer than a 60 Hz frame; the zone's share of the drawing is the call's
    share of the frame; the CSV and the speedscope file name it too."""
    start_up(game, version)
    open_frame_view(game)
    h.switch_capture(game, True)
    reset_worst_frames(game, screenshot(os.path.join(game.work, "capturing.png")))
    game.send("ticks 400")  # two spikes, each kept as it enters the worst frames
    shot = screenshot(os.path.join(game.work, "captured.png"))
    shot = select_captured_spike(game, worst_frames(shot))

    # The call's zone under lag_spike's update bar, in the routine's colour.
    zone = h.box_of(shot, h.routine_colour(LAG_SPIKE_ROUTINE), h.TIMELINE_AREA)
    check(zone, "no zone in the colour of lag_spike's routine in the Frame Timeline: " + shot)
    x0, y0, x1, y1 = zone
    update = h.box_of(shot, thread_colour("lag_spike"), (x0 - 2, y0 - 17, x1 - x0 + 5, 17))
    check(update and update[3] < y0, "no update bar of lag_spike right above the call's zone %s: %s" % (zone, shot))
    left, right = h.timeline_drawing(shot)
    check(update[0] <= x0 + 1 and x1 <= update[2] + 1 and (x1 - x0) >= 0.9 * (update[2] - update[0]),
          "the call's zone %s does not fill lag_spike's update %s: %s" % (zone, update, shot))
    # Its share of the frame, checked against the saved call below: the
    # other scripts' updates of the frame are short, unless one of them was
    # held off the processor on a loaded machine.
    share = (x1 - x0 + 2) / (right - left + 1)  # the gap right of a zone
    label = h.text_lines(shot, h.TIMELINE_LABEL, (x0, y0, x1 - x0, y1 - y0 + 1))
    check(label and len(label[0][1]) == 3, "the call's zone is not labelled with a name and a duration: %s %s"
          % (label, shot))
    label_y, label_words = label[0]
    name_glyphs, duration_glyphs = (h.word_glyphs(shot, w, label_y, h.TIMELINE_LABEL) for w in label_words[:2])

    # Hovered: the tooltip names the call with its key, then its duration
    # and self time (the same: it calls nothing), as its label shows them.
    pointer = ((x0 + x1) // 2, (y0 + y1) // 2)
    h.xdotool("mousemove", str(pointer[0]), str(pointer[1]))
    game.wait_for_dump(lambda d: (d.one("program")["cursor_x"], d.one("program")["cursor_y"])
                       == tuple(str(v) for v in pointer), "the pointer reaching the call's zone")
    game.send("frames 6")
    shot = screenshot(os.path.join(game.work, "tooltip.png"))
    tip = h.tooltip_lines(shot, pointer, y1 + 1)  # below the hovered zone's white outline
    check(len(tip) == 3 and [len(words) for _, words in tip] == [2, 3, 3],
          "the tooltip is not a name and key, a duration and a self time: %s %s" % (tip, shot))
    check(h.word_glyphs(shot, tip[0][1][0], tip[0][0], rows=h.TOOLTIP_PITCH) == name_glyphs,
          "the tooltip's name is not the zone's: " + shot)
    for (y, words), what in zip(tip[1:], ("duration", "self time")):
        check(h.word_glyphs(shot, words[1], y, rows=h.TOOLTIP_PITCH) == duration_glyphs,
              "the tooltip's %s is not the zone's duration: %s" % (what, shot))

    data, csv_rows, speedscope, frame, profiles = save_frame(game, shot)
    spike_id = profiles["lag_spike"]["threadId"]
    events = [e for e in data["traceEvents"] if e["ph"] == "X"]
    updates = [e for e in events if e["cat"] == "update"]
    calls = [e for e in events if e["cat"] == "routine" and e["tid"] == spike_id]
    check(len(calls) == 1 and calls[0]["name"] == HITCH_NAME and calls[0]["args"]["key"] == "0x20",
          "lag_spike's calls in the saved frame: %s" % calls)
    call = calls[0]
    around = [u for u in updates if u["tid"] == spike_id and u["ts"] <= call["ts"]
              and call["ts"] + call["dur"] <= u["ts"] + u["dur"]]
    check(len(around) == 1, "not one update of lag_spike around its call: %s %s" % (around, call))
    script_us = sum(u["dur"] for u in updates)
    longest = max(u["dur"] for u in updates)
    check(call["dur"] >= 0.9 * around[0]["dur"] and around[0]["dur"] == longest and call["dur"] > 16667,
          "the call (%s us) does not account for the spike: lag_spike's update %s us, the frame's longest %s us"
          % (call["dur"], around[0]["dur"], longest))
    frame_us = data["metadata"]["clockSeconds"] * 1e6
    check(abs(call["dur"] / frame_us - share) <= 4 / (right - left + 1),
          "the zone's share of the drawing %.3f, the call's of the frame %.3f" % (share, call["dur"] / frame_us))
    trace = [t for t in profiles["lag_spike"]["traces"] if t["key"] == "0x20"]
    check(trace and trace[0]["name"] == HITCH_NAME and trace[0]["calls"] == 1,
          "lag_spike's table in the saved frame: %s" % profiles["lag_spike"]["traces"])
    in_csv = [r for r in csv_rows if r["script"] == "lag_spike" and r["key"] == "0x20"]
    check(len(in_csv) == 1 and in_csv[0]["name"] == HITCH_NAME, "lag_spike in the CSV: %s" % in_csv)
    named = [f for f in speedscope["shared"]["frames"] if f["file"] == "lag_spike"]
    check(any(f["name"] == "%s (0x20)" % HITCH_NAME for f in named),
          "lag_spike's frames in the speedscope file: %s" % named)
    print("frame %d: %s's call %.1f ms of lag_spike's update of %.1f ms, the frame's script time %.1f ms; "
          "its zone %.3f of the drawing, the call %.3f of the frame"
          % (frame, HITCH_NAME, call["dur"] / 1000, around[0]["dur"] / 1000, script_us / 1000, share,
             call["dur"] / frame_us))


# Spots of the two windows' title bars that the other leaves uncovered: the
# Frame View's above the Record View (at (60, 60)), the Record View's right
# of the Frame View (495 wide) and above the Components window. A click there
# brings the window to the front.
FRAME_VIEW_TITLE = (250, 18)
RECORD_VIEW_TITLE = (530, 68)


def to_front(game, title):
    click_by_x(game, title)


def sites_armed(game, where):
    dump = game.dump()
    check(h.hooked(dump, "enter") and h.hooked(dump, "leave"), "%s: the sites hold %s %s"
          % (where, dump.bytes("enter"), dump.bytes("leave")))


def recorded_with_capture(game, ticks, during=None):
    """A held routine recording of `ticks` ticks and those that `during` runs
    before the stop (record_test.record_held, the Record View brought to the
    front for it): the saved table's calls of the scripts whose routines all return
    within an update, lag_spike's among them, are the game's own counts, and
    its timeline has one heavy_work call for each of lag_spike's calls. The
    durations of those calls in microseconds."""
    to_front(game, RECORD_VIEW_TITLE)
    before, after, data = rec.record_held(game, ticks, during, opened=True, held=True)
    game_calls = {name: int(after.one("thread", name=name)["routine_calls"])
                  - int(before.one("thread", name=name)["routine_calls"])
                  for name in ("nested_calls", "recursion", "routine_calls", "lag_spike")}
    rec.check_table_calls(data, game_calls)
    # lag_spike calls nothing but its hitch's routine after its start.
    spikes = [e["dur"] for e in data["traceEvents"] if e["ph"] == "X" and e["cat"] == "routine"
              and e["name"] == HITCH_NAME]
    ran = after.number("clock", "ticks") - before.number("clock", "ticks")
    check(len(spikes) == game_calls["lag_spike"] >= ran // 180,
          "%d %s calls recorded, lag_spike made %d in %d ticks" % (len(spikes), HITCH_NAME,
                                                                   game_calls["lag_spike"], ran))
    check(game_calls["routine_calls"] == 1000 * ran, "routine_calls in %d ticks: %s" % (ran, game_calls))
    return spikes


def saved_spike_call(game, shot):
    """"Save Frame" clicked in the Frame Timeline of the screenshot: the
    saved frame holds one routine call of lag_spike, heavy_work's, longer
    than a 60 Hz frame. Its duration in microseconds, and the frame's
    number."""
    data, _, _, frame, profiles = save_frame(game, shot)
    calls = [e for e in data["traceEvents"] if e["ph"] == "X" and e["cat"] == "routine"
             and e["tid"] == profiles["lag_spike"]["threadId"]]
    check(len(calls) == 1 and calls[0]["name"] == HITCH_NAME and calls[0]["args"]["key"] == "0x20"
          and calls[0]["dur"] > 16667, "lag_spike's calls in the saved frame %d: %s" % (frame, calls))
    return calls[0]["dur"], frame


def check_recorded_too(saved, spikes, what):
    """The saved frame's heavy_work call is one of the recording's: the same
    duration (each converts the clock's ticks itself)."""
    closest = min(spikes, key=lambda d: abs(d - saved))
    check(abs(closest - saved) <= 1 + 1e-3 * closest,
          "%s: the saved frame's %s call lasts %s us, the recording's %s" % (what, HITCH_NAME, saved, spikes))
    print("%s: the recording's %s calls %s us, the saved frame's %s us" % (what, HITCH_NAME, spikes, saved))


def case_record_with_capture(game):
    """A Routines recording in the Record View and "Capture spikes" running at
    once, each switched by real clicks while the other runs, the game held
    (ticking only when told):
    - capture on, a recording of 450 ticks started and stopped: its routine
      calls are the game's own counts, none lost, heavy_work's calls the
      spikes lag_spike made; the sites stay armed after the stop (capture
      still on). A captured spike of the recording opens the Frame Timeline
      and "Save Frame" writes its heavy_work call, of a duration the
      recording has too;
    - the recording stopped, capture goes on capturing: a spike after the
      worst frames' reset opens its timeline with the call's zone;
    - capture switched off, no recording: both sites as found, and a spike
      after it keeps nothing (no timeline);
    - a recording started, capture switched on while it runs: a spike saved
      from the capture is one the recording has; capture switched off while
      it runs: the sites stay armed until the recording's stop, then are as
      found; the recording's calls are still the game's own counts."""
    start_up(game, 90)
    open_frame_view(game)
    shot = screenshot(os.path.join(game.work, "frame-view.png"))
    click_by_x(game, h.components_buttons(shot)["Record View"][0])
    h.switch_capture(game, True)  # on the Frame View's first line, above the Record View
    # The game held from here on, so that the worst frames after a reset are
    # the recording's: wait_inside's update parity aligned first, as the
    # recording's start would otherwise align it with a tick of its own.
    game.send("hold on")
    if int(game.dump().one("thread", name="wait_inside")["runs"]) % 2:
        game.send("ticks 1")
    reset_worst_frames(game, screenshot(os.path.join(game.work, "capturing.png")))

    spikes = recorded_with_capture(game, 450)
    sites_armed(game, "the recording stopped, capture on")
    to_front(game, FRAME_VIEW_TITLE)
    shot = select_captured_spike(game, worst_frames(screenshot(os.path.join(game.work, "captured.png"))))
    check_recorded_too(saved_spike_call(game, shot)[0], spikes, "capture on first")

    # Capture goes on after the recording's stop.
    reset_worst_frames(game, shot)
    game.send("ticks 400")
    shot = select_captured_spike(game, worst_frames(screenshot(os.path.join(game.work, "after-stop.png"))))
    check(h.box_of(shot, h.routine_colour(LAG_SPIKE_ROUTINE), h.TIMELINE_AREA),
          "no zone of lag_spike's routine in the timeline of a spike after the recording's stop: " + shot)

    # Capture off with no recording: the sites as found; a spike keeps nothing.
    h.switch_capture(game, False, "capture-off")
    rec.traps_as_found(game)
    reset_worst_frames(game, screenshot(os.path.join(game.work, "capture-off.png")))
    game.send("ticks 200")
    shot = select_captured_spike(game, worst_frames(screenshot(os.path.join(game.work, "off-spike.png"))),
                                 captured=False)
    check(not h.timeline_shown(shot), "a spike after capture was switched off opened the Frame Timeline: " + shot)

    # Capture switched on, then off, while a recording runs.
    saved = []

    def capture_on_and_off(game):
        reset_worst_frames(game, h.switch_capture(game, True, "capture-while-recording"))
        game.send("ticks 400")
        shot = select_captured_spike(game, worst_frames(screenshot(os.path.join(game.work, "recording.png"))))
        saved.append(saved_spike_call(game, shot)[0])
        h.switch_capture(game, False, "capture-off-while-recording")
        game.send("ticks 200")
        sites_armed(game, "recording, capture off")
        to_front(game, RECORD_VIEW_TITLE)
    spikes = recorded_with_capture(game, 20, capture_on_and_off)
    rec.traps_as_found(game)
    check_recorded_too(saved[0], spikes, "recording first")
    game.send("hold off")
    h.updates_once_per_tick(game, present=h.PRESENT_THREADS | {"lag_spike", "routine_calls"})


CASES = {
    "spikes": (["--spike"], lambda g: case_spikes(g, 90)),
    "spike-capture": (["--spike"], lambda g: case_spike_capture(g, 90), spike_names),
    "record-with-capture": (["--spike", "--routine-calls"], case_record_with_capture, spike_names),
}

if __name__ == "__main__":
    sys.exit(main(CASES))
