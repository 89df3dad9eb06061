#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only loopback, so
# that nothing it does reaches beyond this machine. An outside address goes
# silent there (its packets loop back and are dropped, as a host that never
# answers), and the system's resolvers are unreachable, so that a lookup
# through them fails at once. Namespaces that the command makes
# (`ip netns add`) work there as anywhere.
#
#   scripts/loopback-only.sh ctest --preset ci
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi
exec unshare --net -- sh -c '
  ip link set lo up
  ip route add default dev lo
  ip -6 route add default dev lo 2>/dev/null || true
  for resolver in $(awk "\$1 == \"nameserver\" { print \$2 }" /etc/resolv.conf 2>/dev/null); do
    case $resolver in
      127.*|::1) ;;
      *:*) ip -6 route add unreachable "$resolver" 2>/dev/null || true ;;
      *) ip route add unreachable "$resolver" ;;
    esac
  done
  exec "$@"' loopback-only "$@"
