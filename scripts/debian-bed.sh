#!/usr/bin/env bash
# The package on a real Debian 12 machine: a root made with mmdebstrap from
# this machine's apt sources (minbase, systemd, dbus, logind and the
# package's dependencies), kept between runs under /var/cache keyed by its
# package list so that a machine pays for it once, booted under systemd with
# systemd-nspawn (no network of its own, no host bus: --register=no and
# --keep-unit). Each run boots a writable layer over the kept root, installs
# the package with apt and checks what a user sees:
# - the service active and enabled, its main process in the unit's cgroup,
#   and its own lines in `journalctl -u tolvan-vpnd`;
# - the service killed: systemd restarts it, and nothing of the old one stays
#   in the unit;
# - remove, then install again: enabled and active;
# - purge: nothing of the package left outside the users' homes (the group
#   stays, as Debian keeps system groups).
# Usage (as root): scripts/debian-bed.sh <package.deb>
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "$1")

# A mount namespace of its own: the layer and the boot leave no mount behind.
if [ -z "${TOLVAN_BED_PRIVATE:-}" ]; then
  exec env TOLVAN_BED_PRIVATE=1 unshare --mount --propagation private "$0" "$@"
fi

failed=0
fail() { echo "debian-bed: $*" >&2; failed=1; }
seconds() { date +%s; }
started=$(seconds)

# The root's package list: the base a desktop's service needs, and the
# package's own dependencies (names only; the versions are the release's).
packages=$(
  {
    printf '%s\n' systemd systemd-sysv dbus libpam-systemd iproute2 procps
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/|.*//' -e 's/ //g'
  } | grep -v '^$' | sort -u
)
sources=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
key=$(printf '%s\n%s\n' "$packages" "$sources" | sha256sum | cut -c1-16)
cache=/var/cache/tolvan-debian-bed/$key
if [ ! -d "$cache" ]; then
  mkdir -p /var/cache/tolvan-debian-bed
  made=$(mktemp -d "/var/cache/tolvan-debian-bed/.$key.XXXXXX")
  echo "debian-bed: making the root $cache (once per package list)"
  printf '%s\n' "$sources" |
    mmdebstrap --quiet --variant=minbase --include="$(echo "$packages" | paste -sd,)" bookworm "$made/root" -
  # Made whole, then put in place: a run that dies halfway leaves no root.
  mv "$made/root" "$cache" 2>/dev/null || rm -rf "$made/root"
  rm -rf "$made"
fi
echo "debian-bed: root ready after $(($(seconds) - started)) s"

work=$(mktemp -d /var/tmp/tolvan-debian-bed.XXXXXX)
nspawn=
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  umount "$work/merged" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/upper" "$work/work" "$work/merged"
mount -t overlay overlay -o "lowerdir=$cache,upperdir=$work/upper,workdir=$work/work" "$work/merged"
root=$work/merged
cp "$deb" "$root/root/tolvan-vpn.deb"
# Names the package's files may carry, before anything is installed.
in_root_names() { find "$root" -xdev \( -path "$root/proc" -o -path "$root/sys" -o -path "$root/home" \
  -o -path "$root/root" \) -prune -o -iname '*tolvan*' -print | sed "s|^$root||" | sort; }
before=$(in_root_names)

systemd-nspawn --quiet --boot --directory="$root" --private-network --register=no --keep-unit \
  --machine="tolvanbed$$" >"$work/console.log" 2>&1 &
nspawn=$!
# The container's init: the child of systemd-nspawn that runs systemd.
leader=
for _ in $(seq 600); do
  for child in $(ps -o pid= --ppid "$nspawn" 2>/dev/null); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$leader" ]; then
  cat "$work/console.log" >&2
  echo "debian-bed: the machine did not boot" >&2
  exit 1
fi
inside() { nsenter --target "$leader" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# Entered before its init has set the machine up, a command fails: asked again.
state=
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running --wait 2>/dev/null || true)
  [ -n "$state" ] && break
  sleep 0.1
done
echo "debian-bed: booted ($state) after $(($(seconds) - started)) s"
case $state in running | degraded) ;; *) fail "the machine's systemd is $state" ;; esac

apt_in() { inside env DEBIAN_FRONTEND=noninteractive apt-get -o Dpkg::Use-Pty=0 -qq "$@" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get $*"; }; }
# Active and enabled, in the unit's own cgroup, its lines under its unit.
serving() {
  local what=$1
  [ "$(inside systemctl is-enabled tolvan-vpnd.service)" = enabled ] || fail "$what: the service is not enabled"
  for _ in $(seq 300); do
    [ "$(inside systemctl is-active tolvan-vpnd.service)" = active ] && break
    sleep 0.1
  done
  [ "$(inside systemctl is-active tolvan-vpnd.service)" = active ] || fail "$what: the service is not active"
}
main_pid() { inside systemctl show --property=MainPID --value tolvan-vpnd.service; }

apt_in install --yes /root/tolvan-vpn.deb
serving "after the install"
pid=$(main_pid)
group=$(inside systemctl show --property=ControlGroup --value tolvan-vpnd.service)
[ "$group" = /system.slice/tolvan-vpnd.service ] || fail "the unit's cgroup is $group"
# The machine's cgroup v2 tree (a hybrid systemd mounts it at .../unified).
tree=$(inside findmnt --noheadings --output=TARGET --types=cgroup2 | head -n 1)
inside grep -qx "0::$group/daemon" "/proc/$pid/cgroup" ||
  fail "the main process $pid is not in $group/daemon: $(inside grep '^0::' "/proc/$pid/cgroup")"
inside journalctl --unit=tolvan-vpnd.service --no-pager --output=cat | grep -q 'serving /run/tolvan-vpnd/tolvan-vpnd.sock' ||
  fail "journalctl -u tolvan-vpnd holds none of the service's own lines"

# Killed: systemd starts it again, and nothing of the old one (its
# process, or one it started) stays in the unit.
unit_processes() { inside find "$tree$group" -name cgroup.procs -exec cat {} + | sort -n; }
old=$(unit_processes)
inside systemctl kill --signal=SIGKILL tolvan-vpnd.service
for _ in $(seq 300); do
  now=$(main_pid)
  [ "$now" != "$pid" ] && [ "$now" != 0 ] && [ "$(inside systemctl is-active tolvan-vpnd.service)" = active ] && break
  sleep 0.1
done
[ "$now" != "$pid" ] && [ "$now" != 0 ] || fail "the killed service was not started again"
left=$(comm -12 <(echo "$old") <(unit_processes) | paste -sd' ')
[ -z "$left" ] || fail "after the kill these of the old service stay in the unit: $left"

# Removed, then installed again: enabled and active as before.
apt_in remove --yes tolvan-vpn
[ "$(inside systemctl is-active tolvan-vpnd.service || true)" != active ] || fail "the removal left the service running"
apt_in install --yes /root/tolvan-vpn.deb
serving "after a removal and an install"

apt_in purge --yes tolvan-vpn
after=$(in_root_names)
[ "$before" = "$after" ] || fail "after the purge these remain: $(comm -13 <(echo "$before") <(echo "$after") | paste -sd' ')"
[ ! -e "$root/run/wireguard" ] || fail "the purge left /run/wireguard"
inside getent group tolvan-vpn >/dev/null || fail "the purge took the group, which Debian keeps"

echo "debian-bed: done after $(($(seconds) - started)) s"
exit $failed
