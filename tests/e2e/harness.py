"""The end-to-end harness: Brackwater.asi in the simulated game, under Wine.

The case files (game_test.py, no_patterns_test.py, script_view_test.py,
frame_view_test.py, capture_test.py, record_test.py, package_test.py) and
tools/tour.py use it:

- the plug-in's start-up as its log shows it (expected_log, start_up);
- the game (Game): BrackwaterGame.exe through a runner (tools/wine-run.sh) in
  a working directory, driven over its command channel (testplatform/README.md:
  keys and mouse, frames and ticks, resize, restart, unload, state dumps), or
  run to its own end (Game.wait_for_exit);
- the display (Display): the caller's X display or a virtual one of its own;
- the screen: screenshots from the X server, colours and pixels of an area,
  and the plug-in's widgets found by their text: Dear ImGui's default font is
  a 7-pixel-wide bitmap font drawn without smoothing, so text of one colour is
  exact in a screenshot; its pixels are grouped into lines and words (text_rows,
  text_lines), and a word is told by its glyphs (word_glyphs, find_word);
- real X input (xdotool): Ctrl+O and clicks that wait until the game has taken
  them in (open_overlay_by_x, click_by_x);
- main: runs one case named on the command line in a fresh working directory
  and a display, and ends the game whatever happens.
"""
import collections
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import speedscope_events  # noqa: E402

# ---------------------------------------------------------------------------
# The plug-in's start-up as the log shows it
# ---------------------------------------------------------------------------

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def read_patterns_header(path=os.path.join(SOURCE_DIR, "src", "Memory", "Patterns.h")):
    """The plug-in's byte patterns and its tables of what changes with the
    game version, read from its own header: {constant: pattern text} and
    {table: [(first version, value), ...]}, a value being a pattern's text or
    a number. AnyVersion, the first row's, is read as minus infinity."""
    with open(path) as f:
        text = f.read()
    constants = dict(re.findall(r'inline constexpr const char\* (\w+) =\s*"([^"]*)";', text))
    tables = {}
    for name, body in re.findall(r"VersionRow<[^>]*> (\w+)\[\] = \{(.*?)\};", text, re.S):
        rows = []
        for first, value in re.findall(r"\{\s*(\w+),\s*(\w+)\s*\}", body):
            rows.append((float("-inf") if first == "AnyVersion" else int(first, 0),
                         constants[value] if value in constants else int(value, 0)))
        if not rows:
            raise RuntimeError("no rows in %s of %s" % (name, path))
        tables[name] = rows
    return constants, tables


PATTERN_CONSTANTS, VERSION_TABLES = read_patterns_header()


def for_game_version(table, version):
    """The value of one of the header's version tables for a game version:
    the last row whose first version is at or below it."""
    return [value for first, value in VERSION_TABLES[table] if first <= version][-1]


# The game's names of its patterns (its --omit names; the two update forms
# and stack-count forms as its dump names them), each the plug-in's constant.
PATTERNS = {name: PATTERN_CONSTANTS[constant] for name, constant in {
    "userpause": "UserPausePattern",
    "threads": "ThreadArrayPattern",
    "threadcount": "ThreadCountPattern",
    "stacks": "StackArrayPattern",
    "stackcount_old": "StackCountPatternOld",
    "stackcount_new": "StackCountPattern",
    "hwnd": "GameWindowPattern",
    "wndproc": "WndProcPattern",
    "update_old": "ThreadUpdatePatternOld",
    "update_new": "ThreadUpdatePattern",
    "runinstr": "RunInstrCallPattern",
    "enter": "EnterHandlerPattern",
    "leave": "LeaveHandlerPattern",
}.items()}


def update_form(version):
    """The game's name of the update form that the plug-in hooks in a game
    version ("update_old" or "update_new"), and of the other one."""
    new = for_game_version("ThreadUpdatePatterns", version) == PATTERNS["update_new"]
    return ("update_new", "update_old") if new else ("update_old", "update_new")


IMGUI_LINES = ["[Main] Not saving Dear ImGui settings", "[Main] Dear ImGui initialized!"]


def invariant_tsc():
    """Whether the processor reports an invariant time-stamp counter."""
    try:
        with open("/proc/cpuinfo") as info:
            return any(line.startswith("flags") and "nonstop_tsc" in line.split() for line in info)
    except OSError:
        return False


def expected_log(version, omitted=(), unhookable_wndproc=False, branch_into_enter=False):
    """The log lines of one start-up, without the two lines of the render
    thread (IMGUI_LINES), and whether those must come too. A window procedure
    that cannot be hooked is found, and its hook refused."""
    lines = []

    def search(name, pattern, found_line):
        if name in omitted:
            lines.append('[Memory] Couldn\'t find pattern "%s"' % pattern)
            return False
        lines.append(found_line)
        return True

    search("userpause", PATTERNS["userpause"], "[fwTimer] Found rage::fwTimer::sm_bUserPause")
    threads = search("threads", PATTERNS["threads"], "[scrThread] Found rage::scrThread::sm_Threads")
    count = search("threadcount", PATTERNS["threadcount"], "[scrThread] Found rage::scrThread::_sm_cwThreads")
    search("stacks", PATTERNS["stacks"], "[scrThread] Found rage::scrThread::sm_Stacks")
    search("stackcount", for_game_version("StackCountPatterns", version),
           "[scrThread] Found rage::scrThread::_sm_cwStacks")
    # The routine tracer: nothing more is searched without the interpreter.
    if search("runinstr", PATTERNS["runinstr"], "[ScriptRoutineTracer] Hooked rage::scrThread::_RunInstr"):
        enter = search("enter", PATTERNS["enter"],
                       "[ScriptRoutineTracer] Found ENTER instruction byte to trap in rage::scrThread::_RunInstr")
        leave = search("leave", PATTERNS["leave"],
                       "[ScriptRoutineTracer] Found LEAVE instruction byte to trap in rage::scrThread::_RunInstr")
        if enter and leave:
            # Every site form the game's --site-modrm takes is one the inline
            # jump takes; a branch into the ENTER site keeps it out.
            lines.append("[ScriptRoutineTracer] Routine recording will use " +
                         ("breakpoints (BRACKWATER_ROUTINE_BREAKPOINTS is set)"
                          if os.environ.get("BRACKWATER_ROUTINE_BREAKPOINTS") is not None else
                          "breakpoints (a branch in rage::scrThread::_RunInstr lands inside the ENTER handler's "
                          "first bytes)" if branch_into_enter else "inline jumps"))
    # The event stream's clock, chosen in every start-up: the time-stamp
    # counter where the processor reports it invariant (Linux's nonstop_tsc
    # flag: CPUID 0x80000007 EDX bit 8), unless the performance counter is asked for.
    if os.environ.get("BRACKWATER_PERFORMANCE_COUNTER") is not None:
        lines.append("[ScriptRoutineTracer] Recording timestamps will use the performance counter "
                     "(BRACKWATER_PERFORMANCE_COUNTER is set)")
    elif invariant_tsc():
        lines.append("[ScriptRoutineTracer] Recording timestamps will use the processor's time-stamp counter")
    else:
        lines.append("[ScriptRoutineTracer] Recording timestamps will use the performance counter "
                     "(the processor's time-stamp counter is not invariant)")
    window = search("hwnd", PATTERNS["hwnd"], "[Hwnd] Found hWnd")
    search("wndproc", PATTERNS["wndproc"], "[Main] Couldn't hook WndProc: PrologueNotRelocatable"
           if unhookable_wndproc else "[Main] Hooked WndProc")
    search("update", for_game_version("ThreadUpdatePatterns", version),
           "[Main] Hooked rage::scrThread::Update")
    if not window:
        # No output window for the throw-away swap chain.
        lines.append("[Main] Swap Chain was invalid, aborting!")
        return lines, False
    lines.append("[Main] Hooked IDXGISwapChain::Present through vftable injection")
    lines.append("[Main] Hooked IDXGISwapChain::ResizeBuffers through vftable injection")
    if threads and count:
        lines.append("[Main] Completed Init!")
    return lines, True


# The first bytes of the hooked functions before any hook (gamecode/README.md):
# the window procedure begins xchg ax, ax; push rbx; sub rsp, 0x20 (with
# --unhookable-wndproc jrcxz in place of the xchg), both updates
# mov [rsp+8], rbx.
ORIGINAL_WNDPROC = "6690534883EC20"
UNHOOKABLE_WNDPROC = "E3"
ORIGINAL_UPDATE = "48895C2408"
JUMP = "E9"
# The routine handlers' trap sites (ENTER, LEAVE) before anything is armed.
TRAPS_AS_FOUND = {"enter": "492BC448", "leave": "492BC345"}

# The game's clear colour (RenderThread::ClearColour) and the Components
# window's text colours (green: view switched on, red: off).
CLEAR = (0x28, 0x6E, 0x5A)
GREEN = (0, 255, 0)
RED = (255, 0, 0)
CLIENT = (0, 0, 1024, 640)  # the game window's client area on the screen

# Ctrl+O as a keyboard types it.
CTRL_O = ["key down 17", "key down 79", "char 15", "key up 79", "key up 17"]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# ---------------------------------------------------------------------------
# The state dump
# ---------------------------------------------------------------------------

FIELD = re.compile(r'(\w+)=("[^"]*"|\S*)')


class Dump:
    """Records of one `dump`: a type and its key=value fields."""

    def __init__(self, lines):
        self.records = []
        for line in lines:
            kind, _, rest = line.partition(" ")
            fields = {k: v[1:-1] if v.startswith('"') else v for k, v in FIELD.findall(rest)}
            self.records.append((kind, fields))

    def all(self, kind, **match):
        return [f for k, f in self.records if k == kind and all(f.get(n) == v for n, v in match.items())]

    def one(self, kind, **match):
        found = self.all(kind, **match)
        check(len(found) == 1, "the dump has %d %s record(s) with %s" % (len(found), kind, match))
        return found[0]

    def number(self, kind, field, **match):
        return int(self.one(kind, **match)[field], 0)

    def bytes(self, name):
        return self.one("bytes", name=name)["value"]

    def live_threads(self):
        """Running threads by id."""
        return {t["id"]: t for t in self.all("thread") if t["id"] != "0" and t["state"] == "0"}


# ---------------------------------------------------------------------------
# The game, its display, its screen
# ---------------------------------------------------------------------------


def places(*arguments):
    """An answer of tools/places.sh, where the build folders and Wine
    prefixes are found."""
    return subprocess.run(["bash", os.path.join(SOURCE_DIR, "tools", "places.sh")] + list(arguments),
                          check=True, capture_output=True, text=True).stdout.strip()


class Display:
    """The caller's X display, or a virtual one of tools/display.sh's."""

    def __init__(self, prefix):
        self.server = None
        self.prefix = prefix
        if os.environ.get("DISPLAY"):
            return
        self.server = subprocess.Popen(["bash", os.path.join(SOURCE_DIR, "tools", "display.sh"), "serve"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        name = self.server.stdout.readline().strip()
        check(name != "", "no virtual X server from tools/display.sh")
        os.environ["DISPLAY"] = name
        # Wine's processes on our display end with the game, not 15 s later.
        os.environ["BRACKWATER_WINE_LINGER"] = "0"

    def close(self):
        if not self.server:
            return
        # Wine's own processes hold the display until the server goes.
        subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=self.prefix))
        self.server.stdin.close()
        self.server.wait()


class Game:
    """BrackwaterGame.exe under the runner, driven over its command channel."""

    def __init__(self, runner, program, work, arguments, stderr=None):
        """The game's standard error goes to `stderr`, by default
        game-stderr.txt in its working directory."""
        self.work = work
        self.runner, self.program = runner, program  # for a game started again
        self.arguments = list(arguments)
        self.messages = []  # the game's "[game]" lines
        self.exited = False
        self.stderr_path = stderr or os.path.join(work, "game-stderr.txt")
        self.stderr = open(self.stderr_path, "w")
        environment = dict(os.environ, BRACKWATER_WINE_DIRECT="1")
        self.process = subprocess.Popen([runner, program] + arguments, cwd=work, env=environment,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                        text=True, bufsize=1)

    def send(self, command):
        """The answer's data lines; fails on an error answer."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        data = []
        while True:
            line = self.process.stdout.readline()
            if line == "":
                raise Failure("the game ended while answering %r; its stderr:\n%s" % (command, self.stderr_text()))
            line = line.rstrip("\r\n")
            if line.startswith("[game] "):
                self.messages.append(line)
            elif line == "ok":
                return data
            elif line.startswith("error"):
                raise Failure("%r: %s" % (command, line))
            else:
                data.append(line)

    def dump(self):
        return Dump(self.send("dump"))

    def keys(self, commands):
        for command in commands:
            self.send(command)

    def log(self):
        """brackwaterlog.txt as lines; every line must end with CR LF (so the
        lines compared with a model compare the file byte for byte)."""
        path = os.path.join(self.work, "brackwaterlog.txt")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            text = f.read().decode()
        check(text == "" or text.endswith("\r\n"), "the log's last line has no CR LF: %r" % text[-40:])
        lines = text.split("\r\n")[:-1]
        check(all("\n" not in l and "\r" not in l for l in lines), "a log line ends without CR LF")
        return lines

    def wait_for_log(self, count, frames=600):
        """Presents frames until the log has `count` lines (bounded)."""
        for _ in range(frames):
            if len(self.log()) >= count:
                return
            self.send("frames 1")
        raise Failure("the log has %d lines after %d frames, expected %d:\n%s"
                      % (len(self.log()), frames, count, "\n".join(self.log())))

    def wait_for_dump(self, predicate, what, frames=300):
        """Presents frames until a dump satisfies the predicate (bounded)."""
        for _ in range(frames):
            dump = self.dump()
            if predicate(dump):
                return dump
            self.send("frames 1")
        raise Failure("after %d frames: %s did not happen" % (frames, what))

    def wait_for_exit(self, timeout=120):
        """Lets a game that was given its number of ticks (--ticks=N) run to
        its own end; it must exit with 0."""
        self.process.stdin.close()
        try:
            for line in self.process.stdout:
                if line.startswith("[game] "):
                    self.messages.append(line.rstrip("\r\n"))
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the game did not exit within %d s" % timeout)
        self.exited = True
        check(status == 0, "the game exited with %d" % status)

    def quit(self):
        """Ends the game over its channel (nothing when it ended by itself);
        it must exit with 0 and give its final report."""
        if self.exited:
            return
        self.send("quit")
        try:
            status = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure("the game did not exit within 60 s of quit")
        self.exited = True
        for line in self.process.stdout:
            if line.startswith("[game] "):
                self.messages.append(line.rstrip("\r\n"))
        check(status == 0, "the game exited with %d" % status)
        check(any(m.startswith("[game] stopped after") for m in self.messages), "no final report of the game")

    def kill(self, prefix):
        """Ends a game that is still running (a failed case): the runner passes
        TERM on to the game; whatever of Wine's is left in the prefix is then
        killed, so that no stray game spins on through the later tests."""
        if self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix))

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr_path) as f:
            return f.read()


def screenshot(path, window="root"):
    """A screenshot of the X server's screen, or of one window (an X window
    id: then its points are the window's own)."""
    subprocess.run(["import", "-window", window, path], check=True)
    return path


def colours(path, area):
    """Colour histogram {(r, g, b): pixels} of an area (x, y, width, height)."""
    x, y, width, height = area
    text = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                           "-depth", "8", "-format", "%c", "histogram:info:-"],
                          check=True, capture_output=True, text=True).stdout
    histogram = collections.Counter()
    for line in text.splitlines():
        m = re.match(r"\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)", line)
        if m:
            histogram[tuple(int(v) for v in m.group(2, 3, 4))] += int(m.group(1))
    return histogram


def pixels_of(path, colour, area):
    """Every pixel of one colour in an area, as (x, y) screen points, top to
    bottom and left to right. The area comes as a binary PPM (its header gives
    the size of the crop, smaller where the area leaves the screen): parsing
    ImageMagick's text form of it took seconds a call."""
    x0, y0, width, height = area
    ppm = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (width, height, x0, y0), "+repage",
                          "-depth", "8", "ppm:-"], check=True, capture_output=True).stdout
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
    check(header, "%s: not an 8-bit PPM crop" % path)
    columns = int(header.group(1))
    pixels = ppm[header.end():]
    wanted = bytes(colour)
    found = []
    at = pixels.find(wanted)
    while at >= 0:
        if at % 3 == 0:
            found.append((x0 + at // 3 % columns, y0 + at // 3 // columns))
            at = pixels.find(wanted, at + 3)
        else:
            at = pixels.find(wanted, at + 1)
    return found


# The Components window: at (half the window's width, 100), small.
COMPONENTS_AREA = (512, 100, 200, 140)


def overlay_shown(path):
    """The Components window with its Brackwater button: green or red text."""
    histogram = colours(path, COMPONENTS_AREA)
    return histogram[GREEN] + histogram[RED] > 0


def only_game_colour(path):
    histogram = colours(path, CLIENT)
    return list(histogram) == [CLEAR]


def text_rows(path, colour, area):
    """The rows of text in this colour in an area, top to bottom, each as the
    centre (x, y) of its pixels; a gap of more than 3 pixel rows parts two."""
    points = sorted(pixels_of(path, colour, area), key=lambda p: p[1])
    rows = []
    for point in points:
        if rows and point[1] - rows[-1][-1][1] <= 3:
            rows[-1].append(point)
        else:
            rows.append([point])
    centres = []
    for row in rows:
        xs = [x for x, _ in row]
        ys = [y for _, y in row]
        centres.append(((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2))
    return centres


def button_centre(path, colour, row=0):
    """Centre of a row of text in this colour in the Components window (row 0
    in green at load: the Brackwater button; in red: Record View, Options,
    Frame View)."""
    rows = text_rows(path, colour, COMPONENTS_AREA)
    check(len(rows) > row, "no text row %d in %s in the Components window" % (row, colour))
    return rows[row]


# ---------------------------------------------------------------------------
# The plug-in's windows found by their text
# ---------------------------------------------------------------------------
# New Dear ImGui windows first appear at (60, 60) (the Frame View at (10, 10)),
# in the default style and font. Points are those of the game window's client
# area, which sits at the screen's origin on a display without a window manager.

WHITE = (255, 255, 255)
YELLOW = (255, 255, 0)
# The "Brackwater" window, left of the Components window (at x 512).
SCRIPT_AREA = (60, 60, 445, 700)
# The Components window's buttons, in this order; their part right of x 562,
# which the windows at (60, 60) leave uncovered.
COMPONENTS = ["Brackwater", "Record View", "Options", "Frame View"]
COMPONENTS_RIGHT = (562, 100, 150, 120)
# The Options window; the Frame View's first line ("Capture spikes", its
# checkbox at the left, the reason when it is unavailable at its right), and
# its figures, worst frames and table (left part), under its graph.
OPTIONS_AREA = (60, 60, 325, 55)
FRAME_VIEW_CAPTURE_LINE = (18, 37, 479, 19)
FRAME_VIEW_BELOW_GRAPH = (18, 183, 180, 460)
# The Record View's two lines of controls (buttons, clock, trace choice), the
# frame limit's, the filter's and the call tree switch's lines under them, and
# the table's name column (the first, the narrowest with six columns) below
# its column titles (which sort the rows when clicked).
RECORD_CONTROLS_AREA = (60, 85, 440, 45)
RECORD_NAMES_AREA = (60, 221, 137, 529)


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


def button_words(shot, y, area=SCRIPT_AREA):
    """The words of white text on the line at y in an area."""
    lines = text_lines(shot, WHITE, (area[0], y - 6, area[2], 12))
    check(lines, "no text at y %d: %s" % (y, shot))
    return lines[0][1]


def centre(word, y):
    return ((word[0] + word[1]) // 2, y)


def glyphs(shot, x, y, count):
    """The white pixels of `count` characters of the 7-pixel font from x on
    the text line centred at y, relative to (x, y)."""
    return sorted((px - x, py - y) for px, py in pixels_of(shot, WHITE, (x, y - 7, 7 * count, 15)))


def word_glyphs(shot, word, y, colour=WHITE, rows=15):
    """The pixels of one word (x left, x right) in white (or another colour)
    on the line at y (the `rows` around it), relative to the word's own top
    left pixel: the same text gives the same set wherever it is drawn, in
    whatever colour."""
    points = pixels_of(shot, colour, (word[0], y - rows // 2, word[1] - word[0] + 1, rows))
    check(points, "no text in %s at %s, y %d: %s" % (colour, word, y, shot))
    top = min(py for _, py in points)
    return frozenset((px - word[0], py - top) for px, py in points)


def find_word(shot, text_glyphs, area, what):
    """The centre of the word in white in an area whose glyphs are
    `text_glyphs` (word_glyphs of the same text elsewhere); fails when no
    word or more than one matches."""
    found = [centre(word, y) for y, words in text_lines(shot, WHITE, area) for word in words
             if word_glyphs(shot, word, y) == text_glyphs]
    check(len(found) == 1, "%d words read %s in %s: %s" % (len(found), what, area, shot))
    return found[0]


def live_by_slot(dump):
    threads = dump.live_threads().values()
    return sorted(threads, key=lambda t: int(t["slot"]))


def row_lines(shot, dump):
    """The y of each thread's row in the Brackwater window: the white lines
    after the title and the header, one per live thread in slot order (red
    and yellow rows are found apart). The rows, and every white line."""
    lines = text_lines(shot, WHITE, SCRIPT_AREA)
    threads = live_by_slot(dump)
    check(len(lines) >= 2 + len(threads) + 2, "%d lines of text for %d threads: %s" % (len(lines), len(threads), shot))
    return {t["name"]: lines[2 + i][0] for i, t in enumerate(threads)}, lines


def thread_buttons(shot):
    """With a row selected in the Brackwater window: the points of "Pause"
    (the white word left of the red "Kill") and of "Kill"."""
    kill = text_lines(shot, RED, SCRIPT_AREA)
    check(kill, "no Kill button: " + shot)
    kill_y, kill_words = kill[-1]
    buttons = text_lines(shot, WHITE, (60, kill_y - 6, 445, 12))
    check(buttons, "no Pause button left of Kill: " + shot)
    return (buttons[0][1][0][0] + 15, kill_y), ((kill_words[0][0] + kill_words[-1][1]) // 2, kill_y)


def script_view_switches(shot, lines):
    """The points of "Show Execution Times" and "Show Stack Sizes": the first
    words of the last two of the Brackwater window's white lines."""
    times_y, stacks_y = lines[-2][0], lines[-1][0]
    return centre(button_words(shot, times_y)[0], times_y), centre(button_words(shot, stacks_y)[0], stacks_y)


def components_buttons(shot):
    """The Components window's buttons: name -> (a point on the button's
    uncovered part, whether its view is on: green text, else red)."""
    rows = sorted([(y, x, True) for x, y in text_rows(shot, GREEN, COMPONENTS_RIGHT)]
                  + [(y, x, False) for x, y in text_rows(shot, RED, COMPONENTS_RIGHT)])
    check(len(rows) == len(COMPONENTS), "%d buttons in the Components window, not %d: %s"
          % (len(rows), len(COMPONENTS), shot))
    return {name: ((x, y), on) for name, (y, x, on) in zip(COMPONENTS, rows)}


def worst_frames(shot):
    """The Frame View's rows of text under its graph: the figures (2), "Worst
    frames" with Reset, then five worst frames, each as its centre."""
    rows = text_rows(shot, WHITE, FRAME_VIEW_BELOW_GRAPH)
    check(len(rows) >= 8, "fewer than five worst frames under the graph: %d rows of text in %s" % (len(rows), shot))
    return rows


# The "Capture spikes" checkbox's box at the left edge of the Frame View's
# first line (FRAME_VIEW_CAPTURE_LINE), a frame height (19 pixels) square,
# its label right of it, white while it can be switched (dimmed, and a reason
# in grey beside it, while not). Dear ImGui's dark style draws the check mark
# in CHECK_MARK.
CAPTURE_BOX_X = 18
CHECK_MARK = (66, 150, 250)


def capture_switch(shot):
    """The Frame View's "Capture spikes" checkbox: (a point on its box,
    whether it is checked, whether it is available: its label in white)."""
    lines = text_lines(shot, WHITE, FRAME_VIEW_CAPTURE_LINE)
    available = bool(lines) and lines[0][1][0][0] < CAPTURE_BOX_X + 40
    y = FRAME_VIEW_CAPTURE_LINE[1] + FRAME_VIEW_CAPTURE_LINE[3] // 2
    box = (CAPTURE_BOX_X, FRAME_VIEW_CAPTURE_LINE[1], 19, FRAME_VIEW_CAPTURE_LINE[3])
    checked = bool(pixels_of(shot, CHECK_MARK, box))
    return (CAPTURE_BOX_X + 9, y), checked, available


def switch_capture(game, on, name="capture"):
    """Switches "Capture spikes" on (or off) by a real click on its box, and
    checks that the screen shows it so. The screenshot after the click."""
    shot = screenshot(os.path.join(game.work, name + "-before.png"))
    point, checked, available = capture_switch(shot)
    check(available, "\"Capture spikes\" is not available: " + shot)
    check(checked != on, "\"Capture spikes\" is %s already: %s" % ("on" if checked else "off", shot))
    click_by_x(game, point)
    shot = screenshot(os.path.join(game.work, name + ".png"))
    _, checked, _ = capture_switch(shot)
    check(checked == on, "a click on \"Capture spikes\" did not switch it %s: %s" % ("on" if on else "off", shot))
    return shot


# The "Frame Timeline" window as it first opens, right of the Frame View and
# below the Components window: at (515, 250), on the game's 1024 x 640 window
# 499 x 380 (timeline_area gives it for another size). Its first line: the
# headline ("Frame N: X ms of script time") and "Save Frame" at a fixed place
# right of it; then the time axis; then the rows on the drawing's background,
# one per script thread: a line with the thread's colour square and name, its
# updates as bars in its colour, its routine calls nested under them in each
# routine's colour (routine_colour), named inside in dark text
# (TIMELINE_LABEL) where they are wide enough.
TIMELINE_AREA = (515, 250, 499, 380)
TIMELINE_HEADLINE = (0, 22, 0, 28)  # from the window's top left, its width
TIMELINE_SAVE_X = 318  # the button's left edge, from the window's left
TIMELINE_BACKGROUND = (20, 20, 24)
TIMELINE_LABEL = (20, 20, 20)


def routine_colour(key):
    """The colour of a routine's bars and zones (RoutineColour): a hash of its
    key."""
    h = (key * 0x9E3779B1) & 0xFFFFFFFF
    return (205 + (h >> 27), 90 + ((h >> 16) & 0x7F), 30 + ((h >> 8) & 0x3F))


def timeline_area(width, height):
    """The Frame Timeline window's first place on a game window of this
    size (FrameTimelineWindowPos, FrameTimelineWindowSize)."""
    return (515, 250, min(max(width - 525, 400), 900), min(max(height - 260, 250), 540))


def timeline_shown(shot, area=TIMELINE_AREA):
    """Whether the Frame Timeline window is on the screen: its drawing's
    background fills much of its place."""
    return colours(shot, area)[TIMELINE_BACKGROUND] > area[2] * area[3] // 4


def timeline_save_button(shot, area=TIMELINE_AREA):
    """The centre of "Save Frame", right of the timeline's headline at a
    fixed place (TIMELINE_SAVE_X from the window's left); None while a save
    is under way ("Saving…" in its place)."""
    lines = text_lines(shot, WHITE, (area[0] + TIMELINE_SAVE_X, area[1] + TIMELINE_HEADLINE[1],
                                     area[2] - TIMELINE_SAVE_X, TIMELINE_HEADLINE[3]))
    check(lines, "nothing at the place of \"Save Frame\" in the Frame Timeline window: " + shot)
    y, words = lines[0]
    return ((words[0][0] + words[-1][1]) // 2, y) if len(words) == 2 else None


def timeline_drawing(shot, area=TIMELINE_AREA):
    """The rows' drawing: its left and right edge (x), found by its
    background."""
    xs = [x for x, _ in pixels_of(shot, TIMELINE_BACKGROUND, area)]
    check(xs, "no timeline drawing in the Frame Timeline window: " + shot)
    return min(xs), max(xs)


def box_of(shot, colour, area):
    """The bounding box (x0, y0, x1, y1) of the pixels of a colour in an
    area, or None."""
    points = pixels_of(shot, colour, area)
    if not points:
        return None
    xs, ys = [x for x, _ in points], [y for _, y in points]
    return min(xs), min(ys), max(xs), max(ys)


TOOLTIP_PITCH = 13


def tooltip_lines(shot, pointer, top):
    """The white lines of a tooltip shown with the pointer at `pointer`,
    looked for from `top` down (below whatever white the hovered item has):
    Dear ImGui puts it right of the pointer, clear of the cursor's shape. The
    lines of one text are a font size (TOOLTIP_PITCH) apart, closer than
    text_lines parts them, so they are cut at that pitch from the first;
    each comes as the middle of its band of rows and its words (give
    word_glyphs rows=TOOLTIP_PITCH for them)."""
    x, _ = pointer
    area = (x + 20, top, 260, 80)
    points = pixels_of(shot, WHITE, area)
    if not points:
        return []
    first = max(min(y for _, y in points) - 2, top)  # the tallest glyphs begin 2 rows into a line
    lines = []
    for band in range(first, area[1] + area[3], TOOLTIP_PITCH):
        found = text_lines(shot, WHITE, (area[0], band, area[2], TOOLTIP_PITCH))
        if not found:
            break
        lines.append((band + TOOLTIP_PITCH // 2, found[0][1]))
    return lines


def record_controls(shot):
    """The Record View's controls by their words: the Start/Stop button (the
    first two words of the first line), the save button (the last two words
    of that line, after the clock; None while it is disabled, dimmed) and the
    "WAIT calls" and "Routines" choices (the third to fifth words of the
    second line, after "Trace by:"; the buttons behind them are not
    choices)."""
    lines = text_lines(shot, WHITE, RECORD_CONTROLS_AREA)
    check(len(lines) == 2 and len(lines[0][1]) in (4, 6) and len(lines[1][1]) >= 5,
          "not the Record View's two lines of controls: %s %s" % (lines, shot))
    (y, buttons), (choice_y, choices) = lines

    def span(words, at):
        return ((words[0][0] + words[-1][1]) // 2, at)
    return {"start_stop": span(buttons[:2], y), "save": span(buttons[-2:], y) if len(buttons) == 6 else None,
            "wait_calls": span(choices[2:4], choice_y), "routines": span(choices[4:5], choice_y),
            "flame_graph": span(choices[5:8], choice_y) if len(choices) >= 8 else None}


# The Record View's line above its table: the "Call Tree: Off" button first.
RECORD_CALL_TREE_LINE = (60, 178, 440, 22)


def call_tree_button(shot):
    """The Record View's "Call Tree: Off"/"Call Tree: On" button by its three
    words: (its centre, the width of its last word, which "On" makes
    narrower than "Off")."""
    lines = text_lines(shot, WHITE, RECORD_CALL_TREE_LINE)
    check(len(lines) == 1 and len(lines[0][1]) >= 3,
          "no Call Tree button above the Record View's table: %s %s" % (lines, shot))
    y, words = lines[0]
    return ((words[0][0] + words[2][1]) // 2, y), words[2][1] - words[2][0]


def landmarks(dump):
    """{script: (routines, waits)} as the game lists them in its dump: the
    offsets where each script's routines begin and where it can stop."""
    def offsets(text):
        return [] if text == "none" else [int(v, 16) for v in text.split(",")]
    return {s["name"]: (offsets(s["routines"]), offsets(s["waits"])) for s in dump.all("script")}


def write_names(work, script, names):
    """brackwater-names/SCRIPT.txt in the game's working directory, with
    Windows line ends: {routine offset: name}."""
    folder = os.path.join(work, "brackwater-names")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, script + ".txt"), "w", newline="\r\n") as f:
        f.write("# routines of %s\n" % script)
        for offset, name in sorted(names.items()):
            f.write("0x%X %s\n" % (offset, name))


# The log's line about a save's three files, by what was saved: the group
# "base" is the files' name without its ending, "frame" a saved frame's number.
SAVED_LINES = {
    "recording": re.compile(r"\[RecordView\] Saved recording (?P<base>brackwater-recording-\d{8}-\d{6}(?:-\d+)?)"
                            r"\.json, \.csv and \.speedscope\.json"),
    "frame": re.compile(r"\[FrameView\] Saved frame (?P<base>brackwater-frame-(?P<frame>\d+)-\d{8}-\d{6}(?:-\d+)?)"
                        r"\.json, \.csv and \.speedscope\.json"),
}


def saved_files(work, line, kind, where=""):
    """The files of a save of `kind` ("recording" or "frame", SAVED_LINES)
    read back from `work` after the log's `line` about them: the JSON, the
    CSV's rows, the speedscope file as speedscope reads it, its events
    checked (speedscope_events.faults), and the line's match. `where` leads
    the messages."""
    m = SAVED_LINES[kind].fullmatch(line)
    check(m, "%sthe save's log line: %r" % (where, line))
    base = os.path.join(work, m.group("base"))
    with open(base + ".json", encoding="utf-8") as f:
        data = json.load(f)
    with open(base + ".csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    speedscope = speedscope_events.load(base + ".speedscope.json")
    faults = speedscope_events.faults(speedscope)
    check(not faults, "%s%s.speedscope.json: %s" % (where, base, faults[:3]))
    return data, rows, speedscope, m


def read_saved_files(game, count, kind):
    """saved_files of the save whose line follows the `count` lines the log
    had before the click, once it is there."""
    game.wait_for_log(count + 1)
    return saved_files(game.work, game.log()[count], kind)


def names_read_lines(names):
    """The log lines of names files read: {script: {offset: name}}."""
    return sorted("[RoutineNames] Read %d routine names from brackwater-names/%s.txt" % (len(n), script)
                  for script, n in names.items())


# ---------------------------------------------------------------------------
# Checks shared by the cases
# ---------------------------------------------------------------------------


def start_up(game, version, omitted=(), unhookable_wndproc=False):
    """Waits for the whole start-up and checks the log against the model."""
    lines, imgui = expected_log(version, omitted, unhookable_wndproc, "--branch-into-enter" in game.arguments)
    game.wait_for_log(len(lines) + (2 if imgui else 0))
    game.send("frames 2")  # nothing more may come
    log = game.log()
    rest = [l for l in log if l not in IMGUI_LINES]
    check(rest == lines, "the log differs from the model:\n--- expected\n%s\n--- brackwaterlog.txt\n%s"
          % ("\n".join(lines), "\n".join(log)))
    if imgui:
        # From the render thread, at the first frame after the Present patch,
        # which the two Hooked lines of the swap chain come before.
        at = log.index(IMGUI_LINES[0])
        check(log[at:at + 2] == IMGUI_LINES, "the Dear ImGui lines are not together:\n" + "\n".join(log))
        hooked = log.index("[Main] Hooked IDXGISwapChain::ResizeBuffers through vftable injection")
        check(at > hooked, "Dear ImGui was set up before the swap chain's Hooked lines:\n" + "\n".join(log))
    else:
        check(not any(l in log for l in IMGUI_LINES), "Dear ImGui was set up:\n" + "\n".join(log))
    return log


PRESENT_THREADS = {"control_thread", "Brackwater.asi", "nested_calls", "busy_worker"}


def updates_once_per_tick(game, ticks=30, present=PRESENT_THREADS):
    """Every running thread, the game's and the host's, is updated once per
    tick, each update runs (no veto, no skip)."""
    before = game.dump()
    game.send("ticks %d" % ticks)
    after = game.dump()
    ran = after.number("clock", "ticks") - before.number("clock", "ticks")
    check(ran >= ticks, "%d ticks ran, asked for %d" % (ran, ticks))
    a, b = before.live_threads(), after.live_threads()
    both = sorted(set(a) & set(b), key=int)
    names = {b[i]["name"] for i in both}
    check(present <= names,
          "threads missing from the table: %s" % sorted(names))
    for i in both:
        calls = int(b[i]["calls"]) - int(a[i]["calls"])
        runs = int(b[i]["runs"]) - int(a[i]["runs"])
        check(calls == ran and runs == ran and b[i]["vetoed"] == "0" and b[i]["skipped"] == "0",
              "thread %s (%s): %d calls, %d runs in %d ticks, vetoed %s, skipped %s"
              % (i, b[i]["name"], calls, runs, ran, b[i]["vetoed"], b[i]["skipped"]))
    return after


def as_found_after_unload(game, where, first=None):
    """After an unload in the middle of a slow update (unload_during_update):
    the host holds no plug-in; the trap sites, the window procedure and both
    updates hold their bytes as found, run_instr no jump, and both swap-chain
    entries point outside the plug-in; run_instr and the entries are what
    they were after the first unload (`first`, what that call returned); the
    game is not left paused and the slow script goes on being updated.
    Returns run_instr and the entries, for the next call. `where` leads the
    messages."""
    dump = game.dump()
    check(dump.one("host")["plugins"] == "0", "%s: host %s" % (where, dump.one("host")))
    for site, found in TRAPS_AS_FOUND.items():
        check(dump.bytes(site) == found, "%s: the %s site holds %s" % (where, site, dump.bytes(site)))
    check(dump.bytes("wndproc").startswith(ORIGINAL_WNDPROC), "%s: window procedure %s"
          % (where, dump.bytes("wndproc")))
    for update in ("update_old", "update_new"):
        check(dump.bytes(update).startswith(ORIGINAL_UPDATE), "%s: %s %s" % (where, update, dump.bytes(update)))
    entries = [(e["value"], e["module"]) for e in dump.all("swapchain")]
    check(len(entries) == 2 and all(m not in ("Brackwater.asi", "none") for _, m in entries),
          "%s: swap chain %s" % (where, entries))
    now = (dump.bytes("run_instr"), entries)
    check(not now[0].startswith(JUMP), "%s: run_instr %s" % (where, now[0]))
    check(first in (None, now), "%s: run_instr and swap chain %s, after the first unload %s" % (where, now, first))
    check(dump.one("clock")["paused"] == "0", "%s: the game stays paused" % where)
    slow = dump.one("thread", name="slow_script")
    game.send("ticks 2")
    later = game.dump().one("thread", name="slow_script")
    check(int(later["runs"]) >= int(slow["runs"]) + 2, "%s: the slow script stopped" % where)
    return now


def frames_go_on(game):
    before = game.dump()
    game.send("ticks 5")
    game.send("frames 5")
    after = game.dump()
    check(after.number("clock", "ticks") > before.number("clock", "ticks"), "the game stopped ticking")
    check(after.number("render", "frames") >= before.number("render", "frames") + 5, "frames stopped")
    check(after.one("render")["present_result"] == "0x00000000", "Present failed: %s" % after.one("render"))
    return after


def table_patched(dump, by_plugin):
    for slot in ("8", "13"):
        module = dump.one("swapchain", slot=slot)["module"]
        check((module == "Brackwater.asi") == by_plugin,
              "swap-chain entry %s points into %s" % (slot, module))


def hooked(dump, name):
    return dump.bytes(name).startswith(JUMP)


def open_overlay(game):
    game.keys(CTRL_O)
    return game.wait_for_dump(lambda d: d.one("clock")["paused"] == "1", "the overlay pausing the game")


# ---------------------------------------------------------------------------
# Real X input
# ---------------------------------------------------------------------------


def xdotool(*arguments):
    subprocess.run(["xdotool"] + list(arguments), check=True)


def open_overlay_by_x(game):
    """Ctrl+O through the X server, with the pointer in the game's window."""
    xdotool("mousemove", "300", "400")
    game.wait_for_dump(lambda d: d.one("program")["cursor_x"] == "300", "the pointer reaching the window")
    xdotool("key", "ctrl+o")
    game.wait_for_dump(lambda d: d.one("clock")["paused"] == "1", "Ctrl+O from the X server opening the overlay")
    game.send("frames 3")


def click_by_x(game, point, moments=False):
    """A press and release of the real mouse button at a screen point. With
    `moments`, returns the moment just before the release (a button acts when
    it is released) and the moment the click is over, each as (the test's
    monotonic clock, the game's dump)."""
    x, y = point
    xdotool("mousemove", str(x), str(y))
    game.wait_for_dump(lambda d: (d.one("program")["cursor_x"], d.one("program")["cursor_y"]) == (str(x), str(y)),
                       "the pointer reaching (%d, %d)" % point)
    game.send("frames 2")
    # Dear ImGui samples the button once a frame: down, frames, up, frames.
    xdotool("mousedown", "1")
    game.wait_for_dump(lambda d: d.one("program")["left_button"] == "1", "the button press arriving")
    game.send("frames 2")
    before = (time.monotonic(), game.dump()) if moments else None
    xdotool("mouseup", "1")
    game.wait_for_dump(lambda d: d.one("program")["left_button"] == "0", "the button release arriving")
    # Presented is not yet on the screen: wined3d's command thread runs frames
    # behind the game's Present calls, the more so on a loaded machine (two
    # cases side by side): three frames were seen not to be enough for the
    # frame after the release to be on the screen at the next screenshot.
    game.send("frames 6")
    if moments:
        return before, (time.monotonic(), game.dump())


# ---------------------------------------------------------------------------
# Unloads, soaks and the run of one case
# ---------------------------------------------------------------------------


def unload_during_update(game, command="unload-during-update", where=""):
    """The script host unloads the plug-in from a thread of its own in the
    middle of the slow script's update: the answer's fields, checked to say
    that the unload began inside the update and waited for it (`where` leads
    the messages)."""
    answer = game.send(command)
    check(len(answer) == 1, "%sno answer line: %r" % (where, answer))
    fields = dict(FIELD.findall(answer[0]))
    check(fields.get("plugins") == "1" and fields.get("began_inside") == "1" and fields.get("waited") == "1",
          where + answer[0])
    fields["line"] = answer[0]
    return fields


def soak(full, short):
    """A soak's count: in full with BRACKWATER_SOAK=1 (tools/test.sh --soak),
    else the short count of the everyday run."""
    return full if os.environ.get("BRACKWATER_SOAK") == "1" else short


def wine_prefix(program):
    """The runner's Wine prefix for a program of a build (tools/places.sh):
    that of the test lane the caller runs in (tools/lane.sh), else the
    build's own."""
    return places("wine-prefix", program)


def main(cases):
    """Runs the case named on the command line (CASE RUNNER GAME.exe WORKDIR)
    out of `cases`: name -> (the game's arguments, the case function of the
    game[, a set-up]). WORKDIR is made afresh; the set-up, given it before the
    game starts, may return keyword arguments for Game. The game is quit at
    the end of a case that leaves it running, and killed when the case
    fails; its messages, standard error and the plug-in's log are printed."""
    name = sys.argv[1]
    runner, program, work = (os.path.abspath(a) for a in sys.argv[2:5])
    if name not in cases:
        print("unknown case %s; cases: %s" % (name, " ".join(cases)), file=sys.stderr)
        return 2
    arguments, run, *setup = cases[name]
    if os.path.exists(work):
        subprocess.run(["chmod", "-R", "u+w", work])
        shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    prefix = wine_prefix(program)
    display = Display(prefix)
    game = None
    try:
        options = setup[0](work) if setup else None
        game = Game(runner, program, work, arguments, **(options or {}))
        run(game)
        game.quit()
        print("PASS: %s" % name)
        return 0
    except Failure as failure:
        print("FAIL: %s: %s" % (name, failure), file=sys.stderr)
        return 1
    finally:
        if game:
            game.kill(prefix)
            for line in game.messages:
                print(line)
            text = game.stderr_text()
            if text:
                print("--- the game's stderr\n" + text)
            log = os.path.join(work, "brackwaterlog.txt")
            if os.path.isfile(log):
                print("--- brackwaterlog.txt\n" + open(log).read())
        display.close()
