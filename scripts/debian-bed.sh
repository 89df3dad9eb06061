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
# - with the tests' service_call as the window, the road of a user in the
#   group: an OpenVPN, an Orvix v1 and v2, an Xray and a WireGuard connect
#   under the shipped unit to a node joined to the machine by a veth, a page
#   fetched through each tunnel, and every file an engine writes written
#   where the unit lets it;
# - the service killed with its tunnel up: systemd restarts it, and nothing
#   of the old one (its processes, the engine, its link, routes, rules and
#   filters) stays; the new one connects again;
# - remove (which stops the service with its tunnel up: nothing of either
#   stays), then install again: enabled and active;
# - the installed window (with the tools), under Xvfb in the machine, read
#   and clicked by its named items through the tests' map probe: the
#   package again with the bed's own release key and release server in its
#   deployment file, whose window, of a user in the group, finds a newer
#   package signed by that key on that server, offers it and, clicked,
#   has the service install it, ending with the new version running under
#   systemd and a new window of it that the new service answers; and the
#   window of a user outside the rule, which shows the rule's words;
# - purge: nothing of the package left outside the users' homes (the group
#   stays, as Debian keeps system groups).
# Usage (as root): scripts/debian-bed.sh <package.deb> [<build tree>]
# The build tree (of the tests) gives the window's stand-in
# (tests/service/daemon/service_call), the window's map probe
# (tests/e2e/libapp_ui_map_probe.so), the node's keys
# (tests/e2e/bed_node_keys) and the node (testbed/node/tolvan_orvix_node);
# without it only the package's own roads run.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "$1")
build_tree=${2:+$(realpath "$2")}
call_tool=${build_tree:+$build_tree/tests/service/daemon/service_call}
node_keys=${build_tree:+$build_tree/tests/e2e/bed_node_keys}
node_program=${build_tree:+$build_tree/testbed/node/tolvan_orvix_node}
ui_probe=${build_tree:+$build_tree/tests/e2e/libapp_ui_map_probe.so}
for tool in $call_tool $node_keys $node_program $ui_probe; do
  [ -x "$tool" ] || { echo "debian-bed: $tool is missing: build the tests first" >&2; exit 2; }
done

# A mount namespace of its own: the layer and the boot leave no mount behind.
if [ -z "${TOLVAN_BED_PRIVATE:-}" ]; then
  exec env TOLVAN_BED_PRIVATE=1 unshare --mount --propagation private "$0" "$@"
fi

failed=0
fail() { echo "debian-bed: $*" >&2; failed=1; }
seconds() { date +%s; }
started=$(seconds)
# Each road's wall time, from the end of the one before.
road_at=$(date +%s%N)
took() {
  local now ms
  now=$(date +%s%N)
  ms=$(((now - road_at) / 1000000))
  road_at=$now
  printf 'debian-bed: %s took %d.%d s\n' "$1" $((ms / 1000)) $((ms % 1000 / 100))
}

# The root's package list: the base a desktop's service needs, and the
# package's own dependencies (names only; the versions are the release's).
packages=$(
  {
    printf '%s\n' systemd systemd-sysv dbus libpam-systemd iproute2 procps nftables curl
    # The engines of the connect road (the package recommends them).
    printf '%s\n' wireguard-go openvpn
    # The window's road: a display, clicks, and the release server's CA.
    printf '%s\n' xvfb xdotool ca-certificates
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
took "the root"

work=$(mktemp -d /var/tmp/tolvan-debian-bed.XXXXXX)
nspawn=
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # Its own shutdown first; systemd-nspawn's SIGTERM asks the same.
    [ -z "${leader:-}" ] || inside systemctl poweroff --no-block 2>/dev/null || kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 600); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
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
[ -z "$call_tool" ] || install -m 0755 "$call_tool" "$root/usr/local/bin/service_call"
if [ -n "$call_tool" ]; then
  # The bed's release key, and the packages a build with it would make: this
  # one with the key and the bed's release server in its deployment file,
  # and a newer one (each version text in its programs raised, as a newer
  # build compiles it in), with its signed manifest, laid out as the release
  # bucket serves them.
  current=$(dpkg-deb -f "$deb" Version)
  newer=$(echo "$current" | sed 's/[^.]/9/g')
  [ "$newer" != "$current" ] || newer=$(echo "$current" | sed 's/[^.]/8/g')
  gnupg=$work/gnupg
  mkdir -m 0700 "$gnupg"
  gpg --homedir "$gnupg" --batch --quiet --pinentry-mode loopback --passphrase '' \
    --quick-generate-key 'Bed Releases <releases@bed.test>' rsa3072 sign never 2>/dev/null
  fingerprint=$(gpg --homedir "$gnupg" --batch --with-colons --fingerprint | awk -F: '$1 == "fpr" { print $10; exit }')
  gpg --homedir "$gnupg" --batch --export "$fingerprint" >"$work/release.key"
  bucket=$work/bucket
  mkdir -p "$bucket/latest" "$bucket/releases"
  python3 - "$deb" "$work" "$current" "$newer" "$fingerprint" "$(dpkg --print-architecture)" "$bucket" <<'PY'
import base64, hashlib, json, os, subprocess, sys
deb, work, current, newer, fingerprint, arch, bucket = sys.argv[1:]
# The key's first packet, the public key, without its old-format header.
key = open(f"{work}/release.key", "rb").read()
size = key[1] if key[0] & 3 == 0 else (key[1] << 8) | key[2]
start = 2 if key[0] & 3 == 0 else 3
release_key = base64.b64encode(key[start:start + size]).decode()
programs = ["usr/lib/tolvan-vpn/tolvan_vpn", "usr/lib/tolvan-vpn/tolvan-vpnd"]
deployment = "usr/lib/tolvan-vpn/data/deployment.json"

def repack(version, out):
    tree = f"{work}/tree-{version}"
    subprocess.run(["rm", "-rf", tree], check=True)
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    changed = [deployment]
    settings = json.load(open(f"{tree}/{deployment}"))
    settings["update_release_key"] = release_key
    settings["update_release_fingerprint"] = fingerprint
    settings["update_bucket_base"] = "https://releases.bed.test"
    with open(f"{tree}/{deployment}", "w") as f:
        json.dump(settings, f)
    if version != current:
        for program in programs:
            data = open(f"{tree}/{program}", "rb").read()
            c_old, c_new = current.encode() + b"\0", version.encode() + b"\0"
            w_old, w_new = current.encode("utf-16-le") + b"\0\0", version.encode("utf-16-le") + b"\0\0"
            raised = data.replace(c_old, c_new).replace(w_old, w_new)
            if raised == data:
                sys.exit(f"{program} holds no version text {current}")
            mode = os.stat(f"{tree}/{program}").st_mode
            open(f"{tree}/{program}", "wb").write(raised)
            os.chmod(f"{tree}/{program}", mode)
            changed.append(program)
        control = open(f"{tree}/DEBIAN/control").read()
        control = control.replace(f"\nVersion: {current}\n", f"\nVersion: {version}\n")
        open(f"{tree}/DEBIAN/control", "w").write(control)
    sums = []
    for line in open(f"{tree}/DEBIAN/md5sums").read().splitlines():
        name = line[34:]
        if name in changed:
            line = hashlib.md5(open(f"{tree}/{name}", "rb").read()).hexdigest() + "  " + name
        sums.append(line)
    open(f"{tree}/DEBIAN/md5sums", "w").write("\n".join(sums) + "\n")
    # Packed fast: the road reads the package, not its compression.
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "-b", tree, out], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["rm", "-rf", tree], check=True)

repack(current, f"{work}/tolvan-vpn-keyed.deb")
name = f"tolvan-vpn_{arch}.deb"
repack(newer, f"{bucket}/releases/{name}")
package = open(f"{bucket}/releases/{name}", "rb").read()
entry = {"key": name, "version": newer, "bytes": len(package),
         "sha256": hashlib.sha256(package).hexdigest(),
         "url": f"https://releases.bed.test/releases/{name}"}
open(f"{bucket}/latest/release.json", "w").write(json.dumps({"version": newer, "files": [entry]}))
PY
  gpg --homedir "$gnupg" --batch --quiet --yes --pinentry-mode loopback --passphrase '' --local-user "$fingerprint" \
    --detach-sign --armor --output "$bucket/latest/release.json.asc" "$bucket/latest/release.json"
  cp "$work/tolvan-vpn-keyed.deb" "$root/root/tolvan-vpn-keyed.deb"
  took "the release key and its packages"
fi
# Names the package's files may carry, before anything is installed.
in_root_names() { find "$root" -xdev \( -path "$root/proc" -o -path "$root/sys" -o -path "$root/home" \
  -o -path "$root/root" \) -prune -o -iname '*tolvan*' -print | sed "s|^$root||" | sort; }
before=$(in_root_names)

# The tunnels' device, and the rights a machine's root has for the service's
# unit to give (nspawn's own set lacks CAP_BPF).
systemd-nspawn --quiet --boot --directory="$root" --private-network --register=no --keep-unit \
  --machine="tolvanbed$$" --bind=/dev/net/tun --capability=CAP_BPF >"$work/console.log" 2>&1 &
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
# Entered before its init has set the machine up, a command fails, or finds
# no manager to ask ("offline"): asked again.
state=
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running --wait 2>/dev/null || true)
  case $state in '' | offline) ;; *) break ;; esac
  sleep 0.1
done
echo "debian-bed: booted ($state) after $(($(seconds) - started)) s"
took "the boot"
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
took "the install"

# What the service changes of the machine's network: links, routes, rules,
# packet filters (the kernel's own IPv6 link-local routes, which come as an
# address settles, left out).
network_state() {
  inside sh -c 'ip -o link show | sed "s/^[0-9]*: //; s/:.*//"; ip route show table all | grep -v "fe80::"; ip rule show; nft list tables'
}
calling=
if [ -n "$call_tool" ]; then
  # The node: wireguard-go with the bed's key as its one peer, and a page
  # that answers with the address it was asked from (at an address beyond
  # the local network, whose flows the Orvix tunnel leaves beside it),
  # joined to the machine by a veth.
  node=tolvanbed-node-$$
  wg_node=wgb$$
  ip netns add "$node"
  node_cleanup() {
    [ -z "${node_engine:-}" ] || kill "$node_engine" 2>/dev/null || true
    [ -z "${node_page:-}" ] || kill "$node_page" 2>/dev/null || true
    [ -z "${node_openvpn:-}" ] || kill "$node_openvpn" 2>/dev/null || true
    [ -z "${node_hub:-}" ] || kill "$node_hub" 2>/dev/null || true
    [ -z "${node_proxy:-}" ] || kill "$node_proxy" 2>/dev/null || true
    [ -z "${node_releases:-}" ] || kill "$node_releases" 2>/dev/null || true
    [ ! -s "$work/orvix/sshd.pid" ] || kill "$(cat "$work/orvix/sshd.pid")" 2>/dev/null || true
    rm -f "/run/wireguard/$wg_node.sock"
    ip netns delete "$node" 2>/dev/null || true
  }
  trap 'node_cleanup; cleanup' EXIT
  ip link add "tbh$$" type veth peer name "tbn$$"
  ip link set "tbn$$" netns "$node"
  ip link set "tbh$$" netns "$leader"
  ip -n "$node" link set lo up
  ip -n "$node" addr add 10.94.0.1/24 dev "tbn$$"
  ip -n "$node" link set "tbn$$" up
  ip -n "$node" addr add 203.0.113.1/32 dev lo
  inside ip addr add 10.94.0.2/24 dev "tbh$$"
  inside ip link set "tbh$$" up
  inside ip route add default via 10.94.0.1
  (umask 077; for k in node client; do wg genkey >"$work/$k.key"; wg pubkey <"$work/$k.key" >"$work/$k.pub"; done)
  ip netns exec "$node" wireguard-go -f "$wg_node" >"$work/node-engine.log" 2>&1 &
  node_engine=$!
  for _ in $(seq 300); do [ -S "/run/wireguard/$wg_node.sock" ] && break; sleep 0.1; done
  ip netns exec "$node" wg set "$wg_node" listen-port 51820 private-key "$work/node.key" \
    peer "$(cat "$work/client.pub")" allowed-ips 10.66.0.2/32
  ip -n "$node" addr add 10.66.0.1/24 dev "$wg_node"
  ip -n "$node" link set "$wg_node" up
  ip netns exec "$node" python3 -c '
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("203.0.113.1", 8080), H).serve_forever()' &
  node_page=$!
  # The node's OpenVPN server, with a test CA of its own.
  pki=$work/pki
  mkdir -p "$pki"
  (
    cd "$pki"
    umask 077
    key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    printf 'extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyAgreement\n' >server.ext
    printf 'extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature,keyAgreement\n' >client.ext
    # shellcheck disable=SC2086
    openssl req -x509 $key -keyout ca.key -out ca.crt -days 2 -subj /CN=ca 2>/dev/null
    for name in server client; do
      # shellcheck disable=SC2086
      openssl req $key -keyout $name.key -out $name.csr -subj /CN=$name 2>/dev/null
      openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile $name.ext -out $name.crt 2>/dev/null
    done
    # The release server's, by the same CA, which the machine trusts.
    printf 'subjectAltName=DNS:releases.bed.test\nextendedKeyUsage=serverAuth\n' >releases.ext
    # shellcheck disable=SC2086
    openssl req $key -keyout releases.key -out releases.csr -subj /CN=releases.bed.test 2>/dev/null
    openssl x509 -req -in releases.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile releases.ext -out releases.crt 2>/dev/null
    printf 'dev ovb%s\ndev-type tun\ntopology subnet\nserver 10.67.0.0 255.255.255.0\nproto udp\nport 1194\nca ca.crt\ncert server.crt\nkey server.key\ndh none\npush "redirect-gateway def1"\nkeepalive 10 60\nverb 3\n' \
      "$$" >server.conf
  )
  ip netns exec "$node" openvpn --cd "$pki" --config server.conf --log "$pki/server.log" >/dev/null 2>&1 &
  node_openvpn=$!
  for _ in $(seq 300); do grep -q "Initialization Sequence Completed" "$pki/server.log" 2>/dev/null && break; sleep 0.1; done
  # The Orvix node as the end-to-end beds run it: OpenSSH's sshd with the
  # test node as the v1 subsystem and the v2 exec command, every carrier
  # through one hub; the profile's login name is a second name of root in
  # sshd's own copy of the account list.
  orvix=$work/orvix
  mkdir -p "$orvix" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$orvix/host_ed25519"
  "$node_keys" "$orvix" 10.94.0.1 2222 "$orvix/host_ed25519.pub"
  sed "s|^\(root:[^:]*:[^:]*:[^:]*:[^:]*:\)[^:]*|\1$orvix|" /etc/passwd >"$orvix/passwd"
  echo "$(cat "$orvix/login"):x:0:0:node:$orvix:/bin/sh" >>"$orvix/passwd"
  printf 'log=%s\n' "$orvix/node.log" >"$orvix/node.conf"
  node_env="/usr/bin/env ORVIX_NODE_CONFIG=$orvix/node.conf ORVIX_NODE_HUB=$orvix/hub.sock"
  ip netns exec "$node" env ORVIX_NODE_CONFIG="$orvix/node.conf" "$node_program" --listen "$orvix/hub.sock" \
    >"$orvix/hub.log" 2>&1 &
  node_hub=$!
  for _ in $(seq 300); do [ -S "$orvix/hub.sock" ] && break; sleep 0.1; done
  # sshd hands its forced command a subsystem's command line, or the
  # client's command, in SSH_ORIGINAL_COMMAND: each known one runs.
  printf '#!/bin/sh\ncase "$SSH_ORIGINAL_COMMAND" in\n  tolvan-orvix2) exec %s --orvix2 ;;\n  "%s") exec %s ;;\n  *) exit 127 ;;\nesac\n' \
    "$node_env $node_program" "$node_env $node_program" "$node_env $node_program" >"$orvix/dispatch.sh"
  chmod 0755 "$orvix/dispatch.sh"
  printf '%s\n' "ListenAddress 10.94.0.1:2222" "HostKey $orvix/host_ed25519" "PidFile $orvix/sshd.pid" \
    "AuthorizedKeysFile $orvix/authorized_keys" "UsePAM no" "StrictModes no" "PasswordAuthentication no" \
    "KbdInteractiveAuthentication no" "PermitRootLogin prohibit-password" "AllowTcpForwarding yes" \
    "Subsystem tolvan-orvix $node_env $node_program" "ForceCommand $orvix/dispatch.sh" "LogLevel VERBOSE" \
    >"$orvix/sshd_config"
  ip netns exec "$node" unshare --mount sh -c 'mount --bind "$1" /etc/passwd && exec /usr/sbin/sshd -f "$2" -E "$3"' \
    sh "$orvix/passwd" "$orvix/sshd_config" "$orvix/sshd.log"
  for _ in $(seq 300); do grep -q "Server listening on" "$orvix/sshd.log" 2>/dev/null && break; sleep 0.1; done
  # The Xray road's server: a SOCKS5 proxy on the node (Debian's v2ray).
  printf '{"inbounds":[{"listen":"10.94.0.1","port":1080,"protocol":"socks","settings":{"udp":true}}],"outbounds":[{"protocol":"freedom"}]}\n' \
    >"$work/proxy.json"
  ip netns exec "$node" v2ray -config "$work/proxy.json" >"$work/proxy.log" 2>&1 &
  node_proxy=$!
  for _ in $(seq 300); do ip netns exec "$node" ss -Hltn 'sport = :1080' | grep -q . && break; sleep 0.1; done
  # The release server, over HTTPS at releases.bed.test, a name the
  # machine's hosts file gives and a CA its trust store holds.
  ip netns exec "$node" python3 -c '
import http.server, ssl, sys
folder, cert, key = sys.argv[1:]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)
server = http.server.ThreadingHTTPServer(("10.94.0.1", 443), H)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
server.serve_forever()' "$bucket" "$pki/releases.crt" "$pki/releases.key" >"$work/releases.log" 2>&1 &
  node_releases=$!
  for _ in $(seq 300); do ip netns exec "$node" ss -Hltn 'sport = :443' | grep -q . && break; sleep 0.1; done
  echo "10.94.0.1 releases.bed.test" >>"$root/etc/hosts"
  install -m 0644 "$pki/ca.crt" "$root/usr/local/share/ca-certificates/bed.crt"
  inside update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates failed"
  before_connect=$(network_state)
  took "the node's set-up"

  # A user of the group, as `adduser <user> tolvan-vpn` makes one, and one
  # outside the rule.
  inside useradd --create-home --groups tolvan-vpn bed
  inside useradd --create-home stranger
  printf '[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/24\n\n[Peer]\nPublicKey = %s\nEndpoint = 10.94.0.1:51820\nAllowedIPs = 0.0.0.0/0\n' \
    "$(cat "$work/client.key")" "$(cat "$work/node.pub")" >"$root/home/bed/wg.conf"
  { printf 'client\ndev tun\nproto udp\nremote 10.94.0.1 1194\nnobind\nremote-cert-tls server\nverb 3\n'
    printf '<ca>\n%s\n</ca>\n<cert>\n%s\n</cert>\n<key>\n%s\n</key>\n' \
      "$(cat "$pki/ca.crt")" "$(cat "$pki/client.crt")" "$(cat "$pki/client.key")"; } >"$root/home/bed/node.ovpn"
  inside chown bed:bed /home/bed/wg.conf /home/bed/node.ovpn
  inside chmod 0600 /home/bed/wg.conf /home/bed/node.ovpn
  as_user() { local user=$1; shift; inside setpriv --reuid="$user" --regid="$user" --init-groups "$@"; }
  # The window's connection stays open while its tunnel runs.
  open_window() {
    coproc CALL { as_user bed /usr/local/bin/service_call /run/tolvan-vpnd/tolvan-vpnd.sock 2>&1; }
    calling=$CALL_PID
  }
  close_window() {
    exec {CALL[1]}>&- || true
    wait "$calling" 2>/dev/null || true
  }
  ask() {
    echo "$1" >&"${CALL[1]}"
    read -r -t 90 answer <&"${CALL[0]}" || answer="no answer"
  }
  wireguard_connect() {
    ask "com.tolvanvpn.vpn wireguardConnect config=@/home/bed/wg.conf"
    [ "$answer" = "wireguardConnect ok" ] || fail "the WireGuard connect under the unit: $answer
$(inside journalctl --unit=tolvan-vpnd.service --no-pager --output=cat | tail -n 20)"
    page=$(inside curl --silent --max-time 10 http://203.0.113.1:8080/ || true)
    [ "$page" = 10.66.0.2 ] || fail "the page through the tunnel saw '$page', not the tunnel's address"
    echo "debian-bed: connected over WireGuard ($answer); the node's page saw $page"
    engine=$(inside pgrep --exact wireguard-go || true)
    [ -n "$engine" ] || fail "no wireguard-go runs for the connect"
    [ -z "$engine" ] || inside grep -qx "0::$group/wireguard" "/proc/$engine/cgroup" ||
      fail "wireguard-go runs outside the unit: $(inside grep '^0::' "/proc/$engine/cgroup")"
  }
  # Nothing of a tunnel stays: no engine, and the network as before it.
  expect_no_tunnel() {
    [ -z "$(inside pgrep --exact wireguard-go || true)" ] || fail "$1: wireguard-go outlived the service"
    for _ in $(seq 100); do [ "$(network_state)" = "$before_connect" ] && break; sleep 0.1; done
    [ "$(network_state)" = "$before_connect" ] ||
      fail "$1: the network differs from before the connect: $(diff <(echo "$before_connect") <(network_state) | grep '^[<>]' | paste -sd' ')"
  }
  service_lines() { inside journalctl --unit=tolvan-vpnd.service --no-pager --output=cat | tail -n 20; }
  # The node's page, through the tunnel: it answers with the address it was
  # asked from (10.94.0.2 beside the tunnel).
  page_through() {
    local wanted=$1 what=$2
    page=
    for _ in $(seq 100); do
      page=$(inside curl --silent --max-time 5 http://203.0.113.1:8080/ || true)
      [ "$page" = "$wanted" ] && break
      sleep 0.1
    done
    if [ "$page" = "$wanted" ]; then
      echo "debian-bed: connected over $what; the node's page saw $page"
    else
      fail "the page through the $what tunnel saw '$page', not $wanted"
    fi
  }
  network_as_before() {
    for _ in $(seq 100); do [ "$(network_state)" = "$before_connect" ] && break; sleep 0.1; done
    [ "$(network_state)" = "$before_connect" ] ||
      fail "after the $1 disconnect the network differs: $(diff <(echo "$before_connect") <(network_state) | grep '^[<>]' | paste -sd' ')"
  }
  # What the window hands the Orvix connect, in the user's home.
  inside install -d -o bed -g bed -m 0700 /home/bed/orvix
  for file in profile roots seed features_v2; do
    install -m 0600 "$orvix/$file" "$root/home/bed/orvix/$file"
    inside chown bed:bed "/home/bed/orvix/$file"
  done
  orvix_connect() {
    local version=$1 id=$2 grant=
    [ "$version" = v1 ] || grant=" features=@/home/bed/orvix/features_v2"
    ask "app.tolvanvpn/orvix connect profile=@/home/bed/orvix/profile trust_roots=@/home/bed/orvix/roots seed=@/home/bed/orvix/seed operation_id=$id$grant"
    [ "$answer" = "connect ok" ] || fail "the Orvix $version connect under the unit: $answer
$(service_lines)
the node's sshd: $(tail -n 20 "$orvix/sshd.log")"
    # The node forwards the flow from its own side.
    page_through 203.0.113.1 "Orvix $version"
    local carrier="protocol ORVIX/${version#v}\b"
    ask "app.tolvanvpn/orvix diagnostics"
    grep -q "carrier ready, $carrier" <<<"$answer" || fail "no Orvix $version carrier carried the tunnel: $answer"
    ask "app.tolvanvpn/orvix disconnect operation_id=$id"
    [ "$answer" = "disconnect ok" ] || fail "the Orvix $version disconnect: $answer"
    network_as_before "Orvix $version"
    took "the Orvix $version road"
  }
  open_window
  # Each engine up and down again, the network as it was after each.
  ask "com.tolvanvpn.vpn openvpnConnect config=@/home/bed/node.ovpn"
  [ "$answer" = "openvpnConnect ok" ] || fail "the OpenVPN connect under the unit: $answer
$(service_lines)"
  page_through 10.67.0.2 OpenVPN
  # The engine's own log, where the unit lets it write.
  inside grep -q "Initialization Sequence Completed" /var/lib/TolvanVPN/log/openvpn.log ||
    fail "openvpn wrote no log in /var/lib/TolvanVPN/log"
  ask "com.tolvanvpn.vpn openvpnDisconnect"
  [ "$answer" = "openvpnDisconnect ok" ] || fail "the OpenVPN disconnect: $answer"
  network_as_before OpenVPN
  took "the OpenVPN road"
  orvix_connect v1 000000000000000000000000000000b1
  orvix_connect v2 000000000000000000000000000000b2
  # A user's xray where the engine goes: this machine's v2ray (Debian's,
  # one program over the C library), which reads the configuration subset
  # used here and takes it without xray's "run".
  install -m 0755 /usr/bin/v2ray "$root/usr/local/bin/v2ray"
  printf '#!/bin/sh\n[ "$1" = run ] && shift\nexec /usr/local/bin/v2ray "$@"\n' >"$root/usr/lib/tolvan-vpn/vpn/xray"
  chmod 0755 "$root/usr/lib/tolvan-vpn/vpn/xray"
  printf '{"inbounds":[{"listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"udp":true}}],"outbounds":[{"protocol":"socks","settings":{"servers":[{"address":"10.94.0.1","port":1080}]}}]}\n' \
    >"$root/home/bed/xray.json"
  inside chown bed:bed /home/bed/xray.json
  ask "com.tolvanvpn.vpn connect protocol=xray config=@/home/bed/xray.json"
  [ "$answer" = "connect ok" ] || fail "the Xray connect under the unit: $answer
$(service_lines)"
  page_through 203.0.113.1 Xray
  ask "com.tolvanvpn.vpn disconnect"
  [ "$answer" = "disconnect ok" ] || fail "the Xray disconnect: $answer"
  network_as_before Xray
  took "the Xray road"
  rm "$root/usr/lib/tolvan-vpn/vpn/xray"
  wireguard_connect
  took "the WireGuard road"
  # Nothing the service or an engine wrote went where the unit forbids it.
  refused_writes=$(inside journalctl --unit=tolvan-vpnd.service --no-pager --output=cat | grep -i 'read-only file system' || true)
  [ -z "$refused_writes" ] || fail "the unit refused these writes: $refused_writes"
fi

# Killed: systemd starts it again, and nothing of the old one (its
# process, or one it started) stays in the unit.
unit_processes() { inside find "$tree$group" -name cgroup.procs -exec cat {} + | sort; }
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
if [ -n "$call_tool" ]; then
  # The new service finds the old one's work undone: the engine gone with
  # the unit, its link, routes, rules and filters with it or cleaned up.
  expect_no_tunnel "after the kill"
  echo "debian-bed: after the kill no engine, link, route, rule or filter of the old service stays"
  close_window
  # The new service connects again; a removal stops it with its tunnel up.
  open_window
  wireguard_connect
fi
took "the kill (and the new service's connect)"

# Removed, then installed again: enabled and active as before.
apt_in remove --yes tolvan-vpn
[ "$(inside systemctl is-active tolvan-vpnd.service || true)" != active ] || fail "the removal left the service running"
if [ -n "$call_tool" ]; then
  expect_no_tunnel "after the removal"
  echo "debian-bed: the removal stopped the service and its tunnel, and nothing of them stays"
  close_window
fi
# With the tools, the package with the bed's release key: the update's first half.
apt_in install --yes "/root/tolvan-vpn${call_tool:+-keyed}.deb"
serving "after a removal and an install"
took "remove and install"

if [ -n "$call_tool" ]; then
  # The installed window as a desktop's menu starts it, on an X display of
  # the machine's own, with the map probe in the app library's place: it
  # starts the real library and keeps the window's named items, each with
  # its text and place, in the user's home.
  data=/usr/lib/tolvan-vpn/data
  cp "$root$data/libapp.so" "$root$data/libapp-real.so"
  install -m 0644 "$ui_probe" "$root$data/libapp.so"
  for display in 7 8; do
    inside systemd-run --quiet --unit="bed-display$display" Xvfb ":$display" -screen 0 400x720x24 -nolisten tcp -noreset
  done
  for display in 7 8; do
    for _ in $(seq 300); do
      inside env DISPLAY=":$display" xdotool getdisplaygeometry >/dev/null 2>&1 && break
      sleep 0.1
    done
    inside env DISPLAY=":$display" xdotool getdisplaygeometry >/dev/null 2>&1 ||
      fail "the display :$display never answered: $(inside journalctl --unit="bed-display$display" --no-pager --output=cat | tail -n 5)"
  done
  # `user`'s window on display `n`, with the groups a login gives and the
  # runtime folder it makes; its output in the user's home. Drawn by Qt
  # Quick's software renderer: Xvfb has no vertical sync, and the OpenGL
  # one then redraws a spinning card unthrottled, a core of the main thread
  # for as long as the download and the install show (30 s of CPU a run,
  # against 4); what the window shows and does is the same.
  start_window() {
    local user=$1 display=$2 uid
    uid=$(inside id -u "$user")
    inside install -d -o "$user" -g "$user" -m 0700 "/run/user/$uid"
    inside setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all -- \
      env QT_QUICK_BACKEND=software HOME="/home/$user" USER="$user" LOGNAME="$user" DISPLAY=":$display" XDG_RUNTIME_DIR="/run/user/$uid" \
      TOLVAN_REAL_APP="$data/libapp-real.so" TOLVAN_UI_MAP="/home/$user/ui_map.jsonl" \
      tolvan-vpn >>"$root/home/$user/window.log" 2>&1 &
  }
  # Waits up to `limit` seconds (0: looks once) until `user`'s window shows
  # the item `name` (with the text `text`, when given); the map's line of it.
  shows() {
    local user=$1 name=$2 limit=$3 text=${4:-} line='' try
    for ((try = 0; try <= limit * 5; try++)); do
      [ "$try" = 0 ] || sleep 0.2
      line=$(grep -F "\"name\":\"$name\"" "$root/home/$user/ui_map.jsonl" 2>/dev/null | head -n 1 || true)
      if [ -n "$line" ] && { [ -z "$text" ] || grep -qF "\"text\":\"$text\"" <<<"$line"; }; then
        echo "$line"
        return 0
      fi
    done
    return 1
  }
  # The text of the map's line, or its centre "x y".
  item_text() { python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get("text", ""))' "$1"; }
  item_centre() { python3 -c 'import json, sys; o = json.loads(sys.argv[1]); print(o["x"] + o["width"] // 2, o["y"] + o["height"] // 2)' "$1"; }
  shown() { sed -n 's/.*"name":"\([^"]*\)".*/\1/p' "$root/home/$1/ui_map.jsonl" 2>/dev/null | paste -sd' '; }
  # The processes of `user` that run the installed window's program.
  windows_of() {
    local p
    for p in $(inside pgrep -u "$1" || true); do
      [ "$(inside readlink "/proc/$p/exe" 2>/dev/null)" = /usr/lib/tolvan-vpn/tolvan_vpn ] && echo "$p"
    done
    return 0
  }
  start_window bed 7
  start_window stranger 8

  # A user outside the rule: the home page says what keeps them out and
  # whom to ask, in the rule's own words.
  rule="Your account may not use the Tolvan VPN service: ask an administrator to add you to the tolvan-vpn group"
  if ! shows stranger homeMissingRights 120 "$rule" >/dev/null; then
    said=$(shows stranger homeMissingRights 0 || true)
    fail "the window of a user outside the rule says '$( [ -z "$said" ] || item_text "$said")', not the rule's words; it shows: $(shown stranger)
$(tail -n 20 "$root/home/stranger/window.log")"
  fi
  for p in $(windows_of stranger); do inside kill "$p"; done
  took "the refused user's window"

  # The window's own check finds the newer release on the bed's server,
  # signed by the bed's key, stages it, proven, and home's card offers it.
  if ! shows bed update-card-restart 180 >/dev/null; then
    fail "the window never offered the update to restart into; it shows: $(shown bed)
$(grep -a 'Update\|update' "$root/home/bed/window.log" | tail -n 20)
the release server: $(tail -n 5 "$work/releases.log")"
  fi
  title=$(shows bed update-card-title 0 || true)
  [ -n "$title" ] && grep -qF "$newer" <<<"$(item_text "$title")" ||
    fail "the update card does not offer $newer: '$([ -z "$title" ] || item_text "$title")'"
  took "the window's check and download"
  # Clicked as a user does, until the card leaves its ready state (a click
  # while it still slides in lands beside the pill).
  old_service=$(main_pid)
  first_window=$(windows_of bed)
  for _ in 1 2 3 4; do
    pill=$(shows bed update-card-restart 0) || break
    # shellcheck disable=SC2046
    inside env DISPLAY=:7 xdotool mousemove $(item_centre "$pill") click 1
    for _ in $(seq 75); do shows bed update-card-restart 0 >/dev/null || break; sleep 0.2; done
  done
  ! shows bed update-card-restart 0 >/dev/null || fail "four clicks on the card's restart left it as it was"
  # The service installs the package; the window sees it done, ends and
  # starts the new program, which the new service answers.
  for _ in $(seq 1500); do
    [ "$(inside dpkg-query -W -f '${Status} ${Version}' tolvan-vpn 2>/dev/null)" = "install ok installed $newer" ] && break
    sleep 0.2
  done
  [ "$(inside dpkg-query -W -f '${Version}' tolvan-vpn)" = "$newer" ] ||
    fail "after the click dpkg knows $(inside dpkg-query -W -f '${Version}' tolvan-vpn), not $newer
$(service_lines)"
  serving "after the update"
  # The window's output says the service answers it after the first one
  # started the new program (the old one runs a deleted file by then).
  answered_anew() {
    awk '/starting the new program/ { started = 1 }
         started && /the service answers at \/run\/tolvan-vpnd\/tolvan-vpnd.sock/ { found = 1 }
         END { exit !found }' "$root/home/bed/window.log"
  }
  new_window=
  for _ in $(seq 600); do
    new_window=$(windows_of bed | grep -vx "$first_window" || true)
    [ -n "$new_window" ] && answered_anew && break
    sleep 0.2
  done
  [ -n "$new_window" ] || fail "the window did not start the new program after the install"
  answered_anew || fail "no new window the new service answers
$(tail -n 20 "$root/home/bed/window.log")"
  new_service=$(main_pid)
  [ "$new_service" != "$old_service" ] || fail "the update left the old service running"
  [ "$(inside readlink "/proc/$new_service/exe")" = /usr/lib/tolvan-vpn/tolvan-vpnd ] ||
    fail "the running service is not the installed program: $(inside readlink "/proc/$new_service/exe")"
  [ "$(inside tolvan-vpn --version)" = "tolvan-vpn $newer" ] || fail "the new program says $(inside tolvan-vpn --version)"
  took "the update"
  # The users log out: their windows, displays and runtime folders go.
  for p in $(windows_of bed); do inside kill "$p"; done
  inside systemctl stop bed-display7 bed-display8
  rm -f "$root$data/libapp-real.so"
  rm -rf "$root/run/user/"*
fi

apt_in purge --yes tolvan-vpn
after=$(in_root_names)
[ "$before" = "$after" ] || fail "after the purge these remain: $(comm -13 <(echo "$before") <(echo "$after") | paste -sd' ')"
[ ! -e "$root/run/wireguard" ] || fail "the purge left /run/wireguard"
inside getent group tolvan-vpn >/dev/null || fail "the purge took the group, which Debian keeps"
took "purge"

echo "debian-bed: done after $(($(seconds) - started)) s"
exit $failed
