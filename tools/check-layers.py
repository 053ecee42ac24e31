#!/usr/bin/env python3
"""The plug-in's folders and the direction of their includes.

    check-layers.py [SOURCE_DIR]      (default: src)
    check-layers.py --self-test

The folders of SOURCE_DIR stand in one order, lowest first:

    platform, log, hook, Memory, Lib, components, views, main

A file may include its own folder and any folder below it. The check lists
every include from a folder to one above it, and every cycle between folders
(a set of folders that reach each other through includes); it exits 1 when it
finds either, else 0. A `win32/` or `posix/` folder counts as the folder that
holds it. Includes are read as `#include "FOLDER/..."` lines; an include of a
folder not in the order is reported too, so that a new folder gets a place.
"""
import os
import re
import sys
import tempfile

ORDER = ["platform", "log", "hook", "Memory", "Lib", "components", "views", "main"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.MULTILINE)
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".c", ".S", ".inl")


def includes_of(source_dir):
    """[(file, line number, including folder, included folder)]."""
    found = []
    for folder, _, files in os.walk(source_dir):
        relative = os.path.relpath(folder, source_dir)
        if relative == ".":
            continue
        owner = relative.split(os.sep)[0]
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                found.append((os.path.relpath(path, source_dir), line, owner, m.group(1)))
    return found


def cycles(edges):
    """The strongly connected sets of more than one folder (Tarjan)."""
    graph = {}
    for a, b in edges:
        if a != b:
            graph.setdefault(a, set()).add(b)
            graph.setdefault(b, set())
    index, low, stack, on_stack, result = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                result.append(sorted(group, key=rank))
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return result


def rank(folder):
    return ORDER.index(folder) if folder in ORDER else len(ORDER)


def check(source_dir, out=sys.stdout):
    """Prints what breaks the order; True when nothing does."""
    found = includes_of(source_dir)
    problems = 0
    for path, line, owner, included in found:
        if owner not in ORDER or included not in ORDER:
            unknown = owner if owner not in ORDER else included
            print("%s:%d: folder %s has no place in the order" % (path, line, unknown), file=out)
            problems += 1
        elif rank(included) > rank(owner):
            print("%s:%d: %s includes %s, a folder above it" % (path, line, owner, included), file=out)
            problems += 1
    for group in cycles({(owner, included) for _, _, owner, included in found}):
        print("cycle between folders: %s" % " <-> ".join(group), file=out)
        problems += 1
    if problems:
        print("FAIL: %d include(s) or cycle(s) against the order %s" % (problems, " < ".join(ORDER)), file=out)
    else:
        print("PASS: %d includes follow the order %s" % (len(found), " < ".join(ORDER)), file=out)
    return problems == 0


def self_test():
    """A tree that keeps the order passes; an upward include, a cycle and an
    unknown folder are each reported."""
    def tree(files):
        root = tempfile.mkdtemp()
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        return root

    class Sink:
        def __init__(self):
            self.text = ""

        def write(self, s):
            self.text += s

    good = {"log/Log.cpp": '#include "log/Log.h"\n#include "platform/Platform.h"\n',
            "main/win32/Main.cpp": '#include "views/View.h"\n'}
    cases = [
        (good, True, "PASS"),
        (dict(good, **{"log/Bad.cpp": '#include "hook/Hook.h"\n'}), False, "log includes hook"),
        (dict(good, **{"platform/P.h": '#include "log/Log.h"\n'}), False, "cycle between folders: platform <-> log"),
        (dict(good, **{"extra/E.cpp": '#include "log/Log.h"\n'}), False, "folder extra has no place"),
    ]
    failed = 0
    for files, passes, says in cases:
        sink = Sink()
        outcome = check(tree(files), sink)
        if outcome != passes or says not in sink.text:
            print("self-test: expected %s with %r, got:\n%s" % (passes, says, sink.text))
            failed += 1
    print("self-test: %s" % ("FAIL" if failed else "PASS"))
    return failed == 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return 0 if self_test() else 1
    source_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    return 0 if check(source_dir) else 1


if __name__ == "__main__":
    sys.exit(main())
