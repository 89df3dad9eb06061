#pragma once

// What a running tunnel tells the host about its carriers and its health:
// the one-line carrier status the supervisor journals, the metrics
// document, the connect stages, the last carrier error and the reconnect
// verdict. The carrier sets and the tunnel's own parts hand in what they
// own; the texts here put them together and add the process-wide start
// state (start_state.h) that the status shows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/tunnel/connect_stages.h"

namespace orvix::tunnel {

// The tunnel's own report state: its stages record (given only once its
// start succeeded), its last carrier or adapter error and its reconnect
// flag.
class tunnelReport {
 public:
  void setStages(connectStagesPtr stages);
  // The stages as JSON; empty without a record.
  std::string ConnectStages() const;
  // A copy of the stages; none without a record.
  std::optional<connectStagesSnapshot> StagesSnapshot() const;
  // Stamps the first TCP flow's opening into the stages, if any.
  void flowOpened(std::chrono::nanoseconds opening);
  std::string LastError() const;
  // Replaces what was held.
  void setLastError(std::string text);
  bool CanReconnect() const { return reconnect_.load(); }
  void setReconnect(bool on) { reconnect_.store(on); }

 private:
  mutable std::mutex mu_;
  connectStagesPtr stages_;  // under mu_
  std::string lastError_;    // under mu_
  std::atomic<bool> reconnect_{false};
};

// The parts of the metrics document, each the JSON its owner wrote.
struct metricsParts {
  // Statistics of each live v1 session; none is written as null.
  std::vector<std::string> sessions;
  std::string adapter;  // adapter pressure text, written as a JSON string
  std::string transport, adapterDiagnostics, tcpPolicy, memory;
  // The v1 pool's health record, whose hedge counters are the tunnel's own.
  std::optional<std::string> pool;
  std::uint64_t hedgedDNS = 0, hedgeWins = 0;
  std::optional<std::string> orvix2;
  std::optional<connectStagesSnapshot> connect;
  std::optional<std::string> batterySaver;
};
// Keys in fixed order; an absent optional part leaves its key out. A part
// that is not JSON makes the reply empty.
std::string encodeMetrics(const metricsParts& parts);

// The status of a tunnel on a v1 pool.
struct v1StatusParts {
  std::string poolStatus;  // the pool's status with its stall summary
  std::string features;    // the feature reply
  bool v6EgressDown = false, v4EgressDown = false;
  std::uint64_t egressRefused = 0;
};
std::string v1CarrierStatus(const v1StatusParts& parts);
// The egress verdicts' part of a v1 status: " v6_egress=down refused=N"
// and the same for IPv4, each while its family is down.
std::string egressStatusPart(bool v6Down, bool v4Down, std::uint64_t refused);
// The status of a tunnel on the v2 pool, from the pool's own status text.
std::string v2CarrierStatus(const std::string& poolStatus);
// The status of a tunnel on the hybrid pool: its status text, the received
// bytes of both sides and the policy session's journal fields.
std::string hybridCarrierStatus(const std::string& poolStatus, std::uint64_t v1ReceivedBytes,
                                std::uint64_t v2ReceivedBytes, const std::string& journalFields);

}  // namespace orvix::tunnel
