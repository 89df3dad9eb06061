#pragma once

// Which program owns a flow the computer sent into the tunnel: the kernel's
// socket tables (sock_diag) give the socket of the flow's addresses and
// ports, the process whose descriptors hold it gives the program's path.
// A program updated while it runs keeps its path (" (deleted)" is dropped),
// and a path inside a version folder also has its form with "*" in place
// of the version, so that a route survives an update. Paths keep their
// case and "/": Linux names are case-sensitive.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvix::appowner {

class FlowOwner {
 public:
  virtual ~FlowOwner() = default;
  // The owning program's path, and ",", and its version-independent form
  // when that differs; empty when no owner is found or the source is
  // invalid. `protocol` is 6 (TCP) or 17 (UDP).
  virtual std::string OwnerPackages(int protocol, std::string_view srcAddr, int srcPort,
                                    std::string_view dstAddr, int dstPort) = 0;
};

// The path with each folder that names a version ("1.2.3", "v2.0", "12")
// replaced by "*"; unchanged when it has none.
std::string Versionless(std::string_view path);

// The lookup over this machine's kernel tables and /proc.
FlowOwner& systemFlowOwner();

}  // namespace orvix::appowner
