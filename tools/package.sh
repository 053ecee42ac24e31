#!/usr/bin/env bash
# Builds the release of Brackwater.asi and packs it with its user guide and
# licences:
#
#   tools/package.sh [--build-dir DIR] [--out DIR]
#
# writes OUT/Brackwater-<version>.zip (OUT defaults to dist/), which holds one
# folder Brackwater-<version>/ with
#   Brackwater.asi                 the plug-in: optimised, stripped, built
#                                  without the test platform, tests or
#                                  benchmarks (BRACKWATER_TESTS=OFF)
#   user-guide.md, user-guide/     the user guide and its screenshots
#   LICENSE.txt                    Brackwater's licence (MIT)
#   LICENSE-mingw-w64.txt          the mingw-w64 runtime's copyright and
#                                  licences (Debian's copyright file of
#                                  mingw-w64-x86-64-dev: the plug-in links
#                                  its start-up code and winpthreads
#                                  statically)
#   LICENSE-DearImGui.txt          Dear ImGui's licence (MIT; the plug-in
#                                  contains Dear ImGui)
# The version is tools/version.sh's (git describe, or the number in VERSION);
# the plug-in's version resource carries it. The release build lives in
# build/release unless --build-dir says otherwise.
#
# The archive is the same, byte for byte, each time it is made from the same
# commit: the build leaves no time stamp or build path in the plug-in, and the
# entries go in name order, each with the commit's time and fixed permissions.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build="$root/build/release"
out="$root/dist"
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) build=$(realpath -m "$2"); shift 2 ;;
        --out) out=$(realpath -m "$2"); shift 2 ;;
        *) echo "usage: tools/package.sh [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
    esac
done

bash tools/setup.sh
version=$(bash tools/version.sh)
name="Brackwater-$version"
echo "package: $name"

# -ffile-prefix-map: no path of this machine in the plug-in (assert texts are
# compiled out by NDEBUG, but __FILE__ may remain elsewhere).
# --no-insert-timestamp: the PE header's link time is left 0.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DBRACKWATER_TESTS=OFF -DBRACKWATER_VERSION="$version" \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$root/=" -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$root/=" \
    -DCMAKE_SHARED_LINKER_FLAGS_RELEASE="-s -Wl,--no-insert-timestamp" >/dev/null
cmake --build "$build" --target Brackwater -j "$(nproc)"
dll="$build/game/Brackwater.asi"

# What "stripped" means here: no symbol table, no debugging sections.
if x86_64-w64-mingw32-objdump -h "$dll" | grep -q '\.debug_'; then
    echo "package: $dll still has debugging sections" >&2
    exit 1
fi

mkdir -p "$out"
archive="$out/$name.zip"
# Entries carry the commit's time (zip's clock starts in 1980).
stamp=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)
python3 - "$archive" "$name" "$stamp" \
    "Brackwater.asi=$dll" \
    "LICENSE.txt=$root/LICENSE" \
    "LICENSE-DearImGui.txt=$root/.cache/imgui/LICENSE.txt" \
    "LICENSE-mingw-w64.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright" \
    "user-guide.md=$root/docs/user-guide.md" \
    $(cd docs && for f in user-guide/*.png; do echo "$f=$root/docs/$f"; done) <<'PYTHON'
import os, sys, time, zipfile
archive, folder, stamp = sys.argv[1], sys.argv[2], int(sys.argv[3])
when = time.gmtime(max(stamp, 315532800))[:6]
entries = sorted(a.split("=", 1) for a in sys.argv[4:])
temporary = archive + ".part"
with zipfile.ZipFile(temporary, "w") as z:
    for name, path in entries:
        info = zipfile.ZipInfo(folder + "/" + name, date_time=when)
        info.create_system = 3                      # Unix: the permissions below are read
        info.external_attr = 0o100644 << 16         # a plain file, rw-r--r--
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(path, "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
os.replace(temporary, archive)
PYTHON
echo "package: wrote $archive"
unzip -l "$archive"
