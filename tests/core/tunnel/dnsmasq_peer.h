#pragma once

// Debian's dnsmasq as a real DNS server for the tunnel's DNS tests: it
// answers from a test hosts file on a free loopback port (UDP and TCP),
// holds the local zones it is given (unknown names there get NXDOMAIN) and
// logs every query it was asked.

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/platform/ssh/server_process.h"

namespace orvix::tunnel::testing {

class DnsmasqPeer {
 public:
  DnsmasqPeer(const std::string& hosts, const std::vector<std::string>& localZones)
      : process_("dnsmasq") {
    process_.writeFile("hosts", hosts, 0644);
    // A port free when picked can be taken before dnsmasq binds it (other
    // tests' UDP sockets come and go): then another port.
    for (int attempt = 1;; ++attempt) {
      process_.pickPortForTcpAndUdp();
      try {
        start(localZones);
        return;
      } catch (const std::runtime_error& e) {
        if (attempt == 20 || std::string(e.what()).find("Address already in use") == std::string::npos)
          throw;
      }
    }
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(process_.port()); }
  // dnsmasq's query log: "query[A] name from …" lines.
  std::string queries() const { return process_.readFile("queries.log"); }

 private:
  void start(const std::vector<std::string>& localZones) {
    std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--addn-hosts=" + process_.path("hosts"),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(process_.port()),
                                     "--pid-file=" + process_.path("pid"),
                                     "--user=root",
                                     "--log-queries",
                                     "--log-facility=" + process_.path("queries.log")};
    for (const auto& zone : localZones) args.push_back("--local=/" + zone + "/");
    process_.start(args, "dnsmasq.log");
  }

  tolvan::ssh::test::ServerProcess process_;
};

}  // namespace orvix::tunnel::testing
