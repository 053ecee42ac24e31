#!/usr/bin/env bash
# Installs everything the builds and tests need on a fresh Debian 12 machine,
# and fetches Dear ImGui's sources and the speedscope viewer into a git-ignored
# cache. Safe to run again: each step is skipped when what it makes is already
# there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/.cache"
mkdir -p "$cache"

packages=(
  cmake ninja-build g++ pkg-config dpkg-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 xvfb xdotool x11-utils imagemagick
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libzydis-dev zydis-tools valgrind locales
  python3 chromium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Dear ImGui 1.86 from Debian's source package (bookworm has no newer one).
# A private apt configuration adds the deb-src entry without touching the
# machine's own sources.
imgui="$cache/imgui"
if [ ! -f "$imgui/imgui.cpp" ]; then
  apt_dir="$cache/apt-src"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/parts"
  echo "deb-src http://deb.debian.org/debian bookworm main" > "$apt_dir/sources.list"
  opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
        -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" update -qq
  work=$(mktemp -d "$cache/imgui-src.XXXX")
  (cd "$work" && apt-get "${opts[@]}" source -qq imgui=1.86+ds-1 >/dev/null)
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'imgui-*' | head -n 1)
  rm -rf "$imgui" && mv "$src" "$imgui" && rm -rf "$work"
fi
# speedscope, the viewer that the speedscope_viewer test opens saved
# recordings in (in headless Chromium), from npm at the versions of
# tools/speedscope/package-lock.json. Node.js and npm from Debian where the
# machine has none.
viewer="$cache/speedscope"
if ! cmp -s "$root/tools/speedscope/package-lock.json" "$viewer/package-lock.json" ||
   [ ! -f "$viewer/node_modules/speedscope/dist/release/index.html" ]; then
  if ! command -v npm >/dev/null; then
    echo "setup: installing nodejs npm"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
  fi
  rm -rf "$viewer" && mkdir -p "$viewer"
  cp "$root/tools/speedscope/package.json" "$root/tools/speedscope/package-lock.json" "$viewer/"
  (cd "$viewer" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
fi
echo "setup: done (Dear ImGui at $imgui, speedscope at $viewer)"
