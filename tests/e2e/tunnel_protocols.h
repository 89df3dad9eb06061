#pragma once

// The protocols a started tunnel may run on, for the roads that run their
// cases over each of them.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tolvan::test {

struct TunnelProtocol {
  const char* name;                   // the case's name
  std::vector<std::string> features;  // what the grant names; none for v1
  const char* protocol;               // as the journal's carrier-ready line names it

  // v2 and hybrid need the node's "tolvan-orvix2" command as well.
  bool needsOrvix2() const { return !features.empty(); }
};

inline const TunnelProtocol kTunnelProtocols[] = {
    {"v1", {}, "ORVIX/1"},
    {"v2", {"v2"}, "ORVIX/2"},
    {"hybrid", {"v2", "u2_hybrid"}, "ORVIX/1+2"},
};

inline void PrintTo(const TunnelProtocol& p, std::ostream* out) {
  *out << p.name;
}

// The case names of a suite instantiated over the table.
inline std::string tunnelProtocolCase(const ::testing::TestParamInfo<TunnelProtocol>& info) {
  return info.param.name;
}

}  // namespace tolvan::test
