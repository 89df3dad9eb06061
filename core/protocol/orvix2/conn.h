#pragma once

// A flow of a v2 session as its opener holds it: a reliable stream for TCP,
// a datagram association for UDP. Operations run on the session's executor.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/protocol/error.h"
#include "core/protocol/signal.h"

namespace orvix::orvix2 {

struct ioResult {
  size_t n = 0;
  Error err;
};

struct flowAddr {
  std::string network;
  std::string address;
};

class conn {
 public:
  explicit conn(uint32_t flowID) : id(flowID) {}
  virtual ~conn() = default;

  const uint32_t id;

  virtual asio::awaitable<ioResult> Write(std::span<const uint8_t> p) = 0;
  virtual asio::awaitable<ioResult> Read(std::span<uint8_t> p) = 0;
  virtual Error Close() = 0;
  virtual void SetDeadline(protocol::Clock::time_point t) = 0;
  virtual void SetReadDeadline(protocol::Clock::time_point t) = 0;
  virtual void SetWriteDeadline(protocol::Clock::time_point t) = 0;
  virtual flowAddr LocalAddr() const = 0;
  virtual flowAddr RemoteAddr() const = 0;
};
using connPtr = std::shared_ptr<conn>;

}  // namespace orvix::orvix2
