#!/usr/bin/env python3
"""Shows what a command sends beyond this machine.

Runs the command (a test program, `ctest ...`, a benchmark) and everything it
starts under strace, recording every connect, sendto, sendmsg and sendmmsg,
then lists per program:
  - the DNS queries sent to the system's resolvers (the nameservers of
    /etc/resolv.conf, port 53), also those that fail at once, as inside a
    namespace where those resolvers are unreachable: the attempt is what
    counts (those refused by this machine are marked);
  - the connections and datagrams to global addresses (not loopback, not the
    private, documentation and benchmarking ranges that test namespaces use).
The system call is recorded whatever the namespace it runs in, so a lookup
from a namespace a test made shows too.

  scripts/net-trap.py [--log FILE] [--strict] -- command [argument...]

Exit status: the command's, or 3 with --strict when anything was found.
"""

import argparse
import collections
import ipaddress
import os
import re
import subprocess
import sys
import tempfile

ADDRESS = re.compile(
    r'sin_port=htons\((\d+)\), sin_addr=inet_addr\("([0-9.]+)"\)'
    r'|sin6_port=htons\((\d+)\),.*?inet_pton\(AF_INET6, "([0-9a-fA-F:.]+)"')
RESULT = re.compile(r'= -1 (E[A-Z]+)')
RESUMED = re.compile(r'^(\d+)<[^>]*>\s+<\.\.\. \w+ resumed>')
BLOCKED = ("ENETUNREACH", "EHOSTUNREACH", "EACCES", "EPERM")
# "1234<name> connect(...", strace's -Y form.
CALL = re.compile(r'^(\d+)<([^>]*)>\s+(connect|sendto|sendmsg|sendmmsg)\(')


def system_resolvers():
    found = set()
    try:
        with open("/etc/resolv.conf") as conf:
            for line in conf:
                words = line.split()
                if len(words) >= 2 and words[0] == "nameserver":
                    found.add(ipaddress.ip_address(words[1].split("%")[0]))
    except (OSError, ValueError):
        pass
    return found


def classify(address, port, resolvers):
    """'dns', 'outside' or None (stays on this machine or in a test's namespace)."""
    if address.version == 6 and address.ipv4_mapped:
        address = address.ipv4_mapped
    if port == 53 and address in resolvers:
        return "dns"
    if address.is_loopback or address.is_unspecified:
        return None
    if address.is_global or (address.is_multicast and not address.is_link_local):
        return "outside"
    return None


def read_log(path, resolvers):
    found = collections.defaultdict(collections.Counter)
    pending = {}  # pid: calls whose result comes on a "resumed" line

    def record(entries, line):
        result = RESULT.search(line)
        # Refused by this machine (an unreachable route, as in a loopback-only
        # namespace): attempted, but nothing left.
        blocked = " (failed at once)" if result and result.group(1) in BLOCKED else ""
        for kind, program, call in entries:
            found[(kind, program)][call + blocked] += 1

    with open(path, errors="replace") as log:
        for line in log:
            resumed = RESUMED.match(line)
            if resumed:
                record(pending.pop(resumed.group(1), []), line)
                continue
            call = CALL.match(line)
            if not call:
                continue
            entries = []
            for match in ADDRESS.finditer(line):
                port, text = (match.group(1), match.group(2)) if match.group(1) else (
                    match.group(3), match.group(4))
                try:
                    address = ipaddress.ip_address(text)
                except ValueError:
                    continue
                kind = classify(address, int(port), resolvers)
                if kind:
                    entries.append((kind, call.group(2) or "?", f"{call.group(3)} {text}:{port}"))
            if not entries:
                continue
            if line.rstrip().endswith("<unfinished ...>"):
                pending[call.group(1)] = entries
            else:
                record(entries, line)
    for entries in pending.values():
        record(entries, "")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--log", help="keep strace's record here")
    parser.add_argument("--strict", action="store_true", help="exit 3 when anything was found")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    log = args.log or tempfile.NamedTemporaryFile(prefix="net-trap.", delete=False).name
    # -Y names each call's program; the seccomp filter stops only at the
    # traced calls, so the traced run keeps its pace.
    status = subprocess.call([
        "strace", "-f", "--seccomp-bpf", "-qq", "-Y", "-s", "0", "-e", "signal=none",
        "-e", "trace=connect,sendto,sendmsg,sendmmsg", "-o", log, "--"] + command)
    found = read_log(log, system_resolvers())
    if not args.log:
        os.unlink(log)
    total = collections.Counter()
    for (kind, program), calls in sorted(found.items()):
        total[kind] += sum(calls.values())
        label = "DNS query to the system's resolver" if kind == "dns" else "outside"
        print(f"net-trap: {label}: {program}: {sum(calls.values())}", file=sys.stderr)
        for call, count in calls.most_common():
            print(f"net-trap:   {count} x {call}", file=sys.stderr)
    print(f"net-trap: {total['dns']} DNS queries to the system's resolver, "
          f"{total['outside']} sends outside", file=sys.stderr)
    if args.strict and total:
        return 3
    return status


if __name__ == "__main__":
    sys.exit(main())
