#!/usr/bin/env python3
"""Checks that the complete events ("ph":"X") of a saved recording nest on
every track (pid, tid), as trace viewers require: an event that begins inside
another ends inside it too.

  trace_nesting.py FILE.json   prints "tracks T events E deepest D", or the
                               first pair that overlaps and exits with 1

Also used as a module: load_events(path), nesting_faults(events) -> list of
faults (texts). Times are read as decimals, so that an end computed as
ts + dur is exact.
"""
import decimal
import json
import sys


def load_events(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f, parse_float=decimal.Decimal)["traceEvents"]


def nesting_faults(events):
    tracks = {}
    for e in events:
        if e.get("ph") == "X":
            tracks.setdefault((e["pid"], e["tid"]), []).append(e)
    faults = []
    for track, evs in sorted(tracks.items()):
        # Outer first where two begin together.
        evs.sort(key=lambda e: (e["ts"], -e["dur"]))
        open_ends = []  # the ends of the events that hold the current one
        for e in evs:
            end = e["ts"] + e["dur"]
            while open_ends and open_ends[-1][0] <= e["ts"]:
                open_ends.pop()
            if open_ends and end > open_ends[-1][0]:
                faults.append("track %s: %s (%s..%s) overlaps %s (ends %s)"
                              % (track, e["name"], e["ts"], end, open_ends[-1][1], open_ends[-1][0]))
            open_ends.append((end, e["name"]))
    return faults


def depth_and_tracks(events):
    tracks = {}
    for e in events:
        if e.get("ph") == "X":
            tracks.setdefault((e["pid"], e["tid"]), []).append((e["ts"], e["ts"] + e["dur"]))
    deepest = 0
    for spans in tracks.values():
        spans.sort(key=lambda s: (s[0], -s[1]))
        ends = []
        for begin, end in spans:
            while ends and ends[-1] <= begin:
                ends.pop()
            ends.append(end)
            deepest = max(deepest, len(ends))
    return len(tracks), deepest


if __name__ == "__main__":
    events = load_events(sys.argv[1])
    faults = nesting_faults(events)
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    tracks, deepest = depth_and_tracks(events)
    print("tracks %d events %d deepest %d" % (tracks, sum(e.get("ph") == "X" for e in events), deepest))
