#pragma once

// A host namespace whose default route leaves through a veth pair to a peer
// namespace, as a computer with one physical interface, and a snapshot of
// its tables to compare before and after.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testbed/netns/netns.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {

// Until `dev`'s carrier is up and its link-local address has its local route,
// the kernel is still changing the tables on its own (routes read "linkdown",
// the address comes and turns from "tentative", its route follows), and a
// snapshot taken then differs from every later one.
inline bool linkSettled(const testbed::NetNamespace& ns, const std::string& dev) {
  return tolvan::test::waitUntil([&] {
    std::string link, six, local;
    ns.run({"ip", "-o", "link", "show", "dev", dev}, &link);
    ns.run({"ip", "-6", "addr", "show", "dev", dev}, &six);
    ns.run({"ip", "-6", "route", "show", "table", "local", "dev", dev}, &local);
    return link.find("LOWER_UP") != std::string::npos &&
           six.find("inet6 fe80") != std::string::npos &&
           six.find("tentative") == std::string::npos &&
           local.find("local fe80") != std::string::npos;
  });
}

struct NamespaceHost {
  // `link` names the host's end ("<link>0") and the peer's ("<link>1");
  // the host has <subnet>.2/24 and its gateway <subnet>.1.
  bool make(const std::string& tag, const std::string& link, const std::string& subnet) {
    host = std::make_unique<testbed::NetNamespace>(tag + "-h");
    peer = std::make_unique<testbed::NetNamespace>(tag + "-p");
    if (!host->ok() || !peer->ok() || host->veth(link + "0", *peer, link + "1") != 0) return false;
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", subnet + ".2/24", "dev", link + "0"},
             // No duplicate address detection: a link-local address that
             // turns from "tentative" to settled would differ between snapshots.
             {"sysctl", "-q", "-w", "net.ipv6.conf." + link + "0.accept_dad=0"},
             {"ip", "link", "set", link + "0", "up"},
             {"ip", "route", "add", "default", "via", subnet + ".1", "dev", link + "0", "metric",
              "50"}})
      if (host->run(cmd) != 0) return false;
    if (peer->run({"ip", "link", "set", link + "1", "up"}) != 0) return false;
    return linkSettled(*host, link + "0");
  }
  std::string tables() const {
    std::string out;
    host->run({"ip", "-4", "route", "show", "table", "all"}, &out);
    host->run({"ip", "-6", "route", "show", "table", "all"}, &out);
    host->run({"ip", "-o", "addr", "show"}, &out);
    host->run({"nft", "list", "ruleset"}, &out);
    return out;
  }
  std::string run(std::vector<std::string> argv) const {
    std::string out;
    host->run(std::move(argv), &out);
    return out;
  }

  std::unique_ptr<testbed::NetNamespace> host, peer;
};

}  // namespace tolvan::test
