#pragma once

// The carrier port memory: the ladder of fallback ports a carrier dial may
// try, and per node host which ports were refused, which stalled after
// connecting, which worked and which one last worked in place of the usual
// port. It is process-wide, shared by every tunnel and never pruned, so a
// later start profits from what earlier ones learned.
//
// Candidate order for one dial: healthy ports first (spread over parallel
// dials by rotating them with the host's dial sequence), then ports that
// stalled in the last 600 s, then ports refused in the last 120 s, the one
// refused longest ago first: through an outage, when every port times out,
// each dial takes up the ports the last ones have not tried.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "core/protocol/ssh_config.h"

namespace orvix::tunnel {

using PortClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds carrierPortRefusedCooldown{120};
inline constexpr std::chrono::seconds carrierPortStalledCooldown{600};
inline constexpr std::chrono::milliseconds carrierFirstConnectTime{1500};
inline constexpr std::chrono::milliseconds carrierConnectTime{1200};

// The built-in ladder, in this order.
const std::vector<std::string>& carrierFallbackPorts();

// Sets the custom ladder from comma-separated ports ("only22" stands for
// 22); an empty text, "auto", "multi" or a text without one valid port
// clears it. A kept ladder always holds "22".
void SetCarrierFallbackPorts(const std::string& text);

struct ActivePorts {
  std::vector<std::string> ports;
  bool only22 = false;
};
ActivePorts activeCarrierPorts();

// The "carrier_ports" option of a start's feature text: a list of port
// texts sets the custom ladder, an empty list clears it. A text that leaves
// the key out (or cannot carry it) gives the built-in ladder, so a ladder
// never outlives the start that asked for it.
void applyGrantCarrierPorts(const std::string& features);

struct Candidates {
  std::vector<std::string> ports;
  std::uint64_t seq = 0;
};

// One node host's port memory; every member is safe from any thread.
class hostPortState {
 public:
  explicit hostPortState(std::string host) : host_(std::move(host)) {}

  void markRefused(const std::string& port, PortClock::time_point at);
  // No SSH server answered on the port (a login failed before the node's
  // version line): refused, and no longer the host's learned port.
  void markNotSsh(const std::string& port, PortClock::time_point at);
  // Also forgets the host's learned port when it is this one.
  void markStalled(const std::string& port, PortClock::time_point at);
  void markTCPConnected(const std::string& port);
  bool isVerified(const std::string& port) const;
  // The ports to try, in order, and this list's sequence number.
  Candidates candidatesSeq(const std::string& requestedPort, PortClock::time_point now);

  const std::string& host() const { return host_; }

 private:
  const std::string host_;
  mutable std::mutex mu_;
  std::uint64_t dialSeq_ = 0;
  std::set<std::string> verified_;
  std::map<std::string, PortClock::time_point> stalledAt_;
  std::map<std::string, PortClock::time_point> refusedAt_;
};

// The host's state, made on first use and kept for the process.
std::shared_ptr<hostPortState> getHostPortState(const std::string& host);

// The port that last connected to `host` in place of the requested one.
std::string learnedCarrierPort(const std::string& host);
void setLearnedCarrierPort(const std::string& host, const std::string& port);
// Forgets the learned port only while it is still `port`.
void forgetLearnedCarrierPort(const std::string& host, const std::string& port);

// host:port with a port of 1…65535 in canonical decimal form.
bool carrierPortAllowed(const std::string& address);
// True for no alternate, else when both ports are the same text.
bool sameCarrierPortPair(const std::string& primary, const std::string& alternate);
// Every slot's addresses must have allowed and equal ports; the first slot
// that fails gives "orvix error 4: ORVIX carrier port is invalid", which
// keeps PolicyDenied readable.
Error verifyCarrierPorts(const std::function<protocol::SSHConfig(int slot)>& slotConfig, int slots);

namespace testing {
// Forgets the custom ladder, every host's memory and the learned ports.
void resetCarrierPorts();
}  // namespace testing

}  // namespace orvix::tunnel
