#!/usr/bin/env python3
"""The release package (tools/package.sh) and its plug-in in the simulated game.

    package_test.py packaged RUNNER GAME.exe WORKDIR VERSION_TEST.exe

The archive is the one named by BRACKWATER_PACKAGE (tools/test.sh makes it
before the tests) or, without it, one made here. Checked:
- the archive holds one folder, Brackwater-<version>, with exactly
  Brackwater.asi, LICENSE.txt, LICENSE-DearImGui.txt, LICENSE-mingw-w64.txt,
  user-guide.md and the
  guide's screenshots, every screenshot that the guide shows among them;
- made again from the same tree, the archive is the same, byte for byte;
- its Brackwater.asi has no debugging sections and carries the package's
  version in its version resource, read under Wine (VERSION_TEST.exe);
- in a copy of the game's folder with the packaged plug-in in place of the
  test build's, it starts up as the test build does: the same log
  (harness.expected_log), the same hooks, swap-chain entries and updates
  (game_test.case_startup), and Ctrl+O from the X server opens its overlay.
"""
import os
import re
import shutil
import subprocess
import sys
import zipfile

import harness as h
from game_test import case_startup
from harness import check

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FILES = {"Brackwater.asi", "LICENSE.txt", "LICENSE-DearImGui.txt", "LICENSE-mingw-w64.txt", "user-guide.md"}


def make_package(out):
    """tools/package.sh into a folder; the archive's path."""
    result = subprocess.run(["bash", os.path.join(ROOT, "tools", "package.sh"), "--out", out],
                            capture_output=True, text=True)
    check(result.returncode == 0, "tools/package.sh failed:\n%s%s" % (result.stdout, result.stderr))
    made = re.search(r"^package: wrote (.+)$", result.stdout, re.M)
    check(made, "tools/package.sh named no archive:\n" + result.stdout)
    return made.group(1)


def numbers_of(version):
    """A.B.C.D of the version resource: X.Y.Z and the commits since the tag."""
    m = re.match(r"(\d+)\.(\d+)\.(\d+)(-(\d+)-g)?", version)
    check(m, "the version %r does not begin with X.Y.Z" % version)
    return "%s.%s.%s.%s" % (m.group(1), m.group(2), m.group(3), m.group(5) or "0")


def check_archive(archive):
    """The archive's folder name (its version) and its entries."""
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
        guide = None
        folder = names[0].split("/")[0] if names else ""
        check(re.fullmatch(r"Brackwater-\d+\.\d+\.\d+.*", folder), "no Brackwater-<version> folder: %s" % names)
        inside = {n[len(folder) + 1:] for n in names}
        check(all(n.startswith(folder + "/") for n in names), "entries outside %s: %s" % (folder, names))
        shots = {n for n in inside if n.startswith("user-guide/") and n.endswith(".png")}
        check(inside == FILES | shots, "the archive holds %s" % sorted(inside))
        guide = z.read(folder + "/user-guide.md").decode()
    shown = set(re.findall(r"\]\((user-guide/[^)]+\.png)\)", guide))
    check(shown and shown <= shots, "the guide shows %s, the archive has %s" % (sorted(shown), sorted(shots)))
    check(names == sorted(names), "the entries are not in name order")
    return folder[len("Brackwater-"):], names


def case_packaged(game, version_test, version):
    case_startup(game, 90)
    result = subprocess.run([sys.argv[2], version_test, os.path.join(os.path.dirname(sys.argv[3]), "Brackwater.asi"),
                             version, numbers_of(version)], capture_output=True, text=True)
    print(result.stdout, end="")
    check(result.returncode == 0, "the version resource of the packaged plug-in:\n" + result.stdout + result.stderr)
    h.open_overlay_by_x(game)
    shot = h.screenshot(os.path.join(game.work, "overlay.png"))
    check(h.overlay_shown(shot), "no overlay on the screen: " + shot)


def main():
    work = os.path.abspath(sys.argv[4])
    version_test = os.path.abspath(sys.argv[5])
    scratch = work + ".package"
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    try:
        archive = os.path.abspath(os.environ.get("BRACKWATER_PACKAGE") or make_package(os.path.join(scratch, "first")))
        version, names = check_archive(archive)
        again = make_package(os.path.join(scratch, "again"))
        with open(archive, "rb") as a, open(again, "rb") as b:
            check(a.read() == b.read(), "made again, the archive differs: %s and %s" % (archive, again))
        print("package: %s, %d entries, the same when made again" % (archive, len(names)))

        # The game's folder with the packaged plug-in: the game and the
        # script host from the build, Brackwater.asi from the archive.
        folder = os.path.join(scratch, "game")
        os.makedirs(folder)
        game = os.path.abspath(sys.argv[3])
        for name in ("BrackwaterGame.exe", "ScriptHookV.dll"):
            shutil.copy(os.path.join(os.path.dirname(game), name), folder)
        with zipfile.ZipFile(archive) as z, open(os.path.join(folder, "Brackwater.asi"), "wb") as f:
            f.write(z.read("Brackwater-%s/Brackwater.asi" % version))
        sections = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", os.path.join(folder, "Brackwater.asi")],
                                  check=True, capture_output=True, text=True).stdout
        check(".debug_" not in sections, "the packaged plug-in has debugging sections")
    except h.Failure as failure:
        print("FAIL: packaged: %s" % failure, file=sys.stderr)
        return 1
    sys.argv[3] = os.path.join(folder, "BrackwaterGame.exe")
    return h.main({"packaged": ([], lambda g: case_packaged(g, version_test, version))})


if __name__ == "__main__":
    sys.exit(main())
