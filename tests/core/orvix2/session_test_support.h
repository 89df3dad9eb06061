#pragma once

// A session for tests on an injected clock and an injected timer, with its
// journal, and carriers whose far ends the test speaks for the node.

#include <functional>
#include <string>
#include <vector>

#include "core/protocol/frame_io.h"
#include "core/protocol/orvix2/session.h"
#include "tests/core/orvix2/carrier_test_support.h"

namespace orvix::orvix2::testing_support {

inline std::vector<uint8_t> probePayload(uint32_t seq, nanos sent) {
  std::vector<uint8_t> p(12);
  putU32(p.data(), seq);
  putU64(p.data() + 4, static_cast<uint64_t>(sent));
  return p;
}

inline std::vector<uint8_t> u32s(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> p;
  for (uint32_t w : words) {
    p.resize(p.size() + 4);
    putU32(p.data() + p.size() - 4, w);
  }
  return p;
}

// A session on an injected clock and an injected timer, with the journal,
// and carriers whose far ends the test speaks for the node.
struct sessionBed {
  asio::io_context io;
  nanos clock = kStart;
  struct delayed {
    nanos delay;
    std::function<void()> work;
  };
  std::vector<delayed> timers;
  std::vector<std::string> journal;
  SessionPtr s;
  std::vector<protocol::CarrierPtr> far;

  using tuneFn = std::function<void(Limits&, Config&)>;
  explicit sessionBed(tuneFn tune = {}) {
    Config cfg;
    cfg.clock = [this] { return clock; };
    cfg.after = [this](nanos d, std::function<void()> w) { timers.push_back({d, std::move(w)}); };
    cfg.Logf = [this](const std::string& line) { journal.push_back(line); };
    Limits lim = DefaultLimits();
    lim.Features = {"m4", "resume"};
    if (tune) tune(lim, cfg);
    std::array<uint8_t, 16> id{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
    s = newSession(Context::Background(), io.get_executor(), 1, id, lim, cfg);
  }
  ~sessionBed() {
    s->fail(protocol::ErrClosed);
    io.restart();
    io.poll();
  }

  carrierPtr join(bool standby = false) {
    auto [near, other] = protocol::makeMemoryCarrierPair(io.get_executor(), 1 << 20);
    far.push_back(other);
    auto c = s->addCarrierRole(near, "test", standby);
    EXPECT_TRUE(c);
    return c.value();
  }

  // The next frame the node reads on carrier i, past the carrier's probes.
  asio::awaitable<frame> nodeReads(size_t i) {
    for (;;) {
      std::vector<uint8_t> h(headerSize);
      EXPECT_FALSE(co_await protocol::readFullAsync(*far[i], h));
      frame f{h[4], std::vector<uint8_t>(getU32(h.data()))};
      EXPECT_FALSE(co_await protocol::readFullAsync(*far[i], f.payload));
      if (f.type != fProbe) co_return f;
    }
  }

  bool hasLine(const std::string& part) const {
    for (auto& l : journal)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace orvix::orvix2::testing_support
