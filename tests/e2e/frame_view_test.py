#!/usr/bin/env python3
"""End-to-end cases of the Frame View in the simulated game, under Wine, by
real X input.

    frame_view_test.py CASE RUNNER GAME.exe WORKDIR

Run by harness.main. The game runs with --spike: its script "lag_spike" works
about 50 ms in one update every 180 updates, all of it in one call of its
routine at 0x20 (LAG_SPIKE_ROUTINE).
"""
import csv
import json
import os
import re
import sys

import harness as h
from harness import (COMPONENTS_AREA, GREEN, RED, WHITE, button_centre, check, click_by_x, colours, main,
                     open_overlay_by_x, pixels_of, screenshot, start_up, text_rows, worst_frames)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import speedscope_events  # noqa: E402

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

    # Reset, the button right of "Worst frames": the selected frame is dropped
    # with the others, and its breakdown with it. (New frames fill the list
    # again at once; which ones depends on the moment.)
    _, y = rows[2]
    reset = pixels_of(shot, WHITE, (110, y - 6, 90, 12))
    check(reset, "no Reset button right of \"Worst frames\": " + shot)
    xs = [x for x, _ in reset]
    click_by_x(game, ((min(xs) + max(xs)) // 2, y))
    shot = screenshot(os.path.join(game.work, "reset.png"))
    check(top_swatch(shot) is None, "the breakdown stayed after Reset: " + shot)


# lag_spike's routine that does the hitch's work (the game's LagSpikeRoutine),
# and the name the case's names file gives it.
LAG_SPIKE_ROUTINE = 0x20
HITCH_NAME = "heavy_work"


def spike_names(work):
    """The names file of lag_spike, written before the game starts."""
    h.write_names(work, "lag_spike", {LAG_SPIKE_ROUTINE: HITCH_NAME})


def select_captured_spike(game, rows):
    """Clicks the worst frames from the worst on until one opens the Frame
    Timeline with lag_spike first in its breakdown (on a loaded machine an
    ordinary frame can rank above a spike). The screenshot."""
    spike = thread_colour("lag_spike")
    for rank in range(1, 6):
        _, y = rows[2 + rank]
        for attempt in range(3):  # a click whose release lands on a re-sorted list selects nothing
            click_by_x(game, (60, y))
            shot = screenshot(os.path.join(game.work, "worst-%d-%d.png" % (rank, attempt)))
            if top_swatch(shot) is not None:
                break
        if top_swatch(shot) == spike and h.timeline_shown(shot):
            return shot
    raise h.Failure("no worst frame with lag_spike first opened the Frame Timeline: " + shot)


def saved_frame(game, count):
    """The files "Save Frame" wrote, after the log's line about them (the
    log had `count` lines before the click): the JSON, the CSV's rows, the
    speedscope file, and the frame's number."""
    game.wait_for_log(count + 1)
    line = game.log()[count]
    m = re.fullmatch(r"\[FrameView\] Saved frame (brackwater-frame-(\d+)-\d{8}-\d{6}(?:-\d+)?)"
                     r"\.json, \.csv and \.speedscope\.json", line)
    check(m, "the save's log line: %r" % line)
    base = os.path.join(game.work, m.group(1))
    with open(base + ".json", encoding="utf-8") as f:
        data = json.load(f)
    with open(base + ".csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    speedscope = speedscope_events.load(base + ".speedscope.json")
    faults = speedscope_events.faults(speedscope)
    check(not faults, "%s.speedscope.json: %s" % (base, faults[:3]))
    return data, rows, speedscope, int(m.group(2))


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
    shot = screenshot(os.path.join(game.work, "capturing.png"))
    rows = worst_frames(shot)
    _, y = rows[2]
    reset = pixels_of(shot, WHITE, (110, y - 6, 90, 12))
    check(reset, "no Reset button right of \"Worst frames\": " + shot)
    xs = [x for x, _ in reset]
    click_by_x(game, ((min(xs) + max(xs)) // 2, y))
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

    count = len(game.log())
    save = h.timeline_save_button(shot)
    check(save, "no Save Frame button in the Frame Timeline's headline: " + shot)
    click_by_x(game, save)
    data, csv_rows, speedscope, frame = saved_frame(game, count)
    profiles = {p["name"]: p for p in data["metadata"]["profiles"]}
    check("lag_spike" in profiles, "no lag_spike in the saved frame %d: %s" % (frame, sorted(profiles)))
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


CASES = {
    "spikes": (["--spike"], lambda g: case_spikes(g, 90)),
    "spike-capture": (["--spike"], lambda g: case_spike_capture(g, 90), spike_names),
}

if __name__ == "__main__":
    sys.exit(main(CASES))
