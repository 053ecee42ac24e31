# Where the things of a build and a test run are, each found here and nowhere
# else. Sourced by the scripts; tests/e2e/harness.py asks through the command
# form:
#
#   tools/places.sh windows-build         the Windows build folder, from the
#                                         source folder (build/windows, or
#                                         BRACKWATER_WINDOWS_BUILD)
#   tools/places.sh native-build          the native one (build/native, or
#                                         BRACKWATER_NATIVE_BUILD)
#   tools/places.sh build-of PROGRAM      the build folder a program belongs to
#   tools/places.sh wine-prefix PROGRAM   the Wine prefix that runs it
#
# The virtual X server is tools/display.sh's; the test lanes are
# tools/lane.sh's.

windows_build_dir() { echo "${BRACKWATER_WINDOWS_BUILD:-build/windows}"; }
native_build_dir() { echo "${BRACKWATER_NATIVE_BUILD:-build/native}"; }

# The nearest folder at or above the program's own that holds CMakeCache.txt.
build_dir_of()
{
    local build
    build=$(cd "$(dirname "$1")" && pwd) || return 1
    while [ ! -f "$build/CMakeCache.txt" ]; do
        if [ "$build" = / ]; then
            echo "places.sh: $1 is not inside a CMake build directory" >&2
            return 1
        fi
        build=$(dirname "$build")
    done
    echo "$build"
}

# The Wine prefix of a build for the caller: its test lane's
# (BUILD/wineprefix-laneN, BRACKWATER_LANE=N) or, outside lanes, the build's
# own (BUILD/wineprefix).
wine_prefix_of_build()
{
    if [ -n "${BRACKWATER_LANE:-}" ]; then
        echo "$1/wineprefix-lane$BRACKWATER_LANE"
    else
        echo "$1/wineprefix"
    fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    case "${1:-} $#" in
        "windows-build 1") windows_build_dir ;;
        "native-build 1") native_build_dir ;;
        "build-of 2") build_dir_of "$2" ;;
        "wine-prefix 2") wine_prefix_of_build "$(build_dir_of "$2")" ;;
        *)
            echo "usage: places.sh windows-build | native-build | build-of PROGRAM | wine-prefix PROGRAM" >&2
            exit 2
            ;;
    esac
fi
