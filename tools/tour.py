#!/usr/bin/env python3
"""The tour of tools/run.sh: Brackwater.asi in the simulated game, its windows
opened one after the other and a screenshot taken of each.

    tour.py RUNNER GAME.exe OUT [GAME OPTIONS...]
    tour.py --screenshots      the screenshots' names (SCREENSHOTS), a line each

The game runs with --spike (and the options given) in OUT/run, driven over its
command channel by the end-to-end harness (tests/e2e/harness.py). Every widget
is found on the screen by its text and colour, with the finders the game
cases use; when one cannot be found the tour stops with a message naming it
and the screenshot it looked at, and exits with 1. Clicks go over the command
channel, and the screenshots are of the game window, so the tour runs on a
display with a window manager too.

Screenshots, in OUT: screenshot.png (the Components window), script-view.png
(the script list with execution times and stack sizes), paused.png
(busy_worker paused), options.png, frame-view.png (the worst frame selected),
frame-timeline.png ("Capture spikes" on, the worst spike's Frame Timeline
beside the Frame View, lag_spike's routine named by a names file and
hovered), record-view.png (a three-second routine recording with names files for two
scripts, the script "recursion" unfolded, its routine named), call-tree.png
(the table as a call tree, "nested_calls" unfolded too) and flame-graph.png (the Flame Graph window beside
the Record View). The recording is saved, the names checked in its JSON and
its path printed; then the game is quit and the plug-in's log printed.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness as h  # noqa: E402
from harness import check  # noqa: E402

# The tour's screenshots, in OUT, each with its name in the user guide's
# folder (tools/run.sh copies them there).
SCREENSHOTS = [
    ("screenshot.png", "components.png"),  # the Components window
    ("script-view.png", "script-view.png"),  # execution times and stack sizes
    ("paused.png", "paused.png"),  # busy_worker paused
    ("options.png", "options.png"),
    ("frame-view.png", "frame-view.png"),  # the worst frame selected
    ("frame-timeline.png", "frame-timeline.png"),  # a captured spike's timeline, its hitch hovered
    ("record-view.png", "record-view.png"),  # one script unfolded, its routines named
    ("call-tree.png", "call-tree.png"),  # the same table as a call tree
    ("flame-graph.png", "flame-graph.png"),  # the Flame Graph window beside it
]

WINDOW_TITLE = "^Brackwater Test Game$"
# The script whose header the Record View's shot shows unfolded, and the
# one unfolded with it in the call tree, whose calls nest (above it in the
# table, it is the one the Flame Graph draws).
UNFOLDED = "recursion"
TREE = "nested_calls"
# The names files written while the routine recording runs: script -> names
# of its routines in the order the game's dump lists them.
NAMES = {"recursion": ["main_loop", "recurse"], "nested_calls": ["main_loop", "outer", "middle", "inner"]}
# Where the text of an unfolded routine's row begins, right of the headers'
# arrows (x 75) and names (x 93).
ROUTINE_ROW_X = 95
# lag_spike's routine that does its hitch's work (the game's LagSpikeRoutine),
# and the name its names file gives it while spikes are captured.
LAG_SPIKE_ROUTINE = 0x20
HITCH_NAME = "heavy_work"
# The game window's size from the script list on.
WINDOW_SIZE = (1280, 800)
# Right of the Record View, where the Flame Graph window first opens.
FLAME_GRAPH_AREA = (570, 60, 700, 400)


def say(text):
    print("run: " + text, flush=True)


class Tour:
    def __init__(self, game, out):
        self.game = game
        self.out = out
        self.window = None

    def click(self, point):
        """A click over the command channel (move, press, release, two frames
        apart), and frames for it to reach the screen."""
        self.game.send("click %d %d" % point)
        self.game.send("frames 5")

    def shot(self, name, what=None):
        """A screenshot of the game window: in OUT when it is one of the
        tour's (`what` says what it shows), else in the working directory."""
        check(not what or name in dict(SCREENSHOTS), "%s is not in SCREENSHOTS" % name)
        self.game.send("frames 3")
        path = os.path.join(self.out if what else self.game.work, name)
        h.screenshot(path, self.window)
        if what:
            say("screenshot of %s: %s" % (what, path))
        return path

    def start(self):
        """The plug-in's start-up up to Dear ImGui, four seconds of the game's
        scripts, and the overlay opened by Ctrl+O."""
        game = self.game
        game.send("ticks 1")
        for _ in range(600):
            if "[Main] Dear ImGui initialized!" in game.log():
                break
            game.send("frames 1")
        check("[Main] Dear ImGui initialized!" in game.log(),
              "Dear ImGui was not initialized after 600 frames; the log:\n" + "\n".join(game.log()))
        say("the game's scripts run for four seconds, with one hitch")
        game.send("ticks 240")
        game.keys(h.CTRL_O)
        game.wait_for_dump(lambda d: d.one("clock")["paused"] == "1", "Ctrl+O opening the overlay")
        windows = subprocess.run(["xdotool", "search", "--name", WINDOW_TITLE],
                                 capture_output=True, text=True).stdout.split()
        check(windows, "no window named %s on display %s" % (WINDOW_TITLE, os.environ.get("DISPLAY")))
        self.window = windows[0]
        shot = self.shot("screenshot.png", "the game window with the overlay")
        check(h.overlay_shown(shot), "no Components window with its buttons: " + shot)

    def script_view(self):
        """The script list on a window large enough for the whole Brackwater
        window, once the short-lived script has ended: busy_worker's row
        selected, execution times and stack sizes shown, past the next refresh
        of the times; then busy_worker paused. Returns the glyphs of the
        names of the scripts the Record View unfolds: {name: glyphs}."""
        game = self.game
        game.send("resize %d %d" % WINDOW_SIZE)
        dump = game.wait_for_dump(lambda d: all(t["name"] != "short_lived" for t in d.live_threads().values()),
                                  "short_lived ending", frames=600)
        shot = self.shot("script-list.png")
        rows, lines = h.row_lines(shot, dump)
        for name in ("busy_worker", UNFOLDED, TREE):
            check(name in rows, "no row of %s in the Brackwater window: %s" % (name, shot))
        unfolded = {name: h.word_glyphs(shot, h.button_words(shot, rows[name])[0], rows[name])
                    for name in (UNFOLDED, TREE)}
        self.click((150, rows["busy_worker"]))
        times, stacks = h.script_view_switches(shot, lines)
        self.click(times)
        self.click(stacks)
        game.send("ticks 200")
        shot = self.shot("script-view.png", "the script list with execution times and stack sizes")
        header = h.button_words(shot, lines[1][0])
        check(len(header) == 6, "the header is not Script Name, Exec Time, Stack Size: %s %s" % (header, shot))
        pause, _ = h.thread_buttons(shot)
        self.click(pause)
        shot = self.shot("paused.png", "busy_worker paused (its row yellow)")
        y = rows["busy_worker"]
        check(h.colours(shot, (60, y - 6, 445, 12))[h.YELLOW] > 0, "busy_worker's row is not yellow: " + shot)
        return unfolded

    def components(self, shot, changes):
        """Clicks Components buttons: name -> whether its view is on after
        the click (a button already so is not clicked)."""
        buttons = h.components_buttons(shot)
        for name, on in changes:
            point, now = buttons[name]
            check(now != on, "the %s button is %s already: %s" % (name, "on" if now else "off", shot))
            self.click(point)

    def options(self):
        self.components(self.shot("components-1.png"), [("Options", True)])
        shot = self.shot("options.png", "the Options window")
        lines = h.text_lines(shot, h.WHITE, h.OPTIONS_AREA)
        check(len(lines) == 2, "not the Options window with Pause Game: %s %s" % (lines, shot))

    def frame_view(self):
        """The Brackwater window off, the Frame View on, its worst frame
        selected: the frame's breakdown shows right of the list."""
        self.components(self.shot("components-2.png"), [("Brackwater", False), ("Frame View", True)])
        shot = self.shot("frame-view-opened.png")
        worst = h.worst_frames(shot)[3]
        self.click((60, worst[1]))
        shot = self.shot("frame-view.png", "the Frame View with the worst frame selected")
        breakdown = h.text_lines(shot, h.WHITE, (216, 218, 280, 130))
        check(breakdown, "no breakdown of the selected frame: " + shot)

    def spike_capture(self):
        """A names file for lag_spike, "Capture spikes" switched on, the worst
        frames reset, one spike let happen; the worst frame that opens the
        Frame Timeline selected, and the pointer on lag_spike's routine call
        in it: its tooltip shows."""
        game = self.game
        h.write_names(game.work, "lag_spike", {LAG_SPIKE_ROUTINE: HITCH_NAME})
        shot = self.shot("frame-view-capture.png")
        point, checked, available = h.capture_switch(shot)
        check(available and not checked, "\"Capture spikes\" is not there to switch on: " + shot)
        self.click(point)
        shot = self.shot("frame-view-capturing.png")
        check(h.capture_switch(shot)[1], "\"Capture spikes\" did not switch on: " + shot)
        _, y = h.worst_frames(shot)[2]
        reset = h.pixels_of(shot, h.WHITE, (110, y - 6, 90, 12))
        check(reset, "no Reset button right of \"Worst frames\": " + shot)
        xs = [x for x, _ in reset]
        self.click(((min(xs) + max(xs)) // 2, y))
        say("capturing spikes for four seconds")
        game.send("ticks 240")
        area = h.timeline_area(*WINDOW_SIZE)
        rows = h.worst_frames(self.shot("frame-view-captured.png"))
        for rank in range(1, 6):
            self.click((60, rows[2 + rank][1]))
            shot = self.shot("frame-view-worst-%d.png" % rank)
            zone = h.box_of(shot, h.routine_colour(LAG_SPIKE_ROUTINE), area) if h.timeline_shown(shot, area) else None
            if zone:
                break
        check(zone, "no worst frame opened a Frame Timeline with lag_spike's routine in it: " + shot)
        pointer = ((zone[0] + zone[2]) // 2, (zone[1] + zone[3]) // 2)
        game.send("mouse move %d %d" % pointer)
        shot = self.shot("frame-timeline.png", "the Frame Timeline of a captured spike, its hitch hovered")
        check(len(h.tooltip_lines(shot, pointer, zone[3] + 1)) >= 3, "no tooltip over lag_spike's routine call: " + shot)

    def write_names(self):
        """Names files for the scripts of NAMES, each routine by its offset
        in the game's dump. Returns {script: {offset: name}}."""
        known = h.landmarks(self.game.dump())
        names = {}
        for script, words in NAMES.items():
            offsets = known[script][0]
            check(offsets, "%s has no routines in the game's dump" % script)
            names[script] = dict(zip(offsets, words))
            h.write_names(self.game.work, script, names[script])
        return names

    def record_view(self, unfolded):
        """A routine recording of three seconds (the first choice,
        "Routines"), names files written while it runs; the unfolded script's
        header found by its name and unfolded, its routines named; the call
        tree, then the Flame Graph window switched on; then saved. Returns
        the saved JSON's path, its contents and the names written."""
        game = self.game
        self.components(self.shot("components-3.png"), [("Frame View", False), ("Options", False),
                                                       ("Record View", True)])
        shot = self.shot("record-view-opened.png")
        controls = h.record_controls(shot)
        say("recording routines for three seconds, with names files for %s" % ", ".join(NAMES))
        self.click(controls["start_stop"])
        names = self.write_names()
        game.send("ticks 180")
        self.click(controls["start_stop"])
        expected = h.names_read_lines(names)

        def read_lines():
            # Of the names files written here (lag_spike's, from the spike
            # capture, is read too).
            return sorted(l for l in game.log() if l.startswith("[RoutineNames] ")
                          and any(l.endswith("/%s.txt" % script) for script in names))
        for _ in range(60):
            if read_lines() == expected:
                break
            game.send("frames 10")
        read = read_lines()
        check(read == expected, "the names files read: %s, expected %s" % (read, expected))
        shot = self.shot("record-view-stopped.png")
        controls = h.record_controls(shot)
        check(controls["save"], "no Save Recording button after the recording: " + shot)
        check(controls["flame_graph"], "no Flame Graph button after the trace choice: " + shot)
        lines = h.text_lines(shot, h.WHITE, h.RECORD_NAMES_AREA)
        self.click(h.find_word(shot, unfolded[UNFOLDED], h.RECORD_NAMES_AREA, UNFOLDED))
        shot = self.shot("record-view.png", "the Record View with one header unfolded, its routines named")
        unfolded_lines = h.text_lines(shot, h.WHITE, h.RECORD_NAMES_AREA)
        check(len(unfolded_lines) > len(lines), "the %s header did not unfold: %s" % (UNFOLDED, shot))
        # A routine's row is indented past the headers' arrows; named, it
        # reads as two words, the name and the key.
        routines = [words for _, words in unfolded_lines if words[0][0] >= ROUTINE_ROW_X]
        check(routines and len(unfolded_lines) - len(lines) == len(routines) and all(len(w) >= 2 for w in routines),
              "the routine rows of %s are not a name and a key each: %s %s" % (UNFOLDED, unfolded_lines, shot))

        tree, off_width = h.call_tree_button(shot)
        self.click(tree)
        shot = self.shot("call-tree-on.png")
        _, on_width = h.call_tree_button(shot)
        check(on_width < off_width, "the Call Tree button did not turn on: " + shot)
        lines = h.text_lines(shot, h.WHITE, h.RECORD_NAMES_AREA)
        self.click(h.find_word(shot, unfolded[TREE], h.RECORD_NAMES_AREA, TREE))
        shot = self.shot("call-tree.png", "the Record View's call tree, %s unfolded too" % TREE)
        check(len(h.text_lines(shot, h.WHITE, h.RECORD_NAMES_AREA)) > len(lines),
              "the %s header did not unfold: %s" % (TREE, shot))

        self.click(controls["flame_graph"])
        shot = self.shot("flame-graph.png", "the Flame Graph window beside the Record View")
        check(h.colours(shot, FLAME_GRAPH_AREA)[h.CLEAR] < 0.5 * FLAME_GRAPH_AREA[2] * FLAME_GRAPH_AREA[3],
              "no Flame Graph window right of the Record View: " + shot)

        count = len(game.log())
        self.click(controls["save"])
        # The files are written on a worker thread; its line comes when all are.
        data, _, _, saved = h.read_saved_files(game, count, "recording")
        return os.path.join(game.work, saved.group("base") + ".json"), data, names


def main():
    if sys.argv[1:] == ["--screenshots"]:
        for name, guide in SCREENSHOTS:
            print(name, guide)
        return 0
    runner, program, out = (os.path.abspath(a) for a in sys.argv[1:4])
    options = sys.argv[4:]
    work = os.path.join(out, "run")
    subprocess.run(["rm", "-rf", work], check=True)
    os.makedirs(work)
    prefix = h.wine_prefix(program)
    display = h.Display(prefix)
    say("the game is on display %s" % os.environ["DISPLAY"])
    game = None
    status = 1
    try:
        game = h.Game(runner, program, work, ["--spike"] + options)
        tour = Tour(game, out)
        tour.start()
        unfolded = tour.script_view()
        tour.options()
        tour.frame_view()
        tour.spike_capture()
        saved, data, names = tour.record_view(unfolded)
        profiles = {p["name"]: p for p in data["metadata"]["profiles"]}
        for script, named in names.items():
            traces = {int(t["key"], 16): t["name"] for t in profiles[script]["traces"]}
            check(all(traces.get(k, v) == v for k, v in named.items()) and set(named) & set(traces),
                  "%s: the saved names %s, the names file's %s" % (script, traces, named))
        say("the recording saved as %s (open it in a Chrome or Perfetto trace viewer)" % saved)
        game.quit()
        status = 0
    except h.Failure as failure:
        print("run: FAILED: %s" % failure, file=sys.stderr)
    finally:
        if game:
            game.kill(prefix)
            for line in game.messages:
                print(line)
            if status:
                print("--- the game's stderr\n" + game.stderr_text(), file=sys.stderr)
        display.close()
    log = os.path.join(work, "brackwaterlog.txt")
    print("----- " + log)
    print(open(log).read() if os.path.isfile(log) else "(no log)", end="")
    return status


if __name__ == "__main__":
    sys.exit(main())
