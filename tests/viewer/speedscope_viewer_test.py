#!/usr/bin/env python3
"""Saved recordings in speedscope's file format, opened in speedscope itself
(the viewer, from npm, that tools/setup.sh puts in .cache/speedscope) in
headless Chromium (Debian's `chromium`, found on PATH or named by
BRACKWATER_CHROMIUM):

  speedscope_viewer_test.py SPEEDSCOPE_SAMPLE WORK_DIR

SPEEDSCOPE_SAMPLE is the native program that writes a recording through the
plug-in's writer (tests/viewer/SpeedscopeSample.cpp). Two recordings: a
small one, whose page is also taken as a screenshot, and the largest that a
save makes, a full timeline over ten seconds (about 100 MB, removed after
the case); and a saved frame, made from a kept frame's records as "Save
Frame" makes it. Each is served from 127.0.0.1 with the viewer and opened by
its URL (#profileURL=); the page has loaded it when its title is the file's
name and its tool bar names the first thread's profile, "1/8" of eight (the
frame: "1/2" of two). The large one has the generous bound of
LOAD_BOUND_SECONDS; its time is printed, not asserted.
"""
import functools
import http.server
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
VIEWER = os.path.join(ROOT, ".cache", "speedscope", "node_modules", "speedscope", "dist", "release")
LOAD_BOUND_SECONDS = 240
# What each sample's page shows once loaded: its title, its first profile
# and "1/<profiles>".
RECORDING = ("brackwater-recording-sample - speedscope", "script_0 (thread 100)", 8)
FRAME = ("brackwater-frame-sample - speedscope", "lag_spike (thread 7)", 2)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def chromium():
    named = os.environ.get("BRACKWATER_CHROMIUM")
    found = named or shutil.which("chromium") or shutil.which("chromium-browser")
    if not found:
        fail("no chromium on PATH (tools/setup.sh installs Debian's; or set BRACKWATER_CHROMIUM)")
    return found


class Server:
    """The viewer's files and one recording, from 127.0.0.1 on a free port."""

    def __init__(self, profile):
        profile_name = os.path.basename(profile)

        class Handler(http.server.SimpleHTTPRequestHandler):
            def translate_path(self, path):
                if urllib.parse.urlsplit(path).path == "/" + profile_name:
                    return profile
                return super().translate_path(path)

            def log_message(self, *args):
                pass

        handler = functools.partial(Handler, directory=VIEWER)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.base = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.url = self.base + "index.html#profileURL=" + urllib.parse.quote(self.base + profile_name, safe="")
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *args):
        self.httpd.shutdown()
        self.httpd.server_close()


def run_chromium(work, url, *arguments):
    """Chromium's headless run of the page with the arguments (--dump-dom,
    --screenshot=…): its standard output, and the seconds it took."""
    profile_dir = os.path.join(work, "chromium-profile")
    shutil.rmtree(profile_dir, ignore_errors=True)
    os.makedirs(profile_dir)
    command = [chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile_dir, "--window-size=1280,720",
               # Virtual time runs on only while the page waits for nothing
               # (the file's request, its parsing): the page is done when
               # Chromium dumps it.
               "--virtual-time-budget=30000"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # Chromium's sandbox refuses root
    command += list(arguments) + [url]
    began = time.monotonic()
    with open(os.path.join(work, "chromium-stderr.txt"), "wb") as errors:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors, cwd=work,
                                   start_new_session=True)
        try:
            out, _ = process.communicate(timeout=LOAD_BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.communicate()
            fail("chromium did not finish the page within %d s: %s" % (LOAD_BOUND_SECONDS, url))
    took = time.monotonic() - began
    if process.returncode != 0:
        fail("chromium exited with %d (see %s/chromium-stderr.txt)" % (process.returncode, work))
    return out.decode("utf-8", "replace"), took


def check_loaded(dom, what, shown):
    """The page shows the recording: its title and the first profile's name."""
    title, first_profile, profiles = shown
    if "<title>%s</title>" % title not in dom:
        found = dom.split("<title>")[1].split("</title>")[0] if "<title>" in dom else None
        fail("%s: the page's title is %r, not %r" % (what, found, title))
    if first_profile not in dom or "1/%d" % profiles not in dom:
        fail("%s: the page does not name the first of the %d profiles, %r" % (what, profiles, first_profile))


def colors(png):
    """The number of colours of a screenshot (ImageMagick)."""
    out = subprocess.run(["convert", png, "-format", "%k", "info:"], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def case(sample, work, name, seconds, calls, screenshot, shown=RECORDING):
    path = os.path.join(work, name + ".speedscope.json")
    if shown is FRAME:
        arguments = [sample, "--frame", path]
    else:
        arguments = [sample, path, str(seconds)] + ([str(calls)] if calls else [])
    written = subprocess.run(arguments, capture_output=True, text=True)
    if written.returncode != 0:
        fail("%s: %s" % (" ".join(arguments), written.stdout + written.stderr))
    size = os.path.getsize(path)
    try:
        with Server(path) as server:
            dom, took = run_chromium(work, server.url, "--dump-dom")
            check_loaded(dom, name, shown)
            if screenshot:
                png = os.path.join(work, name + ".png")
                run_chromium(work, server.url, "--screenshot=" + png)
                # The landing page has a handful of colours; a flame chart of
                # eight threads' calls has many.
                found = colors(png)
                if found < 50:
                    fail("%s: the screenshot %s has %d colours: no flame chart" % (name, png, found))
    finally:
        if not screenshot:
            os.remove(path)  # large
    print("%s: %s, %.1f MB, loaded in %.1f s" % (name, written.stdout.strip(), size / 1e6, took))


def main():
    sample, work = sys.argv[1], sys.argv[2]
    if not os.path.isfile(os.path.join(VIEWER, "index.html")):
        fail("speedscope is not in %s: run tools/setup.sh" % VIEWER)
    os.makedirs(work, exist_ok=True)
    case(sample, work, "small", 1, 2000, screenshot=True)
    case(sample, work, "ten-seconds", 10, None, screenshot=False)
    case(sample, work, "frame", None, None, screenshot=True, shown=FRAME)
    print("speedscope_viewer: both recordings and the frame loaded")


if __name__ == "__main__":
    main()
