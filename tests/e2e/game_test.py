#!/usr/bin/env python3
"""End-to-end tests of Brackwater.asi in the simulated game, under Wine.

    game_test.py CASE RUNNER GAME.exe WORKDIR

The game (BrackwaterGame.exe, with the game's code) runs in WORKDIR, made
afresh, through RUNNER (tools/wine-run.sh); this script talks with it over its
command channel (testplatform/README.md): keys and mouse, waits for frames and
ticks, resizes, restart and unload of the plug-in, state dumps. Screenshots
come from the X server, real input from xdotool. Without a DISPLAY, a virtual
X server of this script's own is used and stopped at the end.

What each case checks is said at its function (case_*). Every case also
checks the plug-in's log against a model of its start-up (expected_log) and
that the game ended normally.
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import time

# ---------------------------------------------------------------------------
# The plug-in's start-up as the log shows it
# ---------------------------------------------------------------------------

PATTERNS = {
    "userpause": "E8 ? ? ? ? F3 0F 10 44 24 4C 66 41 C7 46 18 01 00",
    "threads": "48 8B 05 ? ? ? ? 8B CB 48 8B 0C C8 83 79 10 02",
    "threadcount": "66 3B 2D ? ? ? ? 8B F5 8B FD 73 46",
    "stacks": "48 8B 1D ? ? ? ? 48 C7 C1 FF FF FF FF 4B 8D 3C 40 66 45 03 C7",
    "stackcount_old": "66 89 35 ? ? ? ? 85 FF",
    "stackcount_new": "66 89 3D ? ? ? ? 85 DB 7E 36 49 8B FD",
    "hwnd": "E8 ? ? ? ? 45 8D 46 2F",
    "wndproc": "48 83 EC 28 33 D2 B1 01 E8 ? ? ? ? 83 F8 01 0F 97 C0 48 83 C4 28 C3",
    "update_old": "48 89 5C 24 08 48 89 74 24 10 57 48 83 EC 20 80 B9 46 01 00 00 00",
    "update_new": "48 89 5C 24 08 48 89 74 24 10 57 48 83 EC 20 80 B9 4E 01 00 00 00 8B FA",
    "runinstr": "E8 ? ? ? ? 48 85 FF 48 89 1D",
    "enter": "49 2B ? 48 C1 F8 03 48 3B C1",
    "leave": "49 2B ? 45 85 C9 74 11",
}

IMGUI_LINES = ["[Main] Not saving Dear ImGui settings", "[Main] Dear ImGui initialized!"]


def expected_log(version, omitted=(), unhookable_wndproc=False):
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
    search("stackcount", PATTERNS["stackcount_new" if version > 70 else "stackcount_old"],
           "[scrThread] Found rage::scrThread::_sm_cwStacks")
    # The routine tracer: nothing more is searched without the interpreter.
    if search("runinstr", PATTERNS["runinstr"], "[ScriptRoutineTracer] Hooked rage::scrThread::_RunInstr"):
        enter = search("enter", PATTERNS["enter"],
                       "[ScriptRoutineTracer] Found ENTER instruction byte to trap in rage::scrThread::_RunInstr")
        leave = search("leave", PATTERNS["leave"],
                       "[ScriptRoutineTracer] Found LEAVE instruction byte to trap in rage::scrThread::_RunInstr")
        if enter and leave:
            # The game's handler sites are the expected sequence.
            lines.append("[ScriptRoutineTracer] Routine recording will use " +
                         ("breakpoints (BRACKWATER_ROUTINE_BREAKPOINTS is set)"
                          if os.environ.get("BRACKWATER_ROUTINE_BREAKPOINTS") is not None else "inline jumps"))
    window = search("hwnd", PATTERNS["hwnd"], "[Hwnd] Found hWnd")
    search("wndproc", PATTERNS["wndproc"], "[Main] Couldn't hook WndProc: PrologueNotRelocatable"
           if unhookable_wndproc else "[Main] Hooked WndProc")
    search("update", PATTERNS["update_new" if version > 82 else "update_old"],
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


def build_dir_of(program):
    directory = os.path.dirname(os.path.abspath(program))
    while not os.path.exists(os.path.join(directory, "CMakeCache.txt")):
        parent = os.path.dirname(directory)
        check(parent != directory, "%s is not inside a build directory" % program)
        directory = parent
    return directory


class Display:
    """The caller's X display, or a virtual one of our own."""

    def __init__(self, prefix):
        self.server = None
        self.prefix = prefix
        if os.environ.get("DISPLAY"):
            return
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        check(number != "", "Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number
        # Wine's processes on our display end with the game, not 15 s later.
        os.environ["BRACKWATER_WINE_LINGER"] = "0"

    def close(self):
        if not self.server:
            return
        # Wine's own processes hold the display until the server goes.
        subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=self.prefix))
        self.server.terminate()
        self.server.wait()


class Game:
    """BrackwaterGame.exe under the runner, driven over its command channel."""

    def __init__(self, runner, program, work, arguments):
        self.work = work
        self.messages = []  # the game's "[game]" lines
        self.stderr = open(os.path.join(work, "game-stderr.txt"), "w")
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
        """brackwaterlog.txt as lines; every line must end with CR LF."""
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

    def quit(self):
        self.send("quit")
        try:
            status = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure("the game did not exit within 60 s of quit")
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
        with open(os.path.join(self.work, "game-stderr.txt")) as f:
            return f.read()


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True)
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
# Checks shared by the cases
# ---------------------------------------------------------------------------


def start_up(game, version, omitted=(), unhookable_wndproc=False):
    """Waits for the whole start-up and checks the log against the model."""
    lines, imgui = expected_log(version, omitted, unhookable_wndproc)
    game.wait_for_log(len(lines) + (2 if imgui else 0))
    game.send("frames 2")  # nothing more may come
    log = game.log()
    rest = [l for l in log if l not in IMGUI_LINES]
    check(rest == lines, "the log differs from the model:\n--- expected\n%s\n--- brackwaterlog.txt\n%s"
          % ("\n".join(lines), "\n".join(log)))
    if imgui:
        # From the render thread, at the first frame after the Present patch.
        at = log.index(IMGUI_LINES[0])
        check(log[at:at + 2] == IMGUI_LINES, "the Dear ImGui lines are not together:\n" + "\n".join(log))
        present = log.index("[Main] Hooked IDXGISwapChain::Present through vftable injection")
        check(at > present, "Dear ImGui was set up before Present was patched:\n" + "\n".join(log))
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
# Cases
# ---------------------------------------------------------------------------


def case_startup(game, version):
    """The log of a complete start-up; the window procedure and this
    version's update hooked (E9), the other update form untouched; every
    thread updated once per tick through the hook; the swap chain's Present
    and ResizeBuffers entries pointing into the plug-in."""
    start_up(game, version)
    dump = updates_once_per_tick(game)
    active, other = ("update_new", "update_old") if version > 82 else ("update_old", "update_new")
    check(dump.one("game")["update"] == ("new" if version > 82 else "old"), "the game calls the other update")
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


def case_unload_during_update(game, version, cycles):
    """The script host unloads the plug-in from a thread of its own while the
    game's thread is in the middle of a slow script's update (about 30 ms,
    through the plug-in's update hook) and the overlay is open, and loads it
    again, `cycles` times in one run. Each time: the unload began inside the
    update and returned only after the update had (the detach waited for the
    detour), the game did not crash, every hooked function's bytes and both
    swap-chain entries are as before loading, the game is not left paused,
    and every thread, the slow one included, goes on being updated. Prints
    the figures of the run."""
    figures = collections.defaultdict(list)
    entries = None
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
        dump = game.dump()
        check(dump.one("host")["plugins"] == "0", "%s: host %s" % (where, dump.one("host")))
        check(dump.bytes("wndproc").startswith(ORIGINAL_WNDPROC), "%s: window procedure %s"
              % (where, dump.bytes("wndproc")))
        for update in ("update_old", "update_new"):
            check(dump.bytes(update).startswith(ORIGINAL_UPDATE), "%s: %s %s" % (where, update, dump.bytes(update)))
        now = [(e["value"], e["module"]) for e in dump.all("swapchain")]
        check(len(now) == 2 and all(m not in ("Brackwater.asi", "none") for _, m in now),
              "%s: swap chain %s" % (where, now))
        check(entries in (None, now), "%s: swap chain %s, after the first unload %s" % (where, now, entries))
        entries = now
        check(dump.one("clock")["paused"] == "0", "%s: the game stays paused" % where)
        slow = dump.one("thread", name="slow_script")
        game.send("ticks 2")
        later = game.dump().one("thread", name="slow_script")
        check(int(later["runs"]) >= int(slow["runs"]) + 2, "%s: the slow script stopped" % where)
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
    active = "update_new" if version > 82 else "update_old"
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


def soak(full, short):
    """A soak's count: in full with BRACKWATER_SOAK=1 (tools/test.sh --soak),
    else the short count of the everyday run."""
    return full if os.environ.get("BRACKWATER_SOAK") == "1" else short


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
CASES["overlay-targets"] = (["--offscreen-target", "--second-window"], lambda g: case_overlay_targets(g, 90))
for p in OMITTED:
    # The old stack-count form with 70, the old update form with 82.
    v = {"stackcount": 70, "update": 82}.get(p, 90)
    CASES["omit-" + p] = (["--game-version=%d" % v, "--omit=" + p], lambda g, v=v, p=p: case_omitted(g, v, p))


def main(cases=CASES):
    """Runs the case named on the command line, out of `cases` (name ->
    (the game's arguments, the case function)); record_test.py has its own."""
    name = sys.argv[1]
    runner, program, work = (os.path.abspath(a) for a in sys.argv[2:5])
    if name not in cases:
        print("unknown case %s; cases: %s" % (name, " ".join(cases)), file=sys.stderr)
        return 2
    arguments, run = cases[name]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # The runner's prefix: that of the test lane the case runs in (tools/lane.sh).
    lane = os.environ.get("BRACKWATER_LANE")
    prefix = os.path.join(build_dir_of(program), "wineprefix-lane" + lane if lane else "wineprefix")
    display = Display(prefix)
    game = None
    try:
        game = Game(runner, program, work, arguments)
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
            if os.path.exists(log):
                print("--- brackwaterlog.txt\n" + open(log).read())
        display.close()


if __name__ == "__main__":
    sys.exit(main())
