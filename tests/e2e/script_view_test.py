#!/usr/bin/env python3
"""End-to-end tests of the script view and the Options window, by real X
input in the simulated game, under Wine.

    script_view_test.py CASE RUNNER GAME.exe WORKDIR

The cases use game_test.py's game, display, dump and screenshot helpers and
its main(); what each checks is said at its function (case_*). The plug-in's
windows are found on the screen by their text: the "Brackwater" window is
first placed at (60, 60), its rows and buttons are lines of white text, the
"Kill" button's text is red and a paused thread's row yellow.
"""
import os
import sys

import game_test
from game_test import Failure, check, colours, pixels_of, screenshot, start_up, xdotool

WHITE = (255, 255, 255)
YELLOW = (255, 255, 0)
RED = (255, 0, 0)
# The Brackwater window, left of the Components window (at x 512).
SCRIPT_AREA = (60, 60, 445, 700)


def real_click(game, x, y):
    """The real pointer to (x, y), then a press and a release of its button,
    each seen by the game and held for frames (Dear ImGui samples the button
    once a frame)."""
    xdotool("mousemove", str(x), str(y))
    game.wait_for_dump(lambda d: d.one("program")["cursor_x"] == str(x), "the pointer reaching (%d, %d)" % (x, y))
    game.send("frames 2")
    xdotool("mousedown", "1")
    game.wait_for_dump(lambda d: d.one("program")["left_button"] == "1", "the button press arriving")
    game.send("frames 2")
    xdotool("mouseup", "1")
    game.wait_for_dump(lambda d: d.one("program")["left_button"] == "0", "the button release arriving")
    game.send("frames 3")


def text_lines(path, colour, area):
    """Lines of text of one colour in an area, top to bottom: for each, its
    y centre and its words as (x left, x right)."""
    points = pixels_of(path, colour, area)
    lines = []
    for x, y in sorted(points, key=lambda p: p[1]):
        if lines and y - lines[-1]["bottom"] <= 3:
            lines[-1]["bottom"] = y
            lines[-1]["xs"].append(x)
        else:
            lines.append({"top": y, "bottom": y, "xs": [x]})
    result = []
    for line in lines:
        words = []
        for x in sorted(set(line["xs"])):
            if words and x - words[-1][1] <= 6:
                words[-1][1] = x
            else:
                words.append([x, x])
        result.append(((line["top"] + line["bottom"]) // 2, [tuple(w) for w in words]))
    return result


def live_by_slot(dump):
    threads = dump.live_threads().values()
    return sorted(threads, key=lambda t: int(t["slot"]))


def open_script_view(game):
    """The overlay opened by Ctrl+O from the X server, on a window large
    enough for the whole Brackwater window, once the game's short-lived
    threads are gone. The dump and the screenshot of that moment."""
    start_up(game, 90)
    game.send("resize 1280 800")
    xdotool("mousemove", "700", "700")
    game.wait_for_dump(lambda d: d.one("program")["cursor_x"] == "700", "the pointer reaching the window")
    xdotool("key", "ctrl+o")
    game.wait_for_dump(lambda d: d.one("clock")["paused"] == "1", "Ctrl+O opening the overlay")
    dump = game.wait_for_dump(lambda d: all(t["name"] != "short_lived" for t in d.live_threads().values()),
                              "short_lived ending", frames=600)
    game.send("frames 3")
    return dump, screenshot(os.path.join(game.work, "script-view.png"))


def row_lines(shot, dump):
    """The y of each thread's row: the white lines after the title and the
    header, one per live thread in slot order (red and yellow rows are found
    apart)."""
    lines = text_lines(shot, WHITE, SCRIPT_AREA)
    threads = live_by_slot(dump)
    check(len(lines) >= 2 + len(threads) + 2, "%d lines of text for %d threads: %s" % (len(lines), len(threads), shot))
    return {t["name"]: lines[2 + i][0] for i, t in enumerate(threads)}, lines


def thread_of(dump, name):
    found = [t for t in dump.live_threads().values() if t["name"] == name]
    check(len(found) == 1, "%d live threads named %s" % (len(found), name))
    return found[0]


def case_script_list(game):
    """Items 1, 3 and 4: the Brackwater window lists one row per live thread
    (no row for the empty slot 0); a row selected and "Pause" pressed stops
    that thread's updates from the next tick (the game counts them vetoed)
    and paints the row yellow; "Unpause" lets it run again; the plug-in's
    own thread is not paused by "Pause"; "Kill" ends the thread through its
    own kill method and its row goes."""
    dump, shot = open_script_view(game)
    rows, lines = row_lines(shot, dump)
    check("startup" not in rows, "the ended startup script is listed")

    # Select busy_worker; "Pause" is the white word left of the red "Kill".
    real_click(game, 150, rows["busy_worker"])
    shot = screenshot(os.path.join(game.work, "selected.png"))
    kill = text_lines(shot, RED, SCRIPT_AREA)
    check(kill, "no Kill button: " + shot)
    kill_y, kill_words = kill[-1]
    buttons = text_lines(shot, WHITE, (60, kill_y - 6, 445, 12))
    check(buttons, "no Pause button left of Kill: " + shot)
    pause = (buttons[0][1][0][0] + 15, kill_y)
    real_click(game, *pause)
    before = thread_of(game.dump(), "busy_worker")
    game.send("ticks 10")
    after = thread_of(game.dump(), "busy_worker")
    check(int(after["runs"]) == int(before["runs"]) and int(after["vetoed"]) >= int(before["vetoed"]) + 10,
          "busy_worker paused: before %s, after %s" % (before, after))
    shot = screenshot(os.path.join(game.work, "paused.png"))
    check(colours(shot, (60, rows["busy_worker"] - 6, 445, 12))[YELLOW] > 0, "the paused row is not yellow: " + shot)

    real_click(game, *pause)  # now "Unpause"
    before = thread_of(game.dump(), "busy_worker")
    game.send("ticks 10")
    after = thread_of(game.dump(), "busy_worker")
    check(int(after["runs"]) >= int(before["runs"]) + 10, "busy_worker still paused: %s" % after)

    # The plug-in's own thread: "Pause" does nothing.
    real_click(game, 150, rows["Brackwater.asi"])
    real_click(game, *pause)
    before = thread_of(game.dump(), "Brackwater.asi")
    game.send("ticks 10")
    after = thread_of(game.dump(), "Brackwater.asi")
    check(after["vetoed"] == before["vetoed"], "the plug-in's own thread was paused: %s" % after)

    # Kill idle_watcher.
    real_click(game, 150, rows["idle_watcher"])
    real_click(game, (kill_words[0][0] + kill_words[-1][1]) // 2, kill_y)
    dump = game.wait_for_dump(lambda d: d.all("ended", name="idle_watcher"), "idle_watcher ending")
    check(dump.one("ended", name="idle_watcher")["reason"] == "killed", "idle_watcher: %s" % dump.all("ended"))
    game.send("frames 3")
    rows_after, _ = row_lines(screenshot(os.path.join(game.work, "killed.png")), dump)
    check(len(rows_after) == len(rows) - 1, "rows before %s, after %s" % (sorted(rows), sorted(rows_after)))


game_test.CASES["script-list"] = ([], case_script_list)

if __name__ == "__main__":
    sys.exit(game_test.main())
