#pragma once

// The blocking connections a tunnel flow joins: the stack's side of a flow
// and the outward side its dialer opens. Reads and writes wait until data,
// an error or their deadline; Close from any thread wakes them. Closing twice
// is harmless.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "common/error/error.h"
#include "core/context/context.h"

namespace orvix::tunnel {

using ConnClock = std::chrono::steady_clock;

class Conn {
 public:
  virtual ~Conn() = default;
  // A stream returns 0 at its end; a datagram connection one datagram per
  // call, cut to the buffer.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // All of `bytes`, or an error.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> bytes) = 0;
  virtual void SetReadDeadline(ConnClock::time_point at) = 0;
  virtual void SetWriteDeadline(ConnClock::time_point at) = 0;
  // Ends the writing side only; false when this connection cannot.
  virtual bool CloseWrite() { return false; }
  virtual void Close() = 0;
  // A datagram connection that can tell calls `ready` whenever a read may
  // not wait (a datagram came, or the connection ended), from a thread of
  // its own that `ready` must not hold up, maybe under a lock of its own:
  // `ready` only hands the work on. Null stops the calls. False when this
  // connection cannot tell: its reader waits in Read instead.
  virtual bool NotifyReadable(std::function<void()> ready) {
    (void)ready;
    return false;
  }

  // Readiness, for a relay that carries many streams on a few threads. A
  // stream that can tell returns true from CanAwait: its TryRead and TryWrite
  // never wait, and Await calls `ready` once, from a thread it must not hold
  // up, after a change since the last try of that direction that may let
  // the next one get further (data, room, the end, an error; a spurious call
  // is allowed). Each direction's calls come one at a time.
  struct TryResult {
    std::size_t n = 0;
    bool wait = false;  // nothing now; Await tells when to try again
    Error error;        // a read with n 0, no wait and no error is the end
  };
  virtual bool CanAwait() const { return false; }
  virtual TryResult TryRead(std::span<std::uint8_t> buffer) {
    (void)buffer;
    return {0, false, Error::New("not a readiness stream")};
  }
  virtual TryResult TryWrite(std::span<const std::uint8_t> bytes) {
    (void)bytes;
    return {0, false, Error::New("not a readiness stream")};
  }
  // A readiness stream that keeps written bytes in buffers of its own can
  // have them read straight into those buffers: TryFill lends up to `want`
  // bytes of them to `read`, which fills what it is given and returns how
  // many (fewer once its source has no more), and returns the bytes taken
  // as TryWrite does. `read` is not called when there is no room (wait
  // for it as for a write). Only when CanFill() is true.
  using Fill = std::function<std::size_t(std::span<std::uint8_t>)>;
  virtual bool CanFill() const { return false; }
  virtual TryResult TryFill(std::size_t want, const Fill& read) {
    (void)want;
    (void)read;
    return {0, false, Error::New("not a stream that lends its buffers")};
  }
  // `want`: for a write, the bytes still to go.
  virtual void Await(bool write, std::size_t want, std::function<void()> ready) {
    (void)write;
    (void)want;
    (void)ready;
  }
};
using ConnPtr = std::shared_ptr<Conn>;

// One-shot readiness over a source of notices that repeat: a try records
// the notices it has seen, and an await after it goes on at once when
// another came since, else at the next. Shared with the notices, which
// hold it only weakly. Directions: 0 read, 1 write.
class readinessGate {
 public:
  // A gate fed by a source's notify setter; the source holds it weakly.
  template <class SetNotify>
  static std::shared_ptr<readinessGate> over(SetNotify&& setNotify) {
    auto gate = std::make_shared<readinessGate>();
    setNotify([weak = std::weak_ptr<readinessGate>(gate)] {
      if (auto g = weak.lock()) g->notice();
    });
    return gate;
  }
  void tried(int direction) {
    std::lock_guard lock(mu_);
    seen_[static_cast<std::size_t>(direction)] = notices_;
  }
  void await(int direction, std::function<void()> ready) {
    const auto d = static_cast<std::size_t>(direction);
    {
      std::lock_guard lock(mu_);
      if (seen_[d] == notices_) {
        waiting_[d] = std::move(ready);
        return;
      }
    }
    ready();
  }
  // Any change after which a try may get further.
  void notice() {
    std::array<std::function<void()>, 2> woken;
    {
      std::lock_guard lock(mu_);
      ++notices_;
      woken = std::move(waiting_);
      waiting_ = {};
    }
    for (auto& fn : woken) {
      if (fn) fn();
    }
  }

 private:
  std::mutex mu_;
  std::uint64_t notices_ = 0;
  std::array<std::uint64_t, 2> seen_{};
  std::array<std::function<void()>, 2> waiting_;
};

// Opens the outward side of flows: "tcp" and "udp" to "host:port", and, when
// it can carry pings, ICMP echo to an address.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                      std::string_view address) = 0;
  virtual bool CanDialICMP() const { return false; }
  // Each write carries one echo request message, each read one echo reply.
  virtual Result<ConnPtr> DialICMP(const Context& ctx, std::string_view address);
};

// Connections report protocol::ErrClosed once closed and protocol::ErrTimeout
// when a deadline passes; operating-system failures as SysError(errno), one
// distinguished value per number, so that callers can test for them.
Error SysError(int errnum);
bool IsTimeout(const Error& error);

}  // namespace orvix::tunnel
