#!/usr/bin/env python3
"""End-to-end tests of the Record View of Brackwater.asi in the simulated game,
under Wine, driven by real X input (xdotool).

    record_test.py CASE RUNNER GAME.exe WORKDIR

Run by harness.main. A case opens the overlay with Ctrl+O, switches the
Record View on in the Components window, records by clicking the window's
controls, saves the recording and checks the saved files against the game's
own script landmarks (the "script" records of its dump: where each script's
routines begin and where it can stop), its trap bytes and its threads'
counters, and the recording clock against the test's own clock and the
game's.
"""
import collections
import json
import os
import re
import subprocess
import sys
import time

import harness as h
from harness import check

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import speedscope_events  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import trace_nesting  # noqa: E402

# The Record View first appears at (60, 60), 500 x 700, in the default style
# and font; its controls are found by their words (harness.record_controls),
# the save button at a fixed place after the clock.
RECORD_VIEW_AREA = (60, 60, 440, 200)
# The clock's text ("Time: 1.23457s"), between the start/stop button and the
# save button; the table below the controls; an empty spot of the table.
CLOCK_AREA = (185, 88, 170, 16)
TABLE_AREA = (60, 130, 500, 500)
TABLE_SPOT = (300, 560)

# The game's scripts that run for the whole game (startup and short_lived end).
LASTING = {"nested_calls", "recursion", "wait_inside", "busy_worker", "idle_watcher", "Fake.ASI"}
HOSTED = {"control_thread", "Brackwater.asi"}


def open_record_view(game, version=90, started=False):
    """Start-up (unless `started`), Ctrl+O, and the Record View switched on by
    its button in the Components window (the first one in red)."""
    if not started:
        h.start_up(game, version)
    h.xdotool("mousemove", "300", "400")
    game.wait_for_dump(lambda d: d.one("program")["cursor_x"] == "300", "the pointer reaching the window")
    h.xdotool("key", "ctrl+o")
    game.wait_for_dump(lambda d: d.one("clock")["paused"] == "1", "Ctrl+O opening the overlay")
    game.send("frames 3")
    shot = h.screenshot(os.path.join(game.work, "overlay.png"))
    check(h.overlay_shown(shot), "no overlay on the screen: " + shot)
    h.click_by_x(game, h.button_centre(shot, h.RED))
    shot = h.screenshot(os.path.join(game.work, "record-view.png"))
    check(h.colours(shot, RECORD_VIEW_AREA)[h.CLEAR] == 0, "no Record View window: " + shot)


def click_control(game, name, moments=False):
    """A click by real X input on one of the Record View's controls
    ("start_stop", "save", "wait_calls", "routines"), found on the screen by
    its words."""
    shot = h.screenshot(os.path.join(game.work, "controls.png"))
    point = h.record_controls(shot)[name]
    check(point, "no %s control in the Record View: %s" % (name, shot))
    return h.click_by_x(game, point, moments)


def unfold_first_header(game):
    """A click on the first row's header: the name of the table's first
    script."""
    shot = h.screenshot(os.path.join(game.work, "headers.png"))
    lines = h.text_lines(shot, h.WHITE, h.RECORD_NAMES_AREA)
    check(lines, "no rows in the Record View's table: " + shot)
    y, words = lines[0]
    h.click_by_x(game, h.centre(words[0], y))


def record(game, mode, ticks=120, during=None):
    """Mode chosen, Start, the game ticking, Stop."""
    if mode:
        click_control(game, mode)
    click_control(game, "start_stop")
    game.send("ticks %d" % ticks)
    if during:
        during()
    click_control(game, "start_stop")


def save(game):
    """Save Recording: the log names the files; both are read back."""
    count = len(game.log())
    click_control(game, "save")
    data, rows, speedscope, saved = h.read_saved_files(game, count, "recording")
    base = os.path.join(game.work, saved.group("base"))
    # The speedscope file: as speedscope reads it, one profile per thread.
    check(len(speedscope["profiles"]) == len(data["metadata"]["profiles"]),
          "%s.speedscope.json has %d profiles for %d threads"
          % (base, len(speedscope["profiles"]), len(data["metadata"]["profiles"])))
    return data, rows, base + ".json"


def table_checks(data, rows, path):
    """The table in the JSON's metadata: ordered by total, each profile's
    traces sum to at most its total; the CSV holds the same table; the
    timeline has a named track per thread and complete events on them, the
    routine calls on tracks of their own, and the events of every track
    nest; no stream record was lost."""
    profiles = data["metadata"]["profiles"]
    check(profiles, "no profiles were recorded")
    totals = [p["totalSeconds"] for p in profiles]
    check(totals == sorted(totals, reverse=True), "profiles not ordered by total: %s" % totals)
    expected_rows = []
    for p in profiles:
        for t in p["traces"] or [None]:
            expected_rows.append((p["name"], str(p["threadId"]), "1" if p["excluded"] else "0",
                                  t["key"] if t else "", round(t["seconds"], 6) if t else None,
                                  t["name"] if t else "", str(t["calls"]) if t else "",
                                  round(t["selfSeconds"], 6) if t and t["selfSeconds"] is not None else None,
                                  str(t["openCalls"]) if t else ""))
    got_rows = [(r["script"], r["thread_id"], r["excluded"], r["key"],
                 round(float(r["seconds"]), 6) if r["seconds"] else None, r["name"], r["calls"],
                 round(float(r["self_seconds"]), 6) if r["self_seconds"] else None, r["open_calls"]) for r in rows]
    check(got_rows == expected_rows, "the CSV differs from the JSON's table:\n%s\n%s" % (got_rows, expected_rows))
    tracks = {e["tid"]: e["args"]["name"] for e in data["traceEvents"] if e["ph"] == "M" and e["name"] == "thread_name"}
    check({p["name"] for p in profiles} == set(tracks.values()), "tracks: %s" % tracks)
    events = [e for e in data["traceEvents"] if e["ph"] == "X"]
    check(events and all(e["tid"] in tracks and e["dur"] >= 0 and e["ts"] >= 0 for e in events),
          "the timeline's events: %s" % events[:5])
    check(all((e["pid"] == 2) == (e["cat"] == "routine") for e in events), "routine calls off their own tracks")
    faults = trace_nesting.nesting_faults(trace_nesting.load_events(path))
    check(not faults, "the timeline's events do not nest: %s" % faults[:3])
    check(data["metadata"]["droppedEvents"] == 0, "events dropped: %s" % data["metadata"]["droppedEvents"])
    # The fold kept up with the game: no record lost, no thread incomplete.
    check(data["metadata"]["lostEvents"] == 0, "records lost: %s" % data["metadata"]["lostEvents"])
    check(not any(p["incomplete"] for p in profiles), "incomplete: %s" % [p["name"] for p in profiles if p["incomplete"]])
    return {p["name"]: p for p in profiles}, events, tracks


def traps_as_found(game, hits=2):
    """Within two more hits at each site (a tick hits both many times) the
    trap sites hold their bytes as found."""
    game.send("ticks %d" % hits)
    dump = game.dump()
    for site, found in h.TRAPS_AS_FOUND.items():
        check(dump.bytes(site) == found, "the %s trap site holds %s" % (site, dump.bytes(site)))
    return dump


def scripts_run_on(game):
    """The game's scripts go on as without the plug-in: every thread updated
    once a tick, and the recursion script's result unchanged."""
    dump = h.updates_once_per_tick(game)
    reports = {t["name"]: t["report"] for t in dump.all("thread") if t["id"] != "0"}
    check(reports.get("recursion") == "36", "recursion reports %s" % reports.get("recursion"))


# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------


def case_waits(game):
    """WAIT calls: every game script that ran has a row; its keys are the
    offsets of the script's own WAITs and their times add up to its total;
    hosted threads are plain (excluded) rows."""
    open_record_view(game)
    record(game, "wait_calls")
    data, rows, path = save(game)
    check(data["metadata"]["traceMode"] == "WAIT calls", "mode: %s" % data["metadata"]["traceMode"])
    profiles, events, tracks = table_checks(data, rows, path)
    known = h.landmarks(game.dump())
    for name in LASTING:
        check(name in profiles, "no row for %s: %s" % (name, sorted(profiles)))
        p = profiles[name]
        keys = {int(t["key"], 16) for t in p["traces"]}
        check(not p["excluded"] and keys and keys <= set(known[name][1]),
              "%s: keys %s, the script's WAITs %s" % (name, sorted(keys), known[name][1]))
        summed = sum(t["seconds"] for t in p["traces"])
        check(abs(summed - p["totalSeconds"]) <= 1e-4 * max(1.0, p["totalSeconds"]) + 1e-6,
              "%s: traces sum to %s, total %s" % (name, summed, p["totalSeconds"]))
    for name in HOSTED:
        check(profiles.get(name, {}).get("excluded") is True, "%s is not an excluded row" % name)
    check(not any(e["cat"] == "routine" for e in events), "routine events in a WAIT recording")
    updates = [e for e in events if tracks[e["tid"]] == "busy_worker"]
    check(len(updates) >= 100, "%d updates of busy_worker on its track" % len(updates))
    # One header unfolded for the record.
    unfold_first_header(game)
    h.screenshot(os.path.join(game.work, "record-view-waits.png"))
    scripts_run_on(game)


def case_routines(game, readonly=False):
    """Routines: the keys are the game's routine offsets; an outer routine's
    time covers the routines it called; a routine across a WAIT counts at most
    its thread's update time; the radio buttons ignore clicks while
    recording; after the stop both trap sites are back as found and the
    scripts run on unchanged."""
    open_record_view(game)
    check(game.dump().one("game")["interpreter"] == ("readonly" if readonly else "writable"),
          "the interpreter's placement: %s" % game.dump().one("game"))
    record(game, "routines", during=lambda: click_control(game, "wait_calls"))
    data, rows, path = save(game)
    check(data["metadata"]["traceMode"] == "Routines", "a click changed the mode while recording")
    profiles, events, tracks = table_checks(data, rows, path)
    known = h.landmarks(traps_as_found(game))
    for name in LASTING - {"idle_watcher"}:
        check(name in profiles, "no row for %s" % name)
        keys = {int(t["key"], 16) for t in profiles[name]["traces"]}
        # The main routine (0) was entered before the start and never returns.
        check(keys <= set(known[name][0]) - {0} and (keys or len(known[name][0]) == 1),
              "%s: keys %s, the script's routines %s" % (name, sorted(keys), known[name][0]))
        # Recursion included: a routine's time is that of its outermost calls.
        for t in profiles[name]["traces"]:
            check(t["seconds"] <= profiles[name]["totalSeconds"] * 1.0001 + 1e-6,
                  "%s: routine %s took longer than its thread's updates" % (name, t["key"]))
    nested = {int(t["key"], 16): t["seconds"] for t in profiles["nested_calls"]["traces"]}
    outer, middle, inner = known["nested_calls"][0][1:4]
    check(set(nested) == {outer, middle, inner}, "nested_calls: %s" % nested)
    check(nested[outer] >= nested[middle] >= nested[inner], "nested_calls' times do not nest: %s" % nested)
    check({int(t["key"], 16) for t in profiles["recursion"]["traces"]} == {known["recursion"][0][1]},
          "recursion: %s" % profiles["recursion"]["traces"])
    calls = [e for e in events if e["cat"] == "routine" and tracks[e["tid"]] == "nested_calls"]
    check(len(calls) >= 4 * 100, "%d routine calls of nested_calls on its track" % len(calls))
    unfold_first_header(game)
    h.screenshot(os.path.join(game.work, "record-view-routines.png"))
    scripts_run_on(game)


def case_unload_recording(game):
    """The plug-in unloaded while it records routines: both trap sites are put
    back, the game runs its scripts on for three seconds and exits cleanly."""
    open_record_view(game)
    click_control(game, "start_stop")  # Routines is the first choice
    game.send("ticks 30")
    check(game.dump().bytes("enter") != h.TRAPS_AS_FOUND["enter"], "the ENTER trap is not armed while recording")
    game.send("unload")
    game.send("ticks 180")
    traps_as_found(game, 0)
    h.updates_once_per_tick(game, present=h.PRESENT_THREADS - {"Brackwater.asi"})


def case_unload_recording_during_update(game, cycles=None):
    """The plug-in unloaded by the script host from a thread of its own in the
    middle of a slow script's update while it records routines (inline jumps
    in both handler sites), and loaded again, `cycles` times (a soak: 6 in the
    everyday run, 24 with BRACKWATER_SOAK=1): no crash, the
    unload waited for the update, both handler sites, the interpreter's
    first bytes, the hooked functions and the swap chain's entries as found
    (harness.as_found_after_unload), the game not left paused, and the slow
    script goes on being updated."""
    cycles = cycles or h.soak(24, 6)
    first = None
    for cycle in range(cycles):
        if cycle:
            game.send("load")
        open_record_view(game)
        click_control(game, "start_stop")  # Routines is the first choice
        game.send("ticks 3")
        dump = game.dump()
        where = "cycle %d" % cycle
        check(dump.bytes("enter").startswith("E9") and dump.bytes("leave").startswith("E9"),
              "%s: no inline jumps while recording: %s %s" % (where, dump.bytes("enter"), dump.bytes("leave")))
        h.unload_during_update(game, where=where + ": ")
        first = h.as_found_after_unload(game, where, first)
    h.updates_once_per_tick(game, ticks=10, present=h.PRESENT_THREADS - {"Brackwater.asi"} | {"slow_script"})


def record_held(game, ticks, during=None, opened=False, held=False):
    """A routine recording of exactly `ticks` ticks: the game held (no tick
    of its own) around both clicks, so that no update is in flight at the
    start or the stop (`during`, given the game, runs after the ticks, before
    the stop, and leaves the Record View in front). The dumps before the
    start and after the stop, and the saved recording. The Record View is
    opened first unless `opened`; with `held` the caller holds the game, and
    it stays held."""
    if not opened:
        open_record_view(game)
    game.send("hold on")
    before = game.dump()
    # wait_inside's routine call lasts two updates (it waits inside): the
    # window starts on an even update of it, so that every game cuts the same
    # calls at its edges.
    if int(before.one("thread", name="wait_inside")["runs"]) % 2:
        game.send("ticks 1")
        before = game.dump()
    click_control(game, "start_stop")  # Routines is the first choice
    game.send("ticks %d" % ticks)
    if during:
        during(game)
    click_control(game, "start_stop")
    after = game.dump()
    if not held:
        game.send("hold off")
    data, rows, path = save(game)
    table_checks(data, rows, path)
    return before, after, data


def routine_calls(data):
    """{(script, key): completed calls} from the recording's timeline: one
    routine event per completed call, on its thread's track."""
    tracks = {e["tid"]: e["args"]["name"] for e in data["traceEvents"] if e["ph"] == "M" and e["name"] == "thread_name"}
    calls = collections.Counter()
    for e in data["traceEvents"]:
        if e["ph"] == "X" and e["cat"] == "routine":
            calls[(tracks[e["tid"]].split(" ")[0], e["name"])] += 1
    return calls


# Other forms of the handler sites' first instruction (the game's option
# --site-modrm): sub rsp, r9 at ENTER, sub rdi, [r15] at LEAVE, neither of
# them the rax form the game has by default.
OTHER_SITE_FORMS = "--site-modrm=E1,3F"
MECHANISM_LINE = "[ScriptRoutineTracer] Routine recording will use "


def mechanism_line(game):
    """The start-up's line naming the mechanism of routine recording (frames
    presented until the start-up has written it, bounded)."""
    for _ in range(600):
        lines = [l for l in game.log() if l.startswith(MECHANISM_LINE)]
        if lines or "[Main] Completed Init!" in game.log():
            break
        game.send("frames 1")
    check(len(lines) == 1, "not one mechanism line in the log: %s" % game.log())
    return lines[0][len(MECHANISM_LINE):]


def recorded_by(game, ticks):
    """A held routine recording of `ticks` ticks: (the recorded calls by
    (script, key), the game's own routine calls per script in those ticks).
    The saved table's calls agree with the timeline's and the game's counts,
    and each thread's self times add up to no more than its total."""
    before, after, data = record_held(game, ticks)
    check(data["metadata"]["traceMode"] == "Routines", "not a routine recording")
    game_calls = {}
    for name in ("nested_calls", "recursion", "routine_calls"):
        was, now = before.one("thread", name=name), after.one("thread", name=name)
        game_calls[name] = int(now["routine_calls"]) - int(was["routine_calls"])
    check_table_calls(data, game_calls)
    return routine_calls(data), game_calls


def check_table_calls(data, game_calls):
    """The saved table of a held recording: per script whose routines all
    return within an update, the traces' calls add up to the game's own count
    of routine calls, none open; every thread's self times add up to no more
    than its total."""
    profiles = {p["name"].split(" ")[0]: p for p in data["metadata"]["profiles"]}
    for name, count in game_calls.items():
        traces = profiles[name]["traces"]
        calls = sum(t["calls"] for t in traces)
        check(calls == count, "%s: the saved table has %d calls, the game ran %d" % (name, calls, count))
        check(all(t["openCalls"] == 0 for t in traces), "%s: calls open after a held recording: %s" % (name, traces))
    for p in data["metadata"]["profiles"]:
        self_seconds = sum(t["selfSeconds"] for t in p["traces"])
        check(self_seconds <= p["totalSeconds"] * 1.0001 + 1e-6,
              "%s: self times add up to %s, more than its total %s" % (p["name"], self_seconds, p["totalSeconds"]))


def check_calls_counted(recorded, game_calls, what):
    """For the scripts whose routines all return within an update, the calls
    recorded equal the game's own count of routine calls (ENTERs)."""
    for name in ("nested_calls", "recursion", "routine_calls"):
        calls = sum(n for (script, _), n in recorded.items() if script == name)
        check(calls == game_calls[name], "%s: %d calls recorded, the game ran %d (%s)"
              % (name, calls, game_calls[name], what))


def case_mechanisms(game, ticks=60):
    """The same scripts recorded for the same ticks with inline jumps (this
    game), with inline jumps at other forms of both sites' first instruction
    (a second game, --site-modrm) and with breakpoints (a third game, whose
    plug-in finds BRACKWATER_ROUTINE_BREAKPOINTS set): identical keys and call
    counts, each the game's own count of routine calls."""
    recorded, game_calls, lines = {}, {}, {}

    def record_in(name, current):
        lines[name] = mechanism_line(current)
        recorded[name], game_calls[name] = recorded_by(current, ticks)
        check_calls_counted(recorded[name], game_calls[name], name)
        # The mechanism named is the one used: no jump refused on the way.
        failures = [l for l in current.log() if l.startswith("[ScriptRoutineTracer] Couldn't")]
        check(not failures, "%s: %s" % (name, failures))

    record_in("inline", game)
    # Each further game takes the X input (the newest window) and quits
    # before the next one starts.
    for name, options, variable in (("inline at other site forms", [OTHER_SITE_FORMS], None),
                                    ("breakpoints", [], "BRACKWATER_ROUTINE_BREAKPOINTS")):
        work = os.path.join(game.work, name.replace(" ", "-"))
        os.makedirs(work)
        if variable:
            os.environ[variable] = "1"
        other = None
        try:
            other = h.Game(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), work,
                           ["--routine-calls"] + options)
            record_in(name, other)
            other.quit()
        finally:
            os.environ.pop(variable or "", None)
            if other:
                other.kill(h.wine_prefix(os.path.abspath(sys.argv[3])))
    check(lines == {"inline": "inline jumps", "inline at other site forms": "inline jumps",
                    "breakpoints": "breakpoints (BRACKWATER_ROUTINE_BREAKPOINTS is set)"},
          "the mechanisms chosen: %s" % lines)
    inline = recorded["inline"]
    for name in ("inline at other site forms", "breakpoints"):
        other = recorded[name]
        check(other == inline, "%s differs from inline: %s, %s" % (
            name, sorted(set(inline.items()) - set(other.items()))[:10], sorted(set(other.items()) - set(inline.items()))[:10]))
    check(game_calls["inline"]["routine_calls"] == 1000 * ticks, "routine_calls: %s" % game_calls)
    print("figures: %d ticks, routine calls recorded per script by every mechanism: %s"
          % (ticks, {n: sum(c for (s, _), c in inline.items() if s == n) for n in sorted({s for s, _ in inline})}))


def case_branch_into_enter(game, ticks=60):
    """A game whose interpreter branches to the ENTER site's second
    instruction (and whose sites have other forms): the tracer keeps the
    inline jumps out and says why, records with breakpoints every call the
    game made, and the game runs on."""
    check(mechanism_line(game) == "breakpoints (a branch in rage::scrThread::_RunInstr lands inside the ENTER "
          "handler's first bytes)", "the mechanism chosen: %s" % mechanism_line(game))
    recorded, game_calls = recorded_by(game, ticks)
    check_calls_counted(recorded, game_calls, "breakpoints")
    check(game_calls["routine_calls"] == 1000 * ticks, "routine_calls: %s" % game_calls)
    h.updates_once_per_tick(game)
    print("figures: %d ticks recorded with breakpoints, routine calls per script: %s" % (ticks, game_calls))


def area_bytes(path, area):
    """The RGB bytes of an area (x, y, width, height) of a screenshot."""
    x, y, width, height = area
    return subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                           "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout


def clock_pixels(shot):
    pixels = h.pixels_of(shot, h.WHITE, CLOCK_AREA)
    check(pixels, "no clock text at %s: %s" % (CLOCK_AREA, shot))
    return pixels


def record_clocked(game, ticks):
    """A WAIT calls recording of `ticks` ticks, each click timed; the clock's
    text changes while recording and stands still after the stop. The
    moments of the two clicks (click())."""
    click_control(game, "wait_calls")
    start = click_control(game, "start_stop", moments=True)
    running = clock_pixels(h.screenshot(os.path.join(game.work, "clock-running-1.png")))
    game.send("ticks %d" % ticks)
    shot = h.screenshot(os.path.join(game.work, "clock-running-2.png"))
    check(clock_pixels(shot) != running, "the clock stood still while recording: " + shot)
    stop = click_control(game, "start_stop", moments=True)
    stopped = clock_pixels(h.screenshot(os.path.join(game.work, "clock-stopped-1.png")))
    game.send("ticks 30")
    shot = h.screenshot(os.path.join(game.work, "clock-stopped-2.png"))
    check(clock_pixels(shot) == stopped, "the clock moved after the stop: " + shot)
    return start, stop


def elapsed(moment):
    """The game's own sum of frame times at a moment."""
    return float(moment[1].one("clock")["elapsed"])


def block_saves(game, seconds=180):
    """Folders with the temporary names of the JSON files that a save in the
    next `seconds` seconds would write (local time and UTC), so that it
    fails."""
    now = time.time()
    names = {time.strftime("brackwater-recording-%Y%m%d-%H%M%S.json.tmp", convert(now + s))
             for s in range(-2, seconds) for convert in (time.localtime, time.gmtime)}
    for name in names:
        os.mkdir(os.path.join(game.work, name))
    return names


def case_clock_wall(game):
    """"Pause Game" on (the game paused while the overlay is open): the clock
    follows the wall clock between the Start and Stop clicks, not the game's
    time, which stands still; the saved JSON carries its reading. Then a save
    that cannot write its JSON (a folder under its temporary name) logs
    "Couldn't save recording", leaves nothing under its names and loses
    nothing: the table on the screen is unchanged and the next save writes
    it."""
    open_record_view(game)
    (start_before, start_after), (stop_before, stop_after) = record_clocked(game, 150)
    check(stop_before[1].one("clock")["paused"] == "1", "the game is not paused with the overlay open")
    shown = h.screenshot(os.path.join(game.work, "stopped.png"))

    blocked = block_saves(game)
    count = len(game.log())
    click_control(game, "save")
    game.wait_for_log(count + 1)
    line = game.log()[count]
    m = re.fullmatch(r"\[RecordView\] Couldn't save recording (brackwater-recording-\d{8}-\d{6})\.json, \.csv and \.speedscope\.json", line)
    check(m and m.group(1) + ".json.tmp" in blocked, "the failed save's log line: %r" % line)
    # Nothing under the save's names but the folder that blocked it.
    left = sorted(n for n in os.listdir(game.work) if n.startswith(m.group(1)))
    check(left == [m.group(1) + ".json.tmp"], "the failed save left files: %s" % left)
    after = h.screenshot(os.path.join(game.work, "after-failed-save.png"))
    check(area_bytes(after, TABLE_AREA) == area_bytes(shown, TABLE_AREA),
          "the table changed with the failed save: %s, %s" % (shown, after))
    for name in blocked:
        os.rmdir(os.path.join(game.work, name))

    data, rows, path = save(game)
    check(rows, "the save after the failed one has no rows")
    table_checks(data, rows, path)
    clock = data["metadata"]["clockSeconds"]
    # The start acts between start_before and start_after, the stop between
    # stop_before and stop_after; the clock's last reading may be a tick old
    # (a slow one on a busy machine).
    low = stop_before[0] - start_after[0] - 0.2
    high = stop_after[0] - start_before[0] + 0.01
    check(low <= clock <= high, "clock %.3f s, wall clock between the clicks %.3f to %.3f s" % (clock, low, high))
    game_time = elapsed(stop_after) - elapsed(start_before)
    check(clock >= 2.0 and game_time < 0.1, "clock %.3f s while the game's time went %.3f s" % (clock, game_time))
    print("clock %.3f s; wall clock between the clicks %.3f to %.3f s; game time %.3f s"
          % (clock, low, high, game_time))


def switch_pause_game_off(game):
    """The Options window switched on in the Components window, its "Pause
    Game: On" pressed; the Record View brought back to the front by a click
    on its empty table."""
    shot = h.screenshot(os.path.join(game.work, "components.png"))
    options = h.text_rows(shot, h.RED, h.COMPONENTS_RIGHT)
    check(options, "no Options button right of the Record View: " + shot)
    h.click_by_x(game, options[0])  # red: off; Record View is on (green)
    shot = h.screenshot(os.path.join(game.work, "options.png"))
    rows = h.text_rows(shot, h.WHITE, h.OPTIONS_AREA)
    check(len(rows) == 2, "not the Options window with Pause Game alone: %s %s" % (rows, shot))
    h.click_by_x(game, rows[1])
    game.wait_for_dump(lambda d: d.one("clock")["paused"] == "0", "the game resuming")
    h.click_by_x(game, TABLE_SPOT)


def case_clock_game_time(game):
    """"Pause Game" off, the game's clock at half the speed of real time
    (--time-scale=0.5): the clock follows the game's frame times, about half
    the wall clock between the clicks; it lies within the game's own sums of
    frame times over the shortest and the longest stretch the recording can
    have taken, and within two frames of the game time over the recorded
    updates of one thread."""
    open_record_view(game)
    switch_pause_game_off(game)
    (start_before, start_after), (stop_before, stop_after) = record_clocked(game, 180)
    data, rows, path = save(game)
    table_checks(data, rows, path)
    clock = data["metadata"]["clockSeconds"]
    timer = stop_before[1].one("clock")
    scale, max_step = float(timer["time_scale"]), float(timer["max_step"])
    check(scale == 0.5 and timer["paused"] == "0", "the game's clock: %s" % timer)

    low, high = elapsed(stop_before) - elapsed(start_after), elapsed(stop_after) - elapsed(start_before)
    check(low - 1e-3 <= clock <= high + 1e-3, "clock %.4f s, the game's time %.4f to %.4f s" % (clock, low, high))
    wall = (stop_before[0] + stop_after[0]) / 2 - (start_before[0] + start_after[0]) / 2
    check(abs(clock - scale * wall) <= 0.1 * scale * wall, "clock %.3f s after %.3f s of wall clock" % (clock, wall))

    # Every thread is updated once a tick, right after the game's clock steps:
    # a frame lasts for the game what the counter time between two updates of
    # a thread lasted, cut to the timer's longest step and scaled. The clock
    # may hold one or two frames more (the start's and the stop's ticks) or
    # one less.
    profiles = {p["name"]: p["threadId"] for p in data["metadata"]["profiles"]}
    begins = sorted(e["ts"] / 1e6 for e in data["traceEvents"]
                    if e["ph"] == "X" and e["tid"] == profiles["idle_watcher"])
    frames = [scale * min(b - a, max_step) for a, b in zip(begins, begins[1:])]
    span = sum(frames)
    apart = (clock - span) / sorted(frames)[len(frames) // 2]
    check(-1.5 <= apart <= 2.5 or abs(clock - span) <= 2 * max(frames) + 1e-3,
          "clock %.4f s, the game time over idle_watcher's %d updates %.4f s (%.2f frames apart)"
          % (clock, len(begins), span, apart))
    print("clock %.4f s; game time %.4f to %.4f s; over the updates %.4f s (%.2f frames apart); wall clock %.3f s"
          % (clock, low, high, span, apart, wall))


def saved_names(work):
    """The files and folders of saved recordings in the working directory,
    final and temporary."""
    return sorted(n for n in os.listdir(work) if n.startswith("brackwater-recording-"))


def case_exit_during_save(game):
    """The game exits with the plug-in loaded (--keep-plugins, as a real
    script host leaves its plug-ins at the game's exit) while a large
    recording is being saved: the plug-in's detach runs inside the process
    exit, after the system has ended the save's thread, and waits for
    nothing, so the game ends at once; no file is left under a final name,
    only the cut temporary file. The game started again in the same folder:
    its first save removes that left-over file and writes its own."""
    open_record_view(game)
    # routine_calls makes 2000 routine events an update: about 1.8 million
    # timeline events, a JSON file of some hundred megabytes.
    record(game, None, ticks=900)
    count = len(game.log())
    click_control(game, "save")
    for _ in range(600):
        if any(n.endswith(".tmp") for n in saved_names(game.work)) or len(game.log()) > count:
            break
        game.send("frames 1")
    check(len(game.log()) == count, "the save ended before the exit: %s" % game.log()[count:])
    began = time.monotonic()
    game.quit()
    took = time.monotonic() - began
    log = game.log()
    check(not any("Saved recording" in l for l in log), "the save ended before the exit: %s" % log[count:])
    left = saved_names(game.work)
    check(left and all(n.endswith(".tmp") for n in left), "files of the cut save: %s" % left)
    print("the game ended %.2f s after quit, the save cut; left: %s" % (took, left))

    # The next game's log starts afresh; the first's is kept beside it.
    os.replace(os.path.join(game.work, "brackwaterlog.txt"), os.path.join(game.work, "brackwaterlog-first.txt"))
    again = h.Game(game.runner, game.program, game.work, ["--keep-plugins"],
                   stderr=os.path.join(game.work, "game-stderr-again.txt"))
    try:
        open_record_view(again)
        record(again, "wait_calls", ticks=30)
        data, rows, path = save(again)
        now = saved_names(game.work)
        base = os.path.basename(path)[:-len(".json")]
        check(now == [base + ".csv", base + ".json", base + ".speedscope.json"], "after the next save: %s (left before: %s)" % (now, left))
        check(rows, "the next save has no rows")
        again.quit()
    finally:
        again.kill(h.wine_prefix(game.program))


def case_unload_after_save(game, cycles=None):
    """The plug-in unloaded right after "Save Recording" (the unload's command
    sent 0 to 40 ms after the button's release), `cycles` times (20 in the
    everyday run, 60 with BRACKWATER_SOAK=1), and loaded again: the unload
    neither deadlocks nor crashes the game, whether it comes before the
    click is seen, while the save is handed over or while it writes; a save
    that logged "Saved recording" left its three files complete, and no temporary
    file is left."""
    cycles = cycles or h.soak(60, 20)
    saved = 0
    for cycle in range(cycles):
        where = "cycle %d" % cycle
        if cycle:
            game.send("load")
        open_record_view(game)
        record(game, "wait_calls" if cycle % 2 else None, ticks=20)
        shot = h.screenshot(os.path.join(game.work, "controls.png"))
        x, y = h.record_controls(shot)["save"]
        h.xdotool("mousemove", str(x), str(y))
        game.wait_for_dump(lambda d: (d.one("program")["cursor_x"], d.one("program")["cursor_y"]) == (str(x), str(y)),
                           "the pointer reaching the save button")
        game.send("frames 2")
        h.xdotool("mousedown", "1")
        game.wait_for_dump(lambda d: d.one("program")["left_button"] == "1", "the button press arriving")
        game.send("frames 2")
        h.xdotool("mouseup", "1")
        time.sleep(cycle % 5 * 0.01)
        game.send("unload")
        game.send("ticks 2")
        log = game.log()
        lines = [l for l in log if l.startswith("[RecordView]")]
        check(all(l.startswith("[RecordView] Saved recording ") for l in lines), "%s: %s" % (where, lines))
        for line in lines:
            _, rows, _, m = h.saved_files(game.work, line, "recording", where + ": ")
            check(rows, "%s: no rows in %s.csv" % (where, m.group("base")))
            saved += 1
        left = [n for n in saved_names(game.work) if n.endswith(".tmp")]
        check(not left, "%s: temporary files left: %s" % (where, left))
    h.updates_once_per_tick(game, ticks=10, present=h.PRESENT_THREADS - {"Brackwater.asi"})
    print("%d unloads right after the save's click; %d saves written" % (cycles, saved))


def case_routine_names(game):
    """Names files written while the Record View shows a routine recording:
    within about a second each is read (the log names it with its count of
    names), and the unfolded rows, which showed keys alone, show each
    routine's name beside its key: one word more on every routine's row, the
    scripts' rows as they were."""
    open_record_view(game)
    record(game, "routines")
    shot = h.screenshot(os.path.join(game.work, "headers.png"))
    rows = h.text_lines(shot, h.WHITE, h.RECORD_NAMES_AREA)
    check(rows, "no rows in the Record View's table: " + shot)
    for y, words in reversed(rows):  # from the bottom: an unfolded row moves only those below it
        h.click_by_x(game, h.centre(words[0], y))
    game.send("frames 3")
    before = h.text_lines(h.screenshot(os.path.join(game.work, "record-view-keys.png")), h.WHITE,
                          h.RECORD_NAMES_AREA)
    check(len(before) > len(rows), "no routine rows unfolded: %s" % before)
    known = h.landmarks(game.dump())
    count = len(game.log())
    names = {n: {offset: "routine_%d" % i for i, offset in enumerate(known[n][0])} for n in LASTING}
    for name in LASTING:
        h.write_names(game.work, name, names[name])
    game.wait_for_log(count + len(LASTING))
    read = sorted(game.log()[count:])
    expected = h.names_read_lines(names)
    check(read == expected, "the names files read: %s, expected %s" % (read, expected))
    game.send("frames 3")
    shot = h.screenshot(os.path.join(game.work, "record-view-names.png"))
    after = h.text_lines(shot, h.WHITE, h.RECORD_NAMES_AREA)
    # A line's centre may move by a pixel: the brackets reach below the digits.
    check(len(after) == len(before) and all(abs(a[0] - b[0]) <= 2 for a, b in zip(after, before)),
          "the table's lines moved: %s, %s" % (before, after))
    grown = [len(a[1]) - len(b[1]) for a, b in zip(after, before)]
    check(sorted(grown) == [0] * len(rows) + [1] * (len(before) - len(rows)),
          "words each line gained with the names (%d scripts' rows): %s; %s" % (len(rows), grown, shot))
    # The saved files carry the names beside the keys: the JSON's and the
    # CSV's tables, and the speedscope file's frames.
    data, csv_rows, path = save(game)
    profiles, _, _ = table_checks(data, csv_rows, path)
    named = 0
    for script in LASTING:
        traces = {int(t["key"], 16): t["name"] for t in profiles[script]["traces"]}
        named += len(traces)
        check(traces == {k: v for k, v in names[script].items() if k in traces},
              "%s: the JSON's names %s, the names file's %s" % (script, traces, names[script]))
        in_csv = {int(r["key"], 16): r["name"] for r in csv_rows if r["script"] == script and r["key"]}
        check(in_csv == traces, "%s: the CSV's names %s, the JSON's %s" % (script, in_csv, traces))
    check(named, "no routine of the named scripts in the saved table: %s" % profiles)
    base = path[:-len(".json")]
    frames = speedscope_events.load(base + ".speedscope.json")["shared"]["frames"]
    for script in LASTING:
        shown = sorted(f["name"] for f in frames if f["file"] == script)
        check(all(any(f == "%s (0x%X)" % (v, k) for k, v in names[script].items()) for f in shown),
              "%s: the speedscope file's frames %s, the names %s" % (script, shown, names[script]))


def case_hot_key(game):
    """Ctrl+Shift+R by real X input with the overlay closed starts a routine
    recording (the trap sites armed) while the game runs on, not paused, with
    no overlay on the screen; pressed again it stops it (the sites as found).
    The overlay opened afterwards shows that recording in the Record View, and
    it saves with the game's scripts in it."""
    h.start_up(game, 90)
    h.xdotool("mousemove", "300", "400")
    game.wait_for_dump(lambda d: d.one("program")["cursor_x"] == "300", "the pointer reaching the window")
    h.xdotool("key", "ctrl+shift+r")
    game.wait_for_dump(lambda d: d.bytes("enter") != h.TRAPS_AS_FOUND["enter"], "Ctrl+Shift+R starting a recording")
    game.send("ticks 60")
    dump = game.dump()
    check(dump.one("clock")["paused"] == "0", "the game was paused: %s" % dump.one("clock"))
    game.send("frames 3")
    shot = h.screenshot(os.path.join(game.work, "recording-hidden.png"))
    check(h.only_game_colour(shot), "something drawn over the game while recording: " + shot)
    h.xdotool("key", "ctrl+shift+r")
    game.wait_for_dump(lambda d: d.bytes("enter") == h.TRAPS_AS_FOUND["enter"], "Ctrl+Shift+R stopping the recording")
    open_record_view(game, started=True)
    shot = h.screenshot(os.path.join(game.work, "record-view-hot-key.png"))
    check(h.text_lines(shot, h.WHITE, h.RECORD_NAMES_AREA), "no rows in the Record View's table: " + shot)
    data, rows, path = save(game)
    profiles, _, _ = table_checks(data, rows, path)
    check(data["metadata"]["traceMode"] == "Routines", "mode: %s" % data["metadata"]["traceMode"])
    check(LASTING <= set(profiles), "scripts missing from the recording: %s" % sorted(profiles))
    check(data["metadata"]["clockSeconds"] >= 0.5, "a recording of %s s" % data["metadata"]["clockSeconds"])


# The "Record … frames" field, right of "Record" under the trace choice.
RECORD_FRAMES_FIELD = (145, 142)


def case_frame_limit(game):
    """"Record … frames" typed by real X input (30), the overlay closed, and
    Ctrl+Shift+R with the game held: the recording runs through 29 game ticks
    and stops by itself in the frame after the 30th, with nothing pressed:
    of the 35 ticks run, the saved recording holds 30 updates of a script."""
    open_record_view(game)
    h.click_by_x(game, RECORD_FRAMES_FIELD)
    h.xdotool("type", "30")
    game.send("frames 3")
    h.click_by_x(game, TABLE_SPOT)
    shot = h.screenshot(os.path.join(game.work, "record-frames.png"))
    h.xdotool("key", "ctrl+o")
    game.wait_for_dump(lambda d: d.one("clock")["paused"] == "0", "Ctrl+O closing the overlay")
    game.send("hold on")
    h.xdotool("key", "ctrl+shift+r")
    # Held, the recording starts in a frame and its sites are armed at the
    # next tick.
    game.send("frames 6")
    game.send("ticks 29")
    game.send("frames 3")
    check(game.dump().bytes("enter") != h.TRAPS_AS_FOUND["enter"],
          "no recording running after Ctrl+Shift+R and 29 ticks (field as typed: %s)" % shot)
    game.send("ticks 1")
    game.send("frames 6")
    # The sites are put back at a tick: those after the stop are not recorded.
    game.send("ticks 5")
    game.wait_for_dump(lambda d: d.bytes("enter") == h.TRAPS_AS_FOUND["enter"], "the recording stopping by itself")
    game.send("hold off")
    h.xdotool("key", "ctrl+o")
    game.wait_for_dump(lambda d: d.one("clock")["paused"] == "1", "Ctrl+O opening the overlay")
    game.send("frames 3")
    data, rows, path = save(game)
    profiles, events, tracks = table_checks(data, rows, path)
    check(LASTING - {"idle_watcher"} <= set(profiles), "scripts missing from the recording: %s" % sorted(profiles))
    updates = [e for e in events if e["cat"] != "routine" and tracks[e["tid"]] == "busy_worker"]
    check(len(updates) == 30, "%d updates of busy_worker recorded, not the 30 ticks" % len(updates))


CASES = {
    "record-hot-key": ([], case_hot_key),
    "record-frame-limit": ([], case_frame_limit),
    "record-exit-during-save": (["--keep-plugins", "--routine-calls"], case_exit_during_save),
    "record-unload-after-save": ([], case_unload_after_save),
    "record-clock": ([], case_clock_wall),
    "record-clock-game-time": (["--time-scale=0.5"], case_clock_game_time),
    "record-waits": ([], case_waits),
    "record-routines": ([], case_routines),
    "record-routines-readonly": (["--readonly-interpreter"], lambda g: case_routines(g, True)),
    "record-routine-names": ([], case_routine_names),
    "record-unload": ([], case_unload_recording),
    "record-unload-during-update": (["--slow-script=30"], case_unload_recording_during_update),
    "record-mechanisms": (["--routine-calls"], case_mechanisms),
    "record-branch-into-enter": (["--routine-calls", "--site-modrm=CA,D1", "--branch-into-enter"], case_branch_into_enter),
}

if __name__ == "__main__":
    sys.exit(h.main(CASES))
