#!/usr/bin/env python3
"""End-to-end cases of the script view and the Options window, by real X
input in the simulated game, under Wine.

    script_view_test.py CASE RUNNER GAME.exe WORKDIR

Run by harness.main; the windows are found on the screen by their text with
the harness's finders (the "Brackwater" window first placed at (60, 60), its
rows and buttons lines of white text, the "Kill" button's text red and a
paused thread's row yellow). What each case checks is said at its function
(case_*).
"""
import os
import sys

from harness import (COMPONENTS_RIGHT, OPTIONS_AREA, RED, SCRIPT_AREA, WHITE, YELLOW, button_words, centre, check,
                     click_by_x, colours, frames_go_on, glyphs, main, pixels_of, row_lines, screenshot,
                     script_view_switches, start_up, text_lines, thread_buttons, updates_once_per_tick, xdotool)


def open_script_view(game, omitted=()):
    """The overlay opened by Ctrl+O from the X server, on a window large
    enough for the whole Brackwater window, once the game's short-lived
    threads are gone. The dump and the screenshot of that moment."""
    start_up(game, 90, omitted)
    game.send("resize 1280 800")
    xdotool("mousemove", "700", "700")
    game.wait_for_dump(lambda d: d.one("program")["cursor_x"] == "700", "the pointer reaching the window")
    xdotool("key", "ctrl+o")
    game.wait_for_dump(lambda d: d.number("clock", "controls_blocked_frames") > 0, "Ctrl+O opening the overlay")
    dump = game.wait_for_dump(lambda d: all(t["name"] != "short_lived" for t in d.live_threads().values()),
                              "short_lived ending", frames=600)
    game.send("frames 3")
    return dump, screenshot(os.path.join(game.work, "script-view.png"))


def thread_of(dump, name):
    found = [t for t in dump.live_threads().values() if t["name"] == name]
    check(len(found) == 1, "%d live threads named %s" % (len(found), name))
    return found[0]


def select_row(game, y):
    """Selects the row at y; the points of "Pause" and "Kill"."""
    click_by_x(game, (150, y))
    return thread_buttons(screenshot(os.path.join(game.work, "selected.png")))


def pause_and_unpause(game, pause, name, y):
    """"Pause" for the selected thread: from the next tick on the game counts
    its updates vetoed and none run, and its row at y turns yellow;
    "Unpause": it runs again."""
    click_by_x(game, pause)
    before = thread_of(game.dump(), name)
    game.send("ticks 10")
    after = thread_of(game.dump(), name)
    check(int(after["runs"]) == int(before["runs"]) and int(after["vetoed"]) >= int(before["vetoed"]) + 10,
          "%s paused: before %s, after %s" % (name, before, after))
    shot = screenshot(os.path.join(game.work, "paused.png"))
    check(colours(shot, (60, y - 6, 445, 12))[YELLOW] > 0, "the paused row is not yellow: " + shot)

    click_by_x(game, pause)  # now "Unpause"
    before = thread_of(game.dump(), name)
    game.send("ticks 10")
    after = thread_of(game.dump(), name)
    check(int(after["runs"]) >= int(before["runs"]) + 10, "%s still paused: %s" % (name, after))


def start_new_script_words(shot):
    """The words of "Start New Script", the white words of the third line
    from the bottom of the Brackwater window (a disabled "Pause" and "Kill"
    left of it are dimmed, not white)."""
    y = text_lines(shot, WHITE, SCRIPT_AREA)[-3][0]
    return y, button_words(shot, y)[-3:]


def case_script_list(game):
    """Items 1, 3 and 4: the Brackwater window lists one row per live thread
    (no row for the empty slot 0); a row selected and "Pause" pressed stops
    that thread's updates from the next tick (the game counts them vetoed)
    and paints the row yellow; "Unpause" lets it run again; the plug-in's
    own thread is not paused by "Pause"; "Kill" ends the thread through its
    own kill method and its row goes. "Start New Script" stays where it is
    whether a row is selected or not; with none selected (the killed
    thread's selection is gone), clicks where "Pause" and "Kill" are pause
    and kill nothing."""
    dump, shot = open_script_view(game)
    rows, lines = row_lines(shot, dump)
    check("startup" not in rows, "the ended startup script is listed")
    unselected = start_new_script_words(shot)

    pause, kill = select_row(game, rows["busy_worker"])
    selected = start_new_script_words(screenshot(os.path.join(game.work, "selected.png")))
    check(selected == unselected, "Start New Script at %s unselected, at %s selected" % (unselected, selected))
    pause_and_unpause(game, pause, "busy_worker", rows["busy_worker"])

    # The plug-in's own thread: "Pause" does nothing.
    click_by_x(game, (150, rows["Brackwater.asi"]))
    click_by_x(game, pause)
    before = thread_of(game.dump(), "Brackwater.asi")
    game.send("ticks 10")
    after = thread_of(game.dump(), "Brackwater.asi")
    check(after["vetoed"] == before["vetoed"], "the plug-in's own thread was paused: %s" % after)

    # Kill idle_watcher.
    click_by_x(game, (150, rows["idle_watcher"]))
    click_by_x(game, kill)
    dump = game.wait_for_dump(lambda d: d.all("ended", name="idle_watcher"), "idle_watcher ending")
    check(dump.one("ended", name="idle_watcher")["reason"] == "killed", "idle_watcher: %s" % dump.all("ended"))
    game.send("frames 3")
    shot = screenshot(os.path.join(game.work, "killed.png"))
    rows_after, _ = row_lines(shot, dump)
    check(len(rows_after) == len(rows) - 1, "rows before %s, after %s" % (sorted(rows), sorted(rows_after)))
    check(start_new_script_words(shot) == unselected, "Start New Script moved once the selection went: " + shot)

    # Nothing selected: "Pause" and "Kill" are there, and do nothing.
    before = game.dump()
    click_by_x(game, pause)
    click_by_x(game, kill)
    game.send("ticks 10")
    after = game.dump()
    check(len(after.all("ended")) == len(before.all("ended")), "a click on the disabled Kill ended %s"
          % after.all("ended")[len(before.all("ended")):])
    for id, thread in after.live_threads().items():
        check(thread["vetoed"] == before.live_threads().get(id, thread)["vetoed"],
              "a click on the disabled Pause paused %s" % thread["name"])


def show_times_and_stacks(game, shot, lines):
    """Presses "Show Execution Times" and "Show Stack Sizes" and returns the
    first one's y."""
    times, stacks = script_view_switches(shot, lines)
    click_by_x(game, times)
    click_by_x(game, stacks)
    return times[1]


def case_times_and_stacks(game):
    """Item 2: "Show Execution Times: On" adds the Exec Time column and
    "Show Stack Sizes: On" a stack size to every game thread and none to the
    host's threads; "Profile Type" switches its label. After the next
    refresh with "Average Time", busy_worker, which spins for about a
    millisecond in every update, shows at least 0.1 ms where idle_watcher
    and control_thread show "0.0...". The average, not the highest time, is
    compared: on a loaded machine one preempted update of idle_watcher can
    make its highest time anything."""
    dump, shot = open_script_view(game)
    rows, lines = row_lines(shot, dump)
    times_y = show_times_and_stacks(game, shot, lines)

    profile_y = times_y
    shot = game_shot(game, "highest.png")
    words = button_words(shot, profile_y)
    before = glyphs(shot, words[-2][0], profile_y, 7)  # "Highest"
    click_by_x(game, centre(words[-1], profile_y))
    shot = game_shot(game, "average.png")  # the frames after the release show the new label
    check(glyphs(shot, words[-2][0], profile_y, 7) != before, "the profile type did not switch: " + shot)

    game.send("ticks 200")  # past the next refresh (3 s)
    game.send("frames 3")
    shot = screenshot(os.path.join(game.work, "times-and-stacks.png"))
    header_y = lines[1][0]
    header = button_words(shot, header_y)
    check(len(header) == 6, "header words %s (Script Name Exec Time Stack Size): %s" % (header, shot))
    exec_x, stack_x = header[2][0], header[4][0]
    prefix = {name: glyphs(shot, exec_x, rows[name], 3) for name in ("busy_worker", "idle_watcher", "control_thread")}
    check(all(prefix.values()), "an Exec Time cell is empty: " + shot)
    check(prefix["idle_watcher"] == prefix["control_thread"] and prefix["busy_worker"] != prefix["idle_watcher"],
          "busy_worker's time does not stand out: " + shot)
    for name, y in rows.items():
        words = [w for w in button_words(shot, y) if w[0] >= stack_x - 2]
        hosted = name in ("control_thread", "Brackwater.asi")
        check(bool(words) != hosted, "%s: stack size cell %s: %s" % (name, words, shot))


def new_script_window(game, shot):
    """Presses "Start New Script" and returns the lines of the "New Script"
    window, which opens at (60, 60)."""
    y, words = start_new_script_words(shot)
    click_by_x(game, centre(words[0], y))
    shot = screenshot(os.path.join(game.work, "new-script.png"))
    lines = text_lines(shot, WHITE, (60, 60, 400, 100))
    check(len(lines) == 4, "New Script window lines %s: %s" % (lines, shot))
    return shot, lines


def type_script(game, shot, name, stack, burst=False):
    """Types the name and the stack size with real key presses (a stray
    character taken back with Backspace, the field's 0 deleted first) and
    presses "Start". A burst types the name with no delay between keys."""
    shot, lines = new_script_window(game, shot)
    name_y, stack_y, buttons_y = lines[1][0], lines[2][0], lines[3][0]
    click_by_x(game, (120, name_y))
    if name:
        xdotool("type", "--delay", "0" if burst else "20", name + "x")
        xdotool("key", "BackSpace")
        # A key's release waits for the frame after its press: Dear ImGui
        # takes a burst one key a frame.
        game.send("frames %d" % (2 * len(name) + 10))
    click_by_x(game, (100, stack_y))
    xdotool("key", "End", "BackSpace")
    xdotool("type", "--delay", "20", stack)
    game.send("frames 5")
    start = button_words(game_shot(game, "typed.png"), buttons_y, (60, 60, 400, 100))[-1]
    click_by_x(game, centre(start, buttons_y))


def game_shot(game, name):
    game.send("frames 2")
    return screenshot(os.path.join(game.work, name))


def case_new_script(game):
    """Item 5: "Start New Script", a name and a stack size typed with real key
    presses, "Start": the game sees script_exists, request_script, one or
    more has_script_loaded on different ticks, start_new_script with that
    stack size and release_script, all for that name, and the new thread is
    listed. Then an unknown name typed in a burst reaches script_exists
    whole and alone, an empty name calls nothing, and the fields are empty
    again."""
    dump, shot = open_script_view(game)
    rows, _ = row_lines(shot, dump)
    type_script(game, shot, "on_demand", "2048")
    dump = game.wait_for_dump(lambda d: d.all("started", name="on_demand"), "on_demand starting")
    check(dump.one("started", name="on_demand")["stack"] == "2048", "started: %s" % dump.all("started"))
    calls = dump.all("native_call")
    names = [c["native"] for c in calls]
    loaded = [c for c in calls if c["native"] == "has_script_loaded"]
    check(names == ["script_exists", "request_script"] + ["has_script_loaded"] * len(loaded)
          + ["start_new_script", "release_script"] and loaded, "native calls: %s" % names)
    check(all(c["script"] == "on_demand" for c in calls), "names: %s" % [c["script"] for c in calls])
    check(calls[-2]["argument"] == "2048", "start_new_script: %s" % calls[-2])
    ticks = [int(c["tick"]) for c in loaded]
    check(ticks == sorted(set(ticks)), "loaded tests in the same tick: %s" % ticks)
    check(loaded[-1]["result"] == "1" and all(c["result"] == "0" for c in loaded[:-1]), "loaded: %s" % loaded)
    shot = game_shot(game, "started.png")
    rows_after, _ = row_lines(shot, dump)
    check(len(rows_after) == len(rows) + 1, "no new row: " + shot)

    # An unknown name, typed in a burst: every character arrives, in order.
    unknown = "no_such_script_abcdefghijklmnopqrstuvwxyz0123456789"
    type_script(game, shot, unknown, "100", burst=True)
    game.send("ticks 5")
    later = game.dump().all("native_call")[len(calls):]
    check([(c["native"], c["script"]) for c in later] == [("script_exists", unknown)], "unknown name: %s" % later)
    type_script(game, shot, "", "100")
    game.send("ticks 5")
    check(len(game.dump().all("native_call")) == len(calls) + 1, "an empty name called natives")

    # The fields are empty for the next start.
    shot, lines = new_script_window(game, game_shot(game, "again.png"))
    check(not pixels_of(shot, WHITE, (68, lines[1][0] - 7, 200, 14)), "the name field is not empty: " + shot)


# The plug-in keeps a load request at least this long (ScriptView.h,
# ScriptLoadTimeLimit) before it gives up.
LOAD_TIME_LIMIT = 30.0


def case_script_never_loads(game):
    """A script that the game never reports loaded (script-load-ticks never):
    "Start" brings script_exists and request_script, then one
    has_script_loaded a tick. Meanwhile the plug-in's main loop goes on: the
    overlay keeps the game's controls blocked on every tick. The request is
    kept for 30 s by the game's own stamps of its native calls
    (GetTickCount64, whatever number of ticks that is on a loaded machine),
    then released (release_script) with nothing started,
    and the log says so; "Start New Script" works again and, with the game
    loading scripts again, starts the script."""
    dump, shot = open_script_view(game)
    game.send("script-load-ticks never")
    log = game.log()
    type_script(game, shot, "on_demand", "0")
    requested = game.wait_for_dump(lambda d: d.all("native_call", native="request_script"), "the load request")
    game.send("ticks 60")
    waiting = game.dump()
    blocked = waiting.number("clock", "controls_blocked_frames") - requested.number("clock", "controls_blocked_frames")
    check(blocked >= 59, "controls blocked on %d of 60 ticks while the script loads" % blocked)

    # The game stamps each native call with GetTickCount64, the clock of the
    # plug-in's bound.
    dump = game.wait_for_dump(lambda d: d.all("native_call", native="release_script"), "the release",
                              frames=int(4 * LOAD_TIME_LIMIT * 60))
    stamp = {c["native"]: int(c["ms"]) for c in dump.all("native_call")}
    kept = (stamp["release_script"] - stamp["request_script"]) / 1000.0
    print("figures: load request kept %.3f s" % kept)
    check(kept >= LOAD_TIME_LIMIT, "released after %.3f s" % kept)
    calls = dump.all("native_call")
    names = [c["native"] for c in calls]
    loaded = len(names) - 3
    check(loaded > 0 and names == ["script_exists", "request_script"] + ["has_script_loaded"] * loaded + ["release_script"],
          "native calls: %s ... %s (%d)" % (names[:4], names[-3:], len(names)))
    ticks = [int(c["tick"]) for c in calls if c["native"] == "has_script_loaded"]
    check(ticks == list(range(ticks[0], ticks[0] + loaded)), "loaded tests not one a tick: %s" % ticks)
    check(game.log() == log + ["[ScriptView] Requested script did not load in time; start dropped"],
          "the log:\n" + "\n".join(game.log()))
    check(not dump.all("started", name="on_demand"), "on_demand started")

    game.send("script-load-ticks 3")
    type_script(game, game_shot(game, "dropped.png"), "on_demand", "0")
    game.wait_for_dump(lambda d: d.all("started", name="on_demand"), "on_demand starting")


def components_button(game, shot, index):
    """The visible right end of the index-th red button of the Components
    window (the Brackwater window covers its left part)."""
    rows = text_lines(shot, RED, COMPONENTS_RIGHT)
    check(len(rows) > index, "no red button %d in the Components window: %s" % (index, shot))
    y, words = rows[index]
    return words[-1][1] - 2, y


def case_options(game):
    """Item 6: the Options window, switched on in the Components window,
    shows only "Pause Game: On" and the game is paused; pressing it gives
    "Pause Game: Off" and "Block Keyboard Inputs: On" on one line and the
    game runs; with both Off the game neither pauses nor has its controls
    blocked while the overlay is open."""
    dump, shot = open_script_view(game)
    click_by_x(game, components_button(game, shot, 1))  # "Options" (after "Record View")
    options = OPTIONS_AREA
    shot = game_shot(game, "options.png")
    lines = text_lines(shot, WHITE, options)
    check(len(lines) == 2 and len(lines[1][1]) == 3, "not Pause Game: On alone: %s %s" % (lines, shot))
    check(game.dump().one("clock")["paused"] == "1", "the game is not paused")
    y = lines[1][0]
    click_by_x(game, centre(lines[1][1][0], y))
    shot = game_shot(game, "pause-off.png")
    words = button_words(shot, y, options)
    check(len(words) == 7, "not Pause Game: Off and Block Keyboard Inputs: On: %s %s" % (words, shot))
    game.wait_for_dump(lambda d: d.one("clock")["paused"] == "0", "the game resuming")
    click_by_x(game, centre(words[3], y))
    before = game.dump()
    game.send("ticks 10")
    after = game.dump()
    check(after.number("clock", "controls_blocked_frames") == before.number("clock", "controls_blocked_frames"),
          "controls blocked with both options off")
    check(after.number("clock", "frames") > before.number("clock", "frames"), "the game's clock stands still")


def case_options_without_pause_flag(game):
    """Item 6, a game whose user-pause flag was not found: the Options window
    shows the keyboard switch alone."""
    dump, shot = open_script_view(game, ("userpause",))
    click_by_x(game, components_button(game, shot, 1))
    shot = game_shot(game, "options.png")
    lines = text_lines(shot, WHITE, OPTIONS_AREA)
    check(len(lines) == 2 and len(lines[1][1]) == 4, "not Block Keyboard Inputs: On alone: %s %s" % (lines, shot))


CHURN_THREADS = 3000


def case_churn(game):
    """Thread churn with the Brackwater window open, execution times and
    stack sizes shown: the game starts 3000 threads of its script "churn",
    ten at the beginning of each tick, in the slots that ended ones left,
    each with an id never used before; each runs four updates and ends. The
    plug-in keeps a profile record for every id it meets (never removed): its
    first index has 256 slots and is kept at most half full, so it grows at
    129, 257, 513, 1025 and 2049 records, five times, on the update thread or
    the render thread, while the other reads it. Checked: while the churn
    runs the window lists more rows than before; the game counts every churn
    thread started, updated four times with every update run (none vetoed,
    none skipped: nothing is paused) and ended by itself, with ids counting
    on; afterwards every thread is still updated once a tick and frames are
    presented, the log holds nothing after the start-up, the window shows
    exactly the lines it showed before the churn (no row of an ended
    thread), and "Pause" and "Unpause" of busy_worker by real X input still
    veto and release its updates."""
    dump, shot = open_script_view(game)
    log = game.log()
    rows, lines = row_lines(shot, dump)
    show_times_and_stacks(game, shot, lines)
    shot = game_shot(game, "before-churn.png")
    before = text_lines(shot, WHITE, SCRIPT_AREA)
    highest_id = max(int(t["id"]) for t in game.dump().all("thread"))

    game.send("churn %d 10" % CHURN_THREADS)
    game.wait_for_dump(lambda d: d.number("churn", "started") >= CHURN_THREADS // 4, "a quarter of the churn")
    shot = screenshot(os.path.join(game.work, "during-churn.png"))
    during = text_lines(shot, WHITE, SCRIPT_AREA)
    check(len(during) > len(before), "no churn rows: %d lines before, %d during: %s" % (len(before), len(during), shot))
    game.send("ticks %d" % (CHURN_THREADS // 10))
    dump = game.wait_for_dump(lambda d: d.number("churn", "ended") == CHURN_THREADS, "the churn's end")
    churn = {k: int(v) for k, v in dump.one("churn").items()}
    print("figures: churn " + " ".join("%s=%d" % item for item in churn.items()))
    updates = 4 * CHURN_THREADS
    check((churn["requested"], churn["started"], churn["ended"], churn["finished"], churn["calls"], churn["runs"],
           churn["vetoed"], churn["skipped"]) == (CHURN_THREADS,) * 4 + (updates, updates, 0, 0), "churn: %s" % churn)
    check(churn["first_id"] > highest_id and churn["last_id"] - churn["first_id"] + 1 == CHURN_THREADS
          and churn["next_id"] == churn["last_id"] + 1, "churn ids: %s, highest before %d" % (churn, highest_id))

    updates_once_per_tick(game)
    frames_go_on(game)
    check(game.log() == log, "the log after the churn:\n" + "\n".join(game.log()))
    shot = game_shot(game, "after-churn.png")
    after = text_lines(shot, WHITE, SCRIPT_AREA)
    check([y for y, _ in after] == [y for y, _ in before], "lines before the churn %s, after %s: %s"
          % ([y for y, _ in before], [y for y, _ in after], shot))
    rows, _ = row_lines(shot, game.dump())
    pause, _ = select_row(game, rows["busy_worker"])
    pause_and_unpause(game, pause, "busy_worker", rows["busy_worker"])


CASES = {
    "script-list": ([], case_script_list),
    "script-times": ([], case_times_and_stacks),
    "new-script": ([], case_new_script),
    "new-script-never-loads": ([], case_script_never_loads),
    "options": ([], case_options),
    "churn": ([], case_churn),
    "options-no-userpause": (["--omit=userpause"], case_options_without_pause_flag),
}

if __name__ == "__main__":
    sys.exit(main(CASES))
