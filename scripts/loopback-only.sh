#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only loopback, so
# that whatever it tries to reach beyond this machine (a lookup through the
# system's resolver, a connection to an outside address) fails at once
# inside it instead of leaving the machine. Namespaces that the command makes
# (`ip netns add`) work there as anywhere.
#
#   scripts/loopback-only.sh ctest --preset ci
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' loopback-only "$@"
