#pragma once

// The node's end of a test session's control stream, and the start
// exchange up to the node's authorization.

#include <gtest/gtest.h>

#include <deque>

#include "core/protocol/orvix2/session.h"
#include "tests/core/orvix2/session_test_support.h"
#include "tests/core/protocol_v1/v1_test_support.h"

namespace orvix::orvix2::testing_support {

using std::chrono::milliseconds;

// The node's end of stream 0 on carrier 0: control messages it reads and
// writes as chunks of stream 0.
struct nodeCtrl {
  sessionBed& bed;
  std::vector<uint8_t> in;
  uint32_t seq = 0;
  std::deque<frame> others;  // frames of carrier 0 outside stream 0

  asio::awaitable<ctrlMsg> read() {
    for (;;) {
      if (in.size() >= ctrlHeader) {
        size_t len = getU16(in.data() + 2);
        if (in.size() >= ctrlHeader + len) {
          ctrlMsg m{static_cast<ctrlType>(in[0]), getU32(in.data() + 4),
                    std::vector<uint8_t>(in.begin() + ctrlHeader, in.begin() + ctrlHeader + len)};
          in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(ctrlHeader + len));
          co_return m;
        }
      }
      frame f = co_await bed.nodeReads(0);
      if (f.type == fChunk && getU32(f.payload.data()) == 0)
        in.insert(in.end(), f.payload.begin() + chunkFields, f.payload.end());
      else
        others.push_back(std::move(f));
    }
  }

  // The next frame of `type` on carrier 0 that is not part of stream 0.
  asio::awaitable<frame> next(uint8_t type) {
    for (;;) {
      for (auto it = others.begin(); it != others.end(); ++it)
        if (it->type == type) {
          frame f = std::move(*it);
          others.erase(it);
          co_return f;
        }
      frame f = co_await bed.nodeReads(0);
      if (f.type == fChunk && getU32(f.payload.data()) == 0)
        in.insert(in.end(), f.payload.begin() + chunkFields, f.payload.end());
      else
        others.push_back(std::move(f));
    }
  }

  asio::awaitable<void> write(ctrlType t, uint32_t flow, std::vector<uint8_t> payload) {
    ctrlMsg m{t, flow, std::move(payload)};
    std::vector<uint8_t> p = u32s({0, seq++, 1});
    auto body = encodeCtrl(m);
    p.insert(p.end(), body.begin(), body.end());
    const std::vector<uint8_t> wire = encodeFrame(fChunk, p);
    EXPECT_FALSE(co_await bed.far[0]->Write(wire));
  }
};

inline std::vector<uint8_t> code16(uint16_t v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}

inline std::vector<uint8_t> goAway(uint16_t code, uint32_t drainMS) {
  std::vector<uint8_t> p = code16(code);
  p.resize(6);
  putU32(p.data() + 2, drainMS);
  return p;
}

inline std::vector<uint8_t> textBytes(const std::string& s) {
  return {s.begin(), s.end()};
}

inline std::vector<uint8_t> endpointBytes(const std::string& address) {
  return protocol::ParseEndpoint(address).value().MarshalBinary().value();
}

// Runs the start exchange up to the node's authorization.
inline asio::awaitable<void> authorize(sessionBed& bed, nodeCtrl& node,
                                       std::string features = R"(["m4","resume"])") {
  asio::co_spawn(
      bed.io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await bed.s->start(Context::Background(), 4));
      },
      asio::detached);
  ctrlMsg caps = co_await node.read();
  ctrlMsg sess = co_await node.read();
  EXPECT_EQ(caps.t, cCapabilities);
  EXPECT_EQ(
      std::string(caps.payload.begin(), caps.payload.end()),
      R"({"features":)" + features + R"(,"max_chunk":16384,"max_datagram":65507,"carriers":4})");
  EXPECT_EQ(sess.t, cSession);
  EXPECT_EQ(std::string(sess.payload.begin(), sess.payload.end()),
            R"({"routing_revision":7,"split_config_revision":0,"policy_generation":0,)"
            R"("device_id":"dev-1"})");
  EXPECT_FALSE(bed.s->isAuthorized());
  co_await node.write(cAuthorized, 0, textBytes(R"({"policy_generation":1,"lease_seconds":60})"));
  while (!bed.s->isAuthorized()) co_await protocol::testing::sleep(milliseconds(1));
}

inline sessionBed::tuneFn announce = [](Limits&, Config& c) {
  c.Session.routing_revision = 7;
  c.Session.device_id = "dev-1";
};

}  // namespace orvix::orvix2::testing_support
