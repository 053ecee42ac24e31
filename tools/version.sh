#!/usr/bin/env bash
# Prints the version of the tree: from the newest tag named vX.Y.Z that the
# commit descends from (`git describe`: "0.2.0", or "0.2.0-5-g1a2b3c4" five
# commits later), else the number in VERSION with the commit's short hash
# ("0.1.0-g1a2b3c4"), else (no git) the number in VERSION alone. "-dirty" is
# added when tracked files have uncommitted changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
number=$(tr -d ' \r\n' <"$root/VERSION")
if ! git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    echo "$number"
    exit 0
fi
dirty=""
git -C "$root" diff --quiet HEAD -- 2>/dev/null || dirty="-dirty"
if described=$(git -C "$root" describe --tags --match 'v[0-9]*' 2>/dev/null); then
    echo "${described#v}$dirty"
else
    echo "$number-g$(git -C "$root" rev-parse --short=7 HEAD)$dirty"
fi
