#pragma once

// What the tests of a client session against the test node share: the
// hello a carrier sends, the limits its settings grant, test bytes.

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/protocol/orvix2/handshake.h"
#include "core/protocol/orvix2/session.h"
#include "core/protocol/orvix2/ssh_carrier.h"

namespace orvix::orvix2::node_test {

inline const std::string kSessionHex = "0badc0de0badc0de0badc0de0badc0de";

// The hello of carrier `seq`; with `credit` it asks for credit flow control.
inline hello nodeHello(uint32_t seq, bool credit) {
  hello h;
  h.SessionID = kSessionHex;
  h.CarrierSeq = seq;
  h.Join = seq > 0;
  h.Features = {"m4", "resume"};
  if (credit) h.Features.push_back("credit");
  h.MaxChunk = MaxChunk;
  h.MaxDatagram = MaxDatagram;
  h.StreamWindow = 1 << 20;
  h.ConnectionWindow = 16 << 20;
  h.MaxFlows = 4096;
  return h;
}

// A carrier's dial with limits only a real fault reaches: on a loaded machine
// sshd's fork, key exchange and exec of the node take longer than the 5 s a
// dial's stage has in the product.
inline asio::awaitable<Result<SSHCarrierPtr>> patientDial(protocol::SSHConfig cfg) {
  using namespace std::chrono_literals;
  return dialSSHWith(Context::Background(), std::move(cfg),
                     sshDialTimes{.dialing = 60s, .stage = 60s, .ioDeadline = 60s});
}

inline hello helloFor(uint32_t seq) {
  return nodeHello(seq, true);
}

inline Limits limitsOf(const settings& s) {
  Limits l;
  l.Features = s.Features;
  l.MaxChunk = s.MaxChunk;
  l.MaxDatagram = s.MaxDatagram;
  l.StreamWindow = s.StreamWindow;
  l.ConnectionWindow = s.ConnectionWindow;
  l.MaxFlows = s.MaxFlows;
  l.UDPIdle = static_cast<nanos>(s.UDPIdleMS) * kMilli;
  l.IdleProbe = static_cast<nanos>(s.IdleProbeMS) * kMilli;
  l.SessionGrace = static_cast<nanos>(s.SessionGraceMS) * kMilli;
  return l;
}

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace orvix::orvix2::node_test
