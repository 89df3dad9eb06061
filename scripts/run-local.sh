#!/bin/sh
# make run: the program against the local service (the testbed backend, the
# test node under sshd with a resolver and a few sites, each in network
# namespaces of their own, torn down when the program ends), or with
# DEPLOYMENT=<file> against that deployment with nothing of the testbed.
# Arguments after the script's go to the launcher (tests/e2e/local_service.cpp).
# RESOLVER_SERVICE=yes gives the client a stand-in for systemd-resolved;
# without it the client has none, as Debian's default desktop.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/${PRESET:-dev}}
out=$build/out
launcher=$build/tests/e2e/tolvan_local_service
for file in "$launcher" "$out/tolvan_vpn" "$out/data/libapp.so" "$out/vpn/liborvix_core.so"; do
  if [ ! -x "$file" ] && [ ! -f "$file" ]; then
    echo "make run: $file is missing; build first (make build)" >&2
    exit 1
  fi
done
program="--program $out/tolvan_vpn --app $out/data/libapp.so --core $out/vpn/liborvix_core.so --data $out/data"
if [ -n "${DEPLOYMENT:-}" ]; then
  # shellcheck disable=SC2086
  exec "$launcher" $program --deployment "$DEPLOYMENT" "$@"
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "make run: the local service makes network namespaces and runs sshd: run it as root" \
    "(sudo make run), or against a real deployment with DEPLOYMENT=<file>" >&2
  exit 1
fi
# shellcheck disable=SC2086
exec "$launcher" $program --node "$build/testbed/node/tolvan_orvix_node" \
  --resolver-service "${RESOLVER_SERVICE:-no}" \
  --sites "$root/tests/e2e/local_sites.py" \
  --probe "$root/tests/app/features/best_location/probe_target.py" "$@"
