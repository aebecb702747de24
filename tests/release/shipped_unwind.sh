#!/bin/bash
# Every binary and shared object that the release tree installs passes scripts/check-unwind.
# Usage: shipped_unwind.sh BUILD_DIR (a configured and built release tree)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ -f "${1:-}/CMakeCache.txt" ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
stage=$(mktemp -d /tmp/velm-release-stage.XXXXXX)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$1" --prefix /usr >/dev/null
"$release_top/scripts/check-unwind" "$stage"
echo PASS
