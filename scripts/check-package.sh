#!/usr/bin/env bash
# Checks a built Debian package as CI does: its file list against the
# installed layout (packaging/layout.txt), its binaries' hardening, lintian
# without errors or warnings, the manual page as man reads it, the menu
# entry and the AppStream file valid, and the unit, in a root unpacked from
# the package, verified and rated by systemd-analyze at 5.0 or below; then
# its maintainer scripts in a private root (dpkg --root, the scripts told of
# it by DPKG_ROOT): install, upgrade, remove, install again (enabled as
# before), remove and purge, after which only the group stays (Debian keeps
# system groups, whose ids files may still carry).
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

lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"

dpkg-deb -x "$deb" "$root/tree"
# Every program and library built as Debian builds its packages: relro with
# BIND_NOW, the service and the core fortified, and no folder of the machine
# that built them inside.
while IFS= read -r elf; do
  name=${elf#"$root/tree"}
  # grep reads to the end (no -q): under pipefail an early exit fails the pipe.
  readelf -lW "$elf" | grep GNU_RELRO >/dev/null || fail "$name has no relro"
  readelf -dW "$elf" | grep -E '\(BIND_NOW\)|\(FLAGS_1\).*NOW' >/dev/null || fail "$name is not linked with BIND_NOW"
  if grep -qaF "$PWD" "$elf"; then fail "$name holds the build's folder $PWD"; fi
done < <(find "$root/tree" -type f -exec sh -c 'head -c 4 "$1" | grep -q "ELF"' _ {} \; -print)
for fortified in usr/lib/tolvan-vpn/tolvan-vpnd usr/lib/tolvan-vpn/vpn/liborvix_core.so; do
  readelf -W --dyn-syms "$root/tree/$fortified" | grep '__[a-z_]*_chk' >/dev/null ||
    fail "/$fortified is not fortified (no _chk calls)"
done
desktop-file-validate "$root"/tree/usr/share/applications/*.desktop || fail "desktop-file-validate"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/tree/usr/share/man/man1/tolvan-vpn.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns of the manual page: $warnings"
# Each hicolor picture is the size its folder names.
for icon in "$root"/tree/usr/share/icons/hicolor/*x*/apps/*.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  file -b "$icon" | grep -q "^PNG image data, ${size%x*} x ${size#*x}," ||
    fail "${icon#"$root/tree"} is not $size: $(file -b "$icon")"
done
appstreamcli validate --no-net "$root"/tree/usr/share/metainfo/*.metainfo.xml || fail "appstreamcli validate"
unit=$root/tree/lib/systemd/system/tolvan-vpnd.service
# The targets its dependencies name (sysinit.target and the rest) are the
# host's: copied beside it, never over it.
cp -rn /lib/systemd/system/. "$root/tree/lib/systemd/system/"
# Its manual page is the package's, which man on this machine does not know
# (layout.txt holds it): only that check is left out.
systemd-analyze verify --man=no --root="$root/tree" "$unit" || fail "systemd-analyze verify"
# Rated 5.0 or below (its threshold counts tenths).
systemd-analyze security --offline=yes --root="$root/tree" --threshold=50 "$unit" |
  tail -n 1 || fail "systemd-analyze security rates the unit above 5.0"

# The maintainer scripts' road in a root of its own, with the machine's
# accounts copied in: the machine's files are never touched.
life=$root/life
mkdir -p "$life/var/lib/dpkg/info" "$life/var/lib/dpkg/updates" "$life/etc"
touch "$life/var/lib/dpkg/status"
cp /etc/passwd /etc/group /etc/shadow /etc/gshadow "$life/etc/"
in_root() {
  dpkg --root="$life" --force-script-chrootless --force-depends --log=/dev/null "$@" >"$root/dpkg.log" 2>&1 ||
    { cat "$root/dpkg.log"; fail "dpkg $*"; }
}
in_root -i "$deb"
grep -q '^tolvan-vpn:' "$life/etc/group" || fail "the install made no group tolvan-vpn"
[ -L "$life/etc/systemd/system/multi-user.target.wants/tolvan-vpnd.service" ] ||
  fail "the install did not enable tolvan-vpnd.service"
in_root -i "$deb"
[ "$(grep -c '^tolvan-vpn:' "$life/etc/group")" = 1 ] || fail "an upgrade made the group again"
mkdir -p "$life/var/lib/TolvanVPN" && echo state >"$life/var/lib/TolvanVPN/values"
wants=$life/etc/systemd/system/multi-user.target.wants/tolvan-vpnd.service
in_root -r tolvan-vpn
[ -e "$life/var/lib/TolvanVPN/values" ] || fail "the removal took the service's state, which purge removes"
[ "$(readlink "$life/etc/systemd/system/tolvan-vpnd.service")" = /dev/null ] ||
  fail "the removal did not mask the service as debhelper does"
# Removed, then installed again: enabled as it was, the mask gone.
in_root -i "$deb"
[ -L "$wants" ] || fail "an install after a removal left the service disabled"
[ ! -e "$life/etc/systemd/system/tolvan-vpnd.service" ] || fail "an install after a removal left the mask"
in_root -r tolvan-vpn
in_root -P tolvan-vpn
[ ! -L "$wants" ] || fail "the purge left the service enabled"
[ ! -e "$life/run/wireguard" ] || fail "the purge left /run/wireguard"
left=$(cd "$life" && find . -mindepth 1 \( -path ./var/lib/dpkg -o -path ./etc \) -prune -o -type f -print;
  find "$life/etc" -mindepth 1 -newer "$life/var/lib/dpkg/status" \
    -not -name 'group*' -not -name 'gshadow*' -not -name '.pwd.lock' \( -type f -o -type l \) -print)
[ -z "$left" ] || fail "after purge these remain: $left"

exit $failed
