#!/usr/bin/env bash
# Checks a built Debian package as CI does: its file list against the
# installed layout (packaging/layout.txt), lintian without errors, the menu
# entry and the AppStream file valid, and the unit, in a root unpacked from
# the package, verified and rated by systemd-analyze at 5.0 or below.
# Usage: scripts/check-package.sh <package.deb>
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failed=0
fail() { echo "check-package: $*" >&2; failed=1; }

# The layout: every path in the package, its type and mode, and each link's
# target, against the expected list (the programs' own folder whole).
dpkg-deb -c "$deb" | awk '{
    path = $6; sub(/^\.\//, "/", path); sub(/\/$/, "", path)
    if (path == "" ) next
    line = $1 " " $2 " " path
    if ($7 == "->") line = line " -> " $8
    print line
  }' | sort -k3,3 >"$root/layout"
if ! diff -u packaging/layout.txt "$root/layout"; then
  fail "the package's files differ from packaging/layout.txt (above: - expected, + found)"
fi

lintian --fail-on error "$deb" || fail "lintian reports errors"

dpkg-deb -x "$deb" "$root/tree"
desktop-file-validate "$root"/tree/usr/share/applications/*.desktop || fail "desktop-file-validate"
appstreamcli validate --no-net "$root"/tree/usr/share/metainfo/*.metainfo.xml || fail "appstreamcli validate"
unit=$root/tree/lib/systemd/system/tolvan-vpnd.service
# The targets its dependencies name (sysinit.target and the rest) are the
# host's: copied beside it, never over it.
cp -rn /lib/systemd/system/. "$root/tree/lib/systemd/system/"
systemd-analyze verify --root="$root/tree" "$unit" || fail "systemd-analyze verify"
# Rated 5.0 or below (its threshold counts tenths).
systemd-analyze security --offline=yes --root="$root/tree" --threshold=50 "$unit" |
  tail -n 1 || fail "systemd-analyze security rates the unit above 5.0"
exit $failed
