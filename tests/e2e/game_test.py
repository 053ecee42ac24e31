#!/usr/bin/env python3
"""End-to-end cases of Brackwater.asi in the simulated game with the game's
code: the start-up's log and live hooks per game version, the overlay by
channel keys and by real X input, a game with a render target of its own and a
second swap chain, resize, restart, unload (also in the middle of an update,
and of one longer than the unload's bound), the game's exit with the overlay
open, a window procedure that cannot be hooked, and each byte pattern left out.

    game_test.py CASE RUNNER GAME.exe WORKDIR

Run by harness.main (harness.py: the game, its display, dumps, screenshots,
finding widgets, clicking). What each case checks is said at its function
(case_*); every case also checks the plug-in's log against the model of its
start-up and that the game ended normally.
"""
import collections
import os
import sys

from harness import (CLEAR, CLIENT, COMPONENTS_AREA, CTRL_O, GREEN, ORIGINAL_UPDATE, ORIGINAL_WNDPROC,
                     PRESENT_THREADS, RED, UNHOOKABLE_WNDPROC, as_found_after_unload, button_centre, check,
                     click_by_x, colours, expected_log, frames_go_on, hooked, main, only_game_colour, open_overlay, open_overlay_by_x,
                     overlay_shown, screenshot, soak, start_up, table_patched, unload_during_update,
                     update_form, updates_once_per_tick)


def case_startup(game, version):
    """The log of a complete start-up; the window procedure and this
    version's update hooked (E9), the other update form untouched; every
    thread updated once per tick through the hook; the swap chain's Present
    and ResizeBuffers entries pointing into the plug-in."""
    start_up(game, version)
    dump = updates_once_per_tick(game)
    active, other = update_form(version)
    check("update_" + dump.one("game")["update"] == active, "the game calls the other update")
    check(hooked(dump, "wndproc"), "the window procedure is not hooked: " + dump.bytes("wndproc"))
    check(hooked(dump, active), "%s is not hooked: %s" % (active, dump.bytes(active)))
    check(dump.bytes(other).startswith(ORIGINAL_UPDATE), "%s was changed: %s" % (other, dump.bytes(other)))
    table_patched(dump, True)


def case_overlay(game, version):
    """Ctrl+O through the window procedure: the overlay shows over the game's
    frame, pauses the game and blocks its controls every tick; a click on the
    Brackwater button (real cursor position, button messages) turns it red;
    Ctrl+O again hides the overlay and resumes the game."""
    start_up(game, version)
    shot = os.path.join(game.work, "before.png")
    check(only_game_colour(screenshot(shot)), "the game's frame is not all its clear colour: %s" % shot)

    open_overlay(game)
    game.send("frames 3")
    before = game.dump()
    game.send("ticks 10")
    after = game.dump()
    ticks = after.number("clock", "ticks") - before.number("clock", "ticks")
    blocked = after.number("clock", "controls_blocked_frames") - before.number("clock", "controls_blocked_frames")
    check(blocked == ticks, "controls blocked in %d of %d ticks" % (blocked, ticks))
    check(after.one("clock")["frames"] == before.one("clock")["frames"], "the game's frame counter ran while paused")

    shot = screenshot(os.path.join(game.work, "overlay.png"))
    histogram = colours(shot, CLIENT)
    check(histogram.most_common(1)[0][0] == CLEAR, "the game's clear colour is not what the frame shows: " + shot)
    check(histogram[GREEN] > 0 and histogram[RED] > 0, "no Components window with a green and red buttons: " + shot)
    x, y = button_centre(shot, GREEN)
    game.send("click %d %d" % (x, y))
    game.send("frames 3")
    shot = screenshot(os.path.join(game.work, "clicked.png"))
    check(colours(shot, COMPONENTS_AREA)[GREEN] == 0, "the Brackwater button is still green: " + shot)

    game.keys(CTRL_O)
    game.wait_for_dump(lambda d: d.one("clock")["paused"] == "0", "the game resuming")
    game.send("frames 3")
    shot = screenshot(os.path.join(game.work, "closed.png"))
    check(only_game_colour(shot), "the overlay is still on the screen: " + shot)
    before = game.dump()
    game.send("ticks 10")
    after = game.dump()
    check(after.number("clock", "controls_blocked_frames") == before.number("clock", "controls_blocked_frames"),
          "controls are still blocked with the overlay closed")



def case_xinput(game, version):
    """Real input through the X server (xdotool): Ctrl+O opens the overlay,
    a press and release of the real mouse button on the Brackwater button
    turns it red."""
    start_up(game, version)
    open_overlay_by_x(game)
    shot = screenshot(os.path.join(game.work, "overlay.png"))
    check(overlay_shown(shot), "no overlay on the screen: " + shot)
    click_by_x(game, button_centre(shot, GREEN))
    shot = screenshot(os.path.join(game.work, "clicked.png"))
    check(colours(shot, COMPONENTS_AREA)[GREEN] == 0, "the Brackwater button is still green: " + shot)


def case_resize(game, version):
    """ResizeBuffers through the plug-in's entry with the overlay open: the
    buffers take the window's new size, frames go on, and the overlay still
    draws (its device objects were made again after the resize)."""
    start_up(game, version)
    open_overlay(game)
    game.send("resize 800 500")
    dump = frames_go_on(game)
    render = dump.one("render")
    check((render["buffer_width"], render["buffer_height"], render["resizes"], render["resize_result"])
          == ("800", "500", "1", "0x00000000"), "after the resize: %s" % render)
    program = dump.one("program")
    check((program["client_width"], program["client_height"]) == ("800", "500"), "window: %s" % program)
    shot = screenshot(os.path.join(game.work, "resized.png"))
    check(overlay_shown(shot), "no overlay after the resize: " + shot)
    outside = colours(shot, (800, 0, 224, 640)) + colours(shot, (0, 500, 800, 140))
    check(outside[CLEAR] == 0, "the game still draws outside its new size: " + shot)
    game.send("resize 1024 640")
    dump = frames_go_on(game)
    check(dump.one("render")["resizes"] == "2", "second resize: %s" % dump.one("render"))
    table_patched(dump, True)


def case_restart(game, version):
    """A restart of the script main after a complete start-up writes only
    "Script thread has restarted"; the hooks stay."""
    log = start_up(game, version)
    game.send("restart")
    game.wait_for_log(len(log) + 1)
    game.send("ticks 10")
    check(game.log() == log + ["[Main] Script thread has restarted"], "after the restart:\n" + "\n".join(game.log()))
    dump = updates_once_per_tick(game)
    check(hooked(dump, "wndproc"), "the window procedure hook is gone")
    table_patched(dump, True)


def case_restart_incomplete(game, version):
    """A restart after an incomplete start-up (no thread table: no "Completed
    Init!") runs the whole start-up again and logs it as the first; the hooks
    made the first time are not made or enabled twice (the window procedure's
    hook is refused as already made, the update's not searched for), so every thread is still updated once per tick, and the
    swap chain still presents through the first saved entries (a second patch
    never saves the detours as the game's functions)."""
    log = start_up(game, version, ("threads",))
    game.send("restart")
    # The update's pattern covers its first bytes, which now hold the hook's
    # jump: the update is not searched for again, and its hook stays as it
    # is, so the log of the second start-up is that of the first. The window
    # procedure's pattern lies before the hooked function and is found.
    again, _ = expected_log(version, ("threads",))
    game.wait_for_log(len(log) + len(again))
    game.send("frames 5")
    check(game.log() == log + again, "after the restart:\n" + "\n".join(game.log()))
    dump = updates_once_per_tick(game)
    check(hooked(dump, "wndproc"), "the window procedure hook is gone")
    table_patched(dump, True)
    frames_go_on(game)
    open_overlay(game)
    game.send("frames 3")
    check(overlay_shown(screenshot(os.path.join(game.work, "overlay.png"))), "no overlay after the restart")


def case_exit_with_overlay(game, version):
    """The game exits with the plug-in still loaded and the overlay open, as
    a real game does: the plug-in's detach runs inside the process exit, after
    the game's other threads have ended, and the game still exits."""
    start_up(game, version)
    open_overlay(game)
    game.send("frames 3")
    check(overlay_shown(screenshot(os.path.join(game.work, "overlay.png"))), "no overlay")


SECOND_CLEAR = (0x5A, 0x28, 0x6E)
SECOND_CLIENT = (1024, 0, 256, 256)  # the second view (--second-window) on the screen


def case_overlay_targets(game, version):
    """A game whose render thread leaves a target of its own bound through
    Present (--offscreen-target) and presents a second swap chain on another
    window before the game window's every frame (--second-window): Dear ImGui
    comes up on the game window's swap chain, the overlay shows over the game
    window's frame and not in the second view, the game's own binding is back
    after every Present, and the overlay closes again."""
    start_up(game, version)
    open_overlay(game)
    game.send("frames 3")
    shot = screenshot(os.path.join(game.work, "overlay.png"))
    check(overlay_shown(shot), "no overlay over the game window's frame: " + shot)
    check(list(colours(shot, SECOND_CLIENT)) == [SECOND_CLEAR], "the second view is not all its clear colour: " + shot)
    render = game.dump().one("render")
    check(render["offscreen"] == "1" and int(render["second_frames"]) > 0, "the game's options: %s" % render)
    check(render["offscreen_binding_lost"] == "0", "the game's render target was not bound again: %s" % render)
    game.keys(CTRL_O)
    game.wait_for_dump(lambda d: d.one("clock")["paused"] == "0", "the game resuming")
    game.send("frames 3")
    shot = screenshot(os.path.join(game.work, "closed.png"))
    check(only_game_colour(shot), "the overlay is still on the screen: " + shot)


def case_unload(game, version):
    """FreeLibrary of the plug-in with the overlay open: the swap-chain
    entries and the hooked functions' bytes are put back, the plug-in's
    thread is reaped, and the game goes on drawing (no overlay) and
    updating every thread."""
    start_up(game, version)
    open_overlay(game)
    game.send("frames 3")
    game.send("unload")
    game.send("ticks 2")
    dump = frames_go_on(game)
    check(dump.one("host")["plugins"] == "0" and dump.one("host")["scripts"] == "0", "host: %s" % dump.one("host"))
    table_patched(dump, False)
    check(dump.bytes("wndproc").startswith(ORIGINAL_WNDPROC), "window procedure: " + dump.bytes("wndproc"))
    for update in ("update_old", "update_new"):
        check(dump.bytes(update).startswith(ORIGINAL_UPDATE), "%s: %s" % (update, dump.bytes(update)))
    check(dump.all("ended", name="Brackwater.asi", reason="killed"), "the plug-in's thread was not ended")
    check([t["name"] for t in dump.all("host_thread")] == ["control_thread"], "host threads left")
    game.send("frames 3")
    shot = screenshot(os.path.join(game.work, "unloaded.png"))
    check(only_game_colour(shot), "the overlay is still drawn: " + shot)
    updates_once_per_tick(game, present=PRESENT_THREADS - {"Brackwater.asi"})



def case_unload_during_update(game, version, cycles):
    """The script host unloads the plug-in from a thread of its own while the
    game's thread is in the middle of a slow script's update (about 30 ms,
    through the plug-in's update hook) and the overlay is open, and loads it
    again, `cycles` times in one run. Each time: the unload began inside the
    update and returned only after the update had (the detach waited for the
    detour), the game did not crash, every hooked function's bytes, the trap
    sites and the interpreter's first bytes and both swap-chain entries are
    as before loading (harness.as_found_after_unload), the game is not left
    paused, and every thread, the slow one included, goes on being updated.
    Prints the figures of the run."""
    figures = collections.defaultdict(list)
    first = None
    for cycle in range(cycles):
        if cycle:
            game.send("load")
        start_up(game, version)
        open_overlay(game)
        game.send("frames 2")
        fields = unload_during_update(game, where="cycle %d: " % cycle)
        where = "cycle %d: %s" % (cycle, fields["line"])
        for name in ("update_ms", "unload_ms", "hooks_off_ms", "after_update_ms"):
            figures[name].append(float(fields[name]))
        first = as_found_after_unload(game, where, first)
    updates_once_per_tick(game, ticks=10, present=PRESENT_THREADS - {"Brackwater.asi"} | {"slow_script"})
    frames_go_on(game)
    print("figures: %d unloads, each begun inside a slow update and ended after it" % cycles)
    for name, values in figures.items():
        values.sort()
        print("figures: %s min %.3f median %.3f max %.3f" % (name, values[0], values[len(values) // 2], values[-1]))


WAIT_LINE = "[Main] Unload: a thread is still inside the plug-in after 2000 ms, waiting on"


def case_unload_long_update(game, version):
    """The unload comes in the middle of an update that goes on for 2.6 s
    after the hooks went off, longer than the unload's 2 s bound: the unload
    logs that it is still waiting and waits on until the update is over (it
    does not return while the game's thread is inside the plug-in's detour),
    the game goes on with every hook off and is not left paused."""
    start_up(game, version)
    open_overlay(game)
    game.send("frames 2")
    fields = unload_during_update(game, "unload-during-update 2600")
    check(float(fields["unload_ms"]) >= 2600, "the unload returned before the update ended: " + fields["line"])
    log = game.log()
    check(log.count(WAIT_LINE) == 1, "the wait's line is not in the log once:\n" + "\n".join(log))
    dump = game.dump()
    check(dump.one("host")["plugins"] == "0", "host %s" % dump.one("host"))
    for name in ("wndproc", "update_old", "update_new"):
        check(not hooked(dump, name), "%s is still hooked: %s" % (name, dump.bytes(name)))
    check(dump.one("clock")["paused"] == "0", "the game stays paused")
    updates_once_per_tick(game, ticks=5, present=PRESENT_THREADS - {"Brackwater.asi"} | {"slow_script"})


def case_omitted(game, version, pattern):
    """A game without one pattern: the scanner's line in place of what the
    pattern would have given (expected_log), and the game runs on; what
    depends on the pattern is missing."""
    log = start_up(game, version, (pattern,))
    dump = frames_go_on(game)
    check(hooked(dump, "wndproc") == (pattern != "wndproc"), "window procedure: " + dump.bytes("wndproc"))
    active, _ = update_form(version)
    check(hooked(dump, active) == (pattern != "update"), "%s: %s" % (active, dump.bytes(active)))
    table_patched(dump, pattern != "hwnd")
    complete = "[Main] Completed Init!" in log
    check(complete == (pattern not in ("threads", "threadcount", "hwnd")), "completion: %s" % complete)
    if pattern == "hwnd":
        return
    # The overlay: Ctrl+O reaches the plug-in only through its window
    # procedure hook; it pauses the game only through the user-pause flag.
    before = dump.number("clock", "controls_blocked_frames")
    game.keys(CTRL_O)
    game.send("ticks 10")
    game.send("frames 3")
    dump = game.dump()
    opened = dump.number("clock", "controls_blocked_frames") > before
    check(opened == (pattern != "wndproc"), "Ctrl+O opened the overlay: %s" % opened)
    paused = dump.one("clock")["paused"] == "1"
    check(paused == (pattern not in ("wndproc", "userpause")), "paused: %s" % paused)


def case_unhookable_wndproc(game, version):
    """A game whose window procedure begins with an instruction that no
    trampoline can take: the log names the hook and the engine's status in
    place of "Hooked WndProc", the procedure's bytes stay the game's, and the
    rest of the start-up goes on (update hooked, swap chain patched, start-up
    complete); Ctrl+O never reaches the plug-in."""
    start_up(game, version, unhookable_wndproc=True)
    dump = updates_once_per_tick(game)
    check(dump.bytes("wndproc").startswith(UNHOOKABLE_WNDPROC), "window procedure: " + dump.bytes("wndproc"))
    check(hooked(dump, "update_new"), "the update is not hooked: " + dump.bytes("update_new"))
    table_patched(dump, True)
    game.keys(CTRL_O)
    game.send("ticks 10")
    check(game.dump().one("clock")["controls_blocked_frames"] == "0", "Ctrl+O opened the overlay")



def case_hidden_cursor(game, version):
    """A game whose window thread hides its cursor (--hide-cursor): that
    thread's display count is -1. Ctrl+O brings it to 0, so the cursor shows
    over the overlay however many frames it draws; closing the overlay takes
    it back to -1; an unload with the overlay open too."""
    start_up(game, version)

    def count():
        return game.dump().number("program", "cursor_count")
    check(count() == -1, "the game's cursor count is %d, not -1" % count())
    for opening in range(2):
        open_overlay(game)
        game.send("frames 10")
        check(count() == 0, "opening %d: the cursor count with the overlay open is %d" % (opening, count()))
        if opening == 0:
            game.keys(CTRL_O)
            game.send("frames 3")
            check(count() == -1, "the cursor count after closing the overlay is %d" % count())
    game.send("unload")
    game.send("ticks 2")
    check(game.dump().one("host")["plugins"] == "0", "the plug-in is still loaded")
    check(count() == -1, "the cursor count after the unload is %d" % count())


OMITTED = ["userpause", "threads", "threadcount", "stacks", "stackcount", "hwnd", "wndproc", "update"]

CASES = {}
for v in (70, 71, 76, 77, 82, 83):
    CASES["startup-version%d" % v] = (["--game-version=%d" % v], lambda g, v=v: case_startup(g, v))
for v in (82, 83):
    CASES["overlay-version%d" % v] = (["--game-version=%d" % v], lambda g, v=v: case_overlay(g, v))
CASES["xinput"] = ([], lambda g: case_xinput(g, 90))
CASES["resize"] = ([], lambda g: case_resize(g, 90))
CASES["restart"] = (["--game-version=77"], lambda g: case_restart(g, 77))
CASES["unload"] = (["--game-version=82"], lambda g: case_unload(g, 82))
CASES["restart-incomplete"] = (["--game-version=83", "--omit=threads"], lambda g: case_restart_incomplete(g, 83))
CASES["unload-during-update"] = (["--slow-script=30"], lambda g: case_unload_during_update(g, 90, soak(300, 20)))
CASES["unhookable-wndproc"] = (["--unhookable-wndproc"], lambda g: case_unhookable_wndproc(g, 90))
CASES["exit-with-overlay"] = (["--keep-plugins"], lambda g: case_exit_with_overlay(g, 90))
CASES["unload-long-update"] = (["--slow-script=30"], lambda g: case_unload_long_update(g, 90))
CASES["hidden-cursor"] = (["--hide-cursor"], lambda g: case_hidden_cursor(g, 90))
CASES["overlay-targets"] = (["--offscreen-target", "--second-window"], lambda g: case_overlay_targets(g, 90))
for p in OMITTED:
    # The old stack-count form with 70, the old update form with 82.
    v = {"stackcount": 70, "update": 82}.get(p, 90)
    CASES["omit-" + p] = (["--game-version=%d" % v, "--omit=" + p], lambda g, v=v, p=p: case_omitted(g, v, p))



if __name__ == "__main__":
    sys.exit(main(CASES))
