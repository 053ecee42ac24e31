#!/usr/bin/env python3
"""Checks that the user guide names only what the plug-in has.

    check-guide.py [GUIDE.md [SOURCE_DIR]]      (defaults: docs/user-guide.md, src)
    check-guide.py --self-test

The guide names the plug-in's texts in three ways, and each is looked up in
the string literals of the plug-in's sources (comments left out, escapes
read, a literal split by the code, "a" "b", joined):

- a window, button, column or other text of the windows, in double quotes in
  the prose ("Save Recording"): equal to a literal, or, where the guide writes
  "…" for a part that the code fills in ("Time: …s"), each part between the
  ellipses inside one literal;
- a log line, in backticks or alone on a line of a code block, "[Tag] message":
  the message (its parts between ellipses, as above) in a literal of a source
  that writes lines with that tag (LogLine("Tag", ...)), or of a source whose
  function writes lines with a tag it is handed (LogLine(tag, ...) in
  Name(std::string_view tag, ...)) when some source calls it with that tag
  (Name("Tag", ...)), or of a source that writes lines with the tag of the
  kind of files it saves (LogLine(kind.logTag, ...)) when a SavedFilesKind
  names that tag ({"prefix", "Tag", "Saved … ", "Couldn't save … "});
- a byte pattern, in backticks ("48 8B 05 ? ? ? ?"): equal to a literal.

Everything else that the guide quotes goes in backticks (file names, paths).
Exits with 1 and names each text that the sources do not have.
"""
import os
import re
import sys
import tempfile

ELLIPSIS = "\u2026"
LOG_LINE = re.compile(r"^\[(\w+)\] (.+)$")
BYTE_PATTERN = re.compile(r"^[0-9A-F?]{1,2}( [0-9A-F?]{1,2})+$")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def literals_of(code):
    """The string literals of C++ source text, adjacent ones joined."""
    out, i, n = [], 0, len(code)
    joining = False
    while i < n:
        c = code[i]
        if code.startswith("//", i):
            i = code.find("\n", i)
            i = n if i < 0 else i
        elif code.startswith("/*", i):
            i = code.find("*/", i + 2)
            i = n if i < 0 else i + 2
        elif c == "'":
            # A character literal; skip it whole ('"' must not open a string).
            i += 1
            while i < n and code[i] != "'":
                i += 2 if code[i] == "\\" else 1
            i += 1
        elif c == '"':
            text = []
            i += 1
            while i < n and code[i] != '"':
                if code[i] == "\\" and i + 1 < n:
                    text.append(ESCAPES.get(code[i + 1], code[i + 1]))
                    i += 2
                else:
                    text.append(code[i])
                    i += 1
            i += 1
            if joining and out:
                out[-1] += "".join(text)
            else:
                out.append("".join(text))
            joining = True
            continue
        elif not c.isspace():
            i += 1
            joining = False
            continue
        else:
            i += 1
            continue
        joining = False
    return out


def read_sources(source_dir):
    """{path: (code, literals)} of every C++ source under the folder."""
    sources = {}
    for folder, _, files in os.walk(source_dir):
        for name in files:
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    code = f.read()
                sources[path] = (code, literals_of(code))
    return sources


def composed(part, literals, opens_inside, ends_inside):
    """Whether the text is whole literals one after another (the code joins
    them, or a value of the code stands between). Next to an ellipsis the
    text may begin or end inside a literal."""
    n = len(part)
    reach = [False] * (n + 1)
    reach[0] = True
    if opens_inside:
        for literal in literals:
            for k in range(1, len(literal)):
                if part.startswith(literal[k:]):
                    reach[min(n, len(literal) - k)] = True
    for i in range(n):
        if not reach[i]:
            continue
        for literal in literals:
            if literal and part.startswith(literal, i):
                reach[i + len(literal)] = True
            elif ends_inside and literal.startswith(part[i:]):
                reach[n] = True
    return reach[n]


def matches(text, literals):
    """The text, its parts between ellipses each, made of literals."""
    parts = text.split(ELLIPSIS)
    for k, part in enumerate(parts):
        if part.strip() and not composed(part, literals, k > 0, k < len(parts) - 1):
            return False
    return any(p.strip() for p in parts)


def named_texts(guide):
    """(line number, kind, text) of what the guide names. Prose is read a
    paragraph (or list item) at a time, so that a quote may go over a line's
    end."""
    found = []
    paragraph = []  # (line number, text)

    def end_paragraph():
        if not paragraph:
            return
        first = paragraph[0][0]
        text = " ".join(line.strip() for _, line in paragraph)
        paragraph.clear()
        for span in re.findall(r"`([^`]+)`", text):
            if LOG_LINE.match(span):
                found.append((first, "log", span))
            elif BYTE_PATTERN.match(span):
                found.append((first, "pattern", span))
        prose = re.sub(r"`[^`]*`", "", text)
        prose = re.sub(r"\]\([^)]*\)", "]", prose)  # link targets
        for quoted in re.findall(r'"([^"]+)"', prose):
            found.append((first, "text", quoted))

    in_block = in_comment = False
    for number, line in enumerate(guide.splitlines(), 1):
        stripped = line.strip()
        if in_comment or stripped.startswith("<!--"):
            in_comment = "-->" not in line
            continue
        if stripped.startswith("```"):
            end_paragraph()
            in_block = not in_block
            continue
        if in_block:
            if LOG_LINE.match(stripped):
                found.append((number, "log", stripped))
            continue
        if not stripped or re.match(r"(#|[-*|] |\d+\. |!\[)", stripped):
            end_paragraph()
        if stripped:
            paragraph.append((number, line))
    end_paragraph()
    return found


def check(guide_path, source_dir):
    with open(guide_path, encoding="utf-8") as f:
        guide = f.read()
    sources = read_sources(source_dir)
    every = [l for _, ls in sources.values() for l in ls]
    # A tab or line end at either end of a literal is not seen on the screen.
    every += [v for l in every for v in {l.lstrip("\t\n"), l.rstrip("\t\n")} if v != l]
    # Functions that write lines with the tag they are handed: {name: source}.
    helpers = {}
    for path, (code, _) in sources.items():
        if re.search(r"LogLine\(\s*tag\b", code):
            for name in re.findall(r"\b(\w+)\(\s*std::string_view tag\b", code):
                helpers[name] = path

    # The tags of the kinds of saved files, and the sources that write lines
    # with a kind's tag.
    kinds = {tag for code, _ in sources.values()
             for tag in re.findall(r'SavedFilesKind\s+\w+\s*\{\s*"[^"]*"\s*,\s*"(\w+)"\s*,', code)}
    kind_writers = [path for path, (code, _) in sources.items() if re.search(r"LogLine\(\s*kind\.logTag\b", code)]

    def writers(tag):
        own = [path for path, (code, _) in sources.items() if re.search(r'LogLine\(\s*"%s"' % tag, code)]
        handed = [helpers[name] for name in helpers
                  if any(re.search(r'\b%s\(\s*"%s"' % (name, tag), code) for code, _ in sources.values())]
        return own + handed + (kind_writers if tag in kinds else [])

    problems = []
    named = named_texts(guide)
    for number, kind, text in named:
        if kind == "log":
            tag, message = LOG_LINE.match(text).groups()
            tagged = [l for path in writers(tag) for l in sources[path][1]]
            # Made of the plug-in's literals, with one of four characters or
            # more from a source that writes this tag.
            parts = [p.strip() for p in message.split(ELLIPSIS) if len(p.strip()) >= 4]
            own = any(len(l.strip()) >= 4 and (l in message or any(p in l for p in parts)) for l in tagged)
            if not tagged:
                problems.append((number, "no source writes log lines tagged [%s]: %s" % (tag, text)))
            elif not own or not matches(message, every):
                problems.append((number, "no source of [%s] writes: %s" % (tag, text)))
        elif not matches(text, every):
            problems.append((number, "the plug-in has no %s %r" % ("byte pattern" if kind == "pattern" else "text",
                                                                     text)))
    for number, problem in problems:
        print("%s:%d: %s" % (guide_path, number, problem))
    if problems:
        print("FAIL: the guide names %d text(s) that the plug-in does not have" % len(problems))
        return 1
    print("PASS: %d texts that the guide names are in the plug-in's sources (%d windows' texts, %d log lines, "
          "%d byte patterns)" % (len(named), sum(k == "text" for _, k, _ in named),
                                 sum(k == "log" for _, k, _ in named), sum(k == "pattern" for _, k, _ in named)))
    return 0


def self_test():
    """The check on a small guide and source: what they share passes, each
    kind of name that the source lacks is reported."""
    code = '''
        // "Commented Out" is not a text of the plug-in.
        void Draw() { Button(on ? "Show: On" : "Show: Off"); Text("Time: " "%gs"); char q = '"'; }
        void Save() { LogLine("Saver", "Couldn't save " + name + " now"); Report("Loader", name); }
        void Report(std::string_view tag, std::string_view name) { LogLine(tag, "Couldn't load " + name); }
        inline constexpr SavedFilesKind Frames{"frame-", "Frames", "Wrote frame ", "Couldn't write frame "};
        void Write(const SavedFilesKind& kind) { LogLine(kind.logTag, kind.savedLine + name + " in full"); }
        constexpr const char* Pattern = "48 8B ? 05";
    '''
    good = ('Press "Show: On", read "Time: …s".\n'
            '```\n[Saver] Couldn\'t save … now\n[Loader] Couldn\'t load …\n[Frames] Wrote frame … in full\n```\n'
            'The pattern `48 8B ? 05`, the file `"anything"`.\n')
    bad = ['Press "Commented Out".\n', 'Press "Show".\n', '`[Saver] Saved …`\n', '`[Other] Couldn\'t save …`\n',
           '`[Other] Couldn\'t load …`\n', '`[Other] Wrote …`\n', 'The pattern `48 8B ? 06`.\n']
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "View.cpp"), "w") as f:
            f.write(code)
        guide = os.path.join(folder, "guide.md")
        outcomes = []
        for text, expected in [(good, 0)] + [(b, 1) for b in bad]:
            with open(guide, "w") as f:
                f.write(text)
            outcomes.append((check(guide, folder) == expected, text.strip()))
    failed = [text for ok, text in outcomes if not ok]
    for text in failed:
        print("FAIL: self-test: wrong outcome for %r" % text)
    if not failed:
        print("PASS: self-test: the shared texts pass, each of %d missing ones is reported" % len(bad))
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    guide = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "docs", "user-guide.md")
    source_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "src")
    return check(guide, source_dir)


if __name__ == "__main__":
    sys.exit(main())
