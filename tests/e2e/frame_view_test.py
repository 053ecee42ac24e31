#!/usr/bin/env python3
"""End-to-end case of the Frame View in the simulated game, under Wine, by
real X input.

    frame_view_test.py CASE RUNNER GAME.exe WORKDIR

Run by harness.main. The game runs with --spike: its script "lag_spike" works
about 50 ms in one update every 180 updates.
"""
import os
import sys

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


CASES = {"spikes": (["--spike"], lambda g: case_spikes(g, 90))}

if __name__ == "__main__":
    sys.exit(main(CASES))
