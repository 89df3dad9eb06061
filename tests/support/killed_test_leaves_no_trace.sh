#!/bin/bash
# Kills a test program with SIGKILL in the middle of its run and checks that
# it left nothing in the machine's folders (/etc/netns, /run, /var/lib and
# the program's own folders under them), as a crashed test must not.
#
# Usage: killed_test_leaves_no_trace.sh PATTERN COMMAND...
# PATTERN is a path glob as the test sees its file system, with PID for the
# test's process id (for example etc/netns/tolvan-t-PID-*/resolv.conf): the
# test is killed once it made such a path, which it makes mid-run. Run the
# program with --gtest_repeat=-1, so that it is always mid-run. Exits 77
# (skipped) unless root.
set -u
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
pattern=$1
shift
folders=(/etc/netns /run /run/netns /var/lib /run/wireguard /run/tolvanvpn /run/tolvan-vpnd
         /var/lib/TolvanVPN)
listing() {
  for folder in "${folders[@]}"; do
    [ -d "$folder" ] && find "$folder" -mindepth 1 -maxdepth 1 -printf '%p\n'
  done | sort
}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

before=$(listing)
setsid "$@" >"$log" 2>&1 &
pid=$!
wanted=${pattern//PID/$pid}
# The test's processes: the session it leads (setsid made it), which only
# the processes it started share. Nothing else is ever signalled.
stop_all() {
  local p sid
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    sid=$(awk '{ print $6 }' "/proc/$p/stat" 2>/dev/null) || continue
    [ "$sid" = "$pid" ] && kill -9 "$p" 2>/dev/null
  done
}
made=
for _ in $(seq 1200); do
  if compgen -G "/proc/$pid/root/$wanted" >/dev/null; then made=yes; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
leader=$(awk '{ print $6 }' "/proc/$pid/stat" 2>/dev/null)
if [ -n "$made" ] && [ "$leader" != "$pid" ]; then
  echo "the test does not lead a session of its own: only it is stopped"
  kill -9 "$pid"
  exit 1
fi
if [ -z "$made" ]; then
  echo "the test never made $wanted:"
  tail -n 40 "$log"
  stop_all
  exit 1
fi
kill -9 "$pid"
wait "$pid" 2>/dev/null
left=$(listing)
stop_all
# Other tests on the machine name their namespaces, and their WireGuard
# sockets (the nodes' wgn<pid % 100000>x<n> and wgq<...>x<n>, the adapters'
# tvw<pid % 100000> and tva<...>), by their own process ids.
added=$(comm -13 <(echo "$before") <(echo "$left"))
sockets='/wireguard/((wgn|wgq)IDx[0-9]+|(tvw|tva)ID)\.sock$'
new=$(grep -v -E "/tolvan-t-[0-9]+-|${sockets//ID/[0-9]+}" <<<"$added")
own=$(grep -E "/tolvan-t-$pid-|${sockets//ID/$((pid % 100000))}" <<<"$added")
if [ -n "$new$own" ]; then
  echo "killed mid-run, the test left on the machine:"
  printf '%s\n' "$new" "$own" | grep .
  exit 1
fi
echo "killed once it made $wanted: nothing left in ${folders[*]}"
