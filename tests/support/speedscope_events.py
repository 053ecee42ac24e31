#!/usr/bin/env python3
"""Checks a saved recording in speedscope's file format the way speedscope
reads an "evented" profile: every frame index names a shared frame, each
profile's events come in time order within its start and end, each close
event closes the frame on top of the profile's stack, and nothing is left
open at the end.

  speedscope_events.py FILE   prints "profiles P events E frames F", or the
                              faults, and exits with 1

Also used as a module: load(path), faults(data) -> list of texts,
summary(data) -> the profiles as text, one line each:
"<name> <unit> <start>..<end>: O <frame> <at>, C <frame> <at>, ...".
Times are read as decimals, so that they compare exactly.
"""
import decimal
import json
import sys

SCHEMA = "https://www.speedscope.app/file-format-schema.json"


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f, parse_float=decimal.Decimal)


def faults(data):
    out = []
    if data.get("$schema") != SCHEMA:
        out.append("$schema is %r" % data.get("$schema"))
    frames = data["shared"]["frames"]
    for f, frame in enumerate(frames):
        if not isinstance(frame.get("name"), str) or not frame["name"]:
            out.append("frame %d has no name" % f)
    for p, profile in enumerate(data["profiles"]):
        where = "profile %d (%s)" % (p, profile.get("name"))
        if profile.get("type") != "evented" or not isinstance(profile.get("name"), str):
            out.append("%s: not a named evented profile" % where)
            continue
        last, stack = profile["startValue"], []
        for e in profile["events"]:
            if not 0 <= e["frame"] < len(frames):
                out.append("%s: frame %s out of range" % (where, e["frame"]))
                break
            if not last <= e["at"] <= profile["endValue"]:
                out.append("%s: %s at %s after %s or past the end %s"
                           % (where, e["type"], e["at"], last, profile["endValue"]))
                break
            last = e["at"]
            if e["type"] == "O":
                stack.append(e["frame"])
            elif e["type"] == "C" and stack and stack[-1] == e["frame"]:
                stack.pop()
            else:
                out.append("%s: close of frame %s at %s with %s on top"
                           % (where, e["frame"], e["at"], stack[-1] if stack else "nothing"))
                break
        else:
            if stack:
                out.append("%s: frames %s left open" % (where, stack))
    return out


def summary(data):
    frames = data["shared"]["frames"]
    lines = []
    for profile in data["profiles"]:
        events = ", ".join("%s %s %s" % (e["type"], frames[e["frame"]]["name"], e["at"]) for e in profile["events"])
        lines.append("%s %s %s..%s: %s" % (profile["name"], profile["unit"], profile["startValue"],
                                           profile["endValue"], events))
    return "\n".join(lines)


if __name__ == "__main__":
    data = load(sys.argv[1])
    found = faults(data)
    for fault in found:
        print(fault)
    if found:
        sys.exit(1)
    print("profiles %d events %d frames %d" % (len(data["profiles"]),
                                                sum(len(p["events"]) for p in data["profiles"]),
                                                len(data["shared"]["frames"])))
