#pragma once

// A session stand-in for carrier tests: an injected clock, the frames it was
// handed and the losses it was told of, and a bed of one carrier over an
// in-memory stream.

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/orvix2/carrier.h"

namespace orvix::orvix2::testing_support {

constexpr nanos kStart = 1'700'000'000 * kSecond;
constexpr nanos kProbe = 100 * kMilli;

// A session stand-in: an injected clock, the frames it was handed, the
// losses it was told of and the carriers' writes.
struct fakeHost : carrierHost {
  explicit fakeHost(asio::any_io_executor ex) : end(protocol::Signal::make(ex)) {}
  nanos now() const override { return clock; }
  protocol::Signal& ended() override { return *end; }
  Error handleFrame(carrier&, uint8_t type, std::vector<uint8_t> payload, nanos) override {
    frames.push_back({type, std::move(payload)});
    threads.push_back(std::this_thread::get_id());
    return type == refuseType ? ErrProtocol : Error{};
  }
  void carrierLost(carrier&, const Error& err) override { lost.push_back(err); }
  bool deviceQueueRoom(int64_t n) override { return deviceQueueRoomOf(members, n); }
  double bestRate() override {
    double r = 0;
    for (carrier* c : members)
      if (!c->dead) r = std::max(r, c->rateBps);
    return r;
  }
  bool recovering() const override { return recoveringFlag; }
  void noteSent(uint64_t n) override { writes.push_back(n); }
  void framesLeft(carrier& c) override { left.push_back(&c); }

  nanos clock = kStart;
  std::shared_ptr<protocol::Signal> end;
  std::vector<frame> frames;
  std::vector<std::thread::id> threads;  // where each frame was handed on
  std::vector<Error> lost;
  uint8_t refuseType = 0;
  std::vector<carrier*> members;
  bool recoveringFlag = false;
  std::vector<uint64_t> writes;  // the bytes of each write
  std::vector<carrier*> left;    // each framesLeft
};

struct carrierBed {
  asio::io_context io;
  fakeHost host{io.get_executor()};
  protocol::CarrierPtr far;
  carrierPtr c;
  // The carrier's stream on `streamEx` (the test's context when none).
  explicit carrierBed(std::optional<asio::any_io_executor> streamEx = std::nullopt) {
    auto [near, other] =
        protocol::makeMemoryCarrierPair(streamEx ? *streamEx : io.get_executor(), 1 << 20);
    far = other;
    c = std::make_shared<carrier>(host, 1, near, "test-1", false);
    host.members.push_back(c.get());
  }
};

// Runs `body` on the context where the carriers and signals live; tasks it
// leaves behind end with the context.
inline void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
    io.stop();
  });
  io.run_for(std::chrono::seconds(60));
  io.restart();
  ASSERT_TRUE(finished) << "the test body did not finish";
  if (failure) std::rethrow_exception(failure);
}

inline void run(carrierBed& bed, std::function<asio::awaitable<void>()> body) {
  run(bed.io, std::move(body));
}

}  // namespace orvix::orvix2::testing_support
