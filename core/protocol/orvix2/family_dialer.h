#pragma once

// Spreads a client's carriers over the node's IPv4 and IPv6 addresses: even
// slots lean to "v4", odd ones to "v6"; a family whose dials fail is marked
// out and avoided while the other works, and probed again after 30 s,
// doubling to 300 s. A node with one family always dials it and never marks
// it out. Shared by the client's dialing and probing tasks; every map is
// under `mu_`, and no lock is held while dialing.
//
//   FamilyDialer d;  d.Base = cfg;  std::tie(d.V4, d.V6) = FamilyAddresses(cfg);
//   auto c = co_await d.Dial(ctx, slot);
//   d.Report(c.name, c.err);

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/orvix2/ssh_carrier.h"

namespace orvix::orvix2 {

inline constexpr std::chrono::seconds familyProbeFirst{30};
inline constexpr std::chrono::seconds familyProbeMax{300};

extern const Error ErrNoFamilyAddress;  // "orvix2: no address in that family"

struct familyDial {
  SSHCarrierPtr carrier;
  std::string name;  // the family
  Error err;
};

class FamilyDialer {
 public:
  using Clock = std::chrono::system_clock;

  protocol::SSHConfig Base;  // its addresses are ignored
  std::string V4, V6;
  std::function<void(const std::string& family, const Error& err)> OnReport;
  std::function<Clock::time_point()> Now;  // the system clock when empty
  // Test seam: the carrier dial; DialSSH when empty.
  std::function<asio::awaitable<Result<SSHCarrierPtr>>(Context, protocol::SSHConfig)> dialSSH;

  std::string Choose(int slot);
  asio::awaitable<familyDial> Dial(Context ctx, int slot);
  asio::awaitable<familyDial> DialFamily(Context ctx, std::string family);
  void Report(const std::string& family, const Error& err);
  void MarkOut(const std::string& family, Clock::duration probeIn);
  std::optional<std::string> ProbeDue();
  void ProbeDone(const std::string& family, const Error& err);
  std::vector<std::string> Bad();

 private:
  const std::string& addr(const std::string& family) const { return family == "v6" ? V6 : V4; }
  Clock::time_point now() const { return Now ? Now() : Clock::now(); }
  void record(const std::string& family, const Error& err);

  std::mutex mu_;
  std::map<std::string, Clock::time_point> bad_;
  std::map<std::string, Clock::duration> backoff_;
  std::map<std::string, bool> probing_;
};

// The configuration's primary and alternate addresses by family: IP
// literals that are not IPv4 (IPv4-mapped counts as IPv4) are "v6", the
// rest "v4"; the later of two of one family wins.
std::pair<std::string, std::string> FamilyAddresses(const protocol::SSHConfig& cfg);

}  // namespace orvix::orvix2
