#pragma once

// Whether a tunnel still carries flows, as its TCP flows' dials tell it:
// once three dials in a row have failed on the tunnel's own side (a
// carrier's end or refusal, a time-out, a protocol fault), for at least two
// destinations, with no flow carried since, the tunnel is degraded, with
// the reason; the next flow carried ends that. Dials a flood cancelled and
// destinations that refuse or have no route say nothing of the tunnel.
// Safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace orvix::tunnel {

class flowHealth {
 public:
  static constexpr int kFailuresBeforeDegraded = 3;

  void carried();
  // A failed dial, with its reason (transport_diagnostics.h) and message.
  void failed(std::size_t reason, const std::string& destination, const std::string& message);
  // Empty while flows are carried; else why not.
  std::string degraded() const;

 private:
  mutable std::mutex mu_;  // guards all below
  int failures_ = 0;
  std::string firstDestination_;
  bool manyDestinations_ = false;
  std::string last_;
};

}  // namespace orvix::tunnel
