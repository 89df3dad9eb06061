#pragma once

// What the tunnel's DNS handling shares: the name of a query's one
// question, the normal form names are kept in, a digest of a question that
// pairs a reply with its query, and DNS over TCP in its two-byte length
// framing, read with an idle deadline and a shorter one once a frame began.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/tunnel/conn.h"

namespace orvix::tunnel {

inline constexpr std::size_t kDNSHeaderSize = 12;
// Two length bytes and the largest message.
inline constexpr std::size_t kDNSFrameStorage = 65537;

// The lower-cased name of a query's one question, without a trailing dot
// (the root gives ""); none for anything but a standard query with one
// question and an uncompressed name.
std::optional<std::string> dnsQueryName(std::span<const std::uint8_t> message);

using DNSDigest = std::array<std::uint8_t, 32>;
// SHA-256 over the question (name folded to small letters, pointers
// followed, type and class); none when the message is not a standard query
// (or, with `response`, reply) with one readable question.
std::optional<DNSDigest> dnsQuestionDigest(std::span<const std::uint8_t> message, bool response);

// The offset just past the first question (name, type and class),
// compression pointers allowed; none when it runs past the message.
std::optional<std::size_t> dnsQuestionEnd(std::span<const std::uint8_t> message);

// Trimmed, lower-cased, one trailing dot dropped.
std::string normalizeName(std::string_view name);

// The 16-bit ID, the RCODE and the TC bit of a message of at least 12 bytes.
inline std::uint16_t dnsID(std::span<const std::uint8_t> m) {
  return static_cast<std::uint16_t>((m[0] << 8) | m[1]);
}
inline int dnsRcode(std::span<const std::uint8_t> m) {
  return m[3] & 0x0f;
}

// The read side of one DNS-over-TCP connection, shared by its reader and the
// tasks that send queries on it. It never owns the connection.
class dnsTCPReadState {
 public:
  using ClockFn = std::function<ConnClock::time_point()>;
  dnsTCPReadState() = default;
  // Tests give the clock the deadlines are counted from.
  explicit dnsTCPReadState(ClockFn clock) : clock_(std::move(clock)) {}

  // One frame into `storage` (at least kDNSFrameStorage bytes); the view
  // lasts until the next read into it. Waiting for a frame's first byte
  // gets `idleTimeout`, the rest of the frame at most `partialTimeout` more.
  Result<std::span<const std::uint8_t>> readFrame(Conn& conn, std::span<std::uint8_t> storage,
                                                  ConnClock::duration idleTimeout,
                                                  ConnClock::duration partialTimeout);
  // A fresh idle span for a reader that waits for a frame; a frame under
  // way keeps its shorter deadline.
  Error refreshIdle(Conn& conn, ConnClock::duration timeout);
  bool waitingFirstByte() const;

 private:
  ConnClock::time_point now_() const { return clock_ ? clock_() : ConnClock::now(); }
  ClockFn clock_;
  mutable std::mutex mu_;
  bool waitingFirstByte_ = false;
  ConnClock::time_point deadline_{};
};

// The length and the message as two writes; callers serialise writers and
// set the write deadline.
Error writeDNSTCPFrame(Conn& conn, std::span<const std::uint8_t> message);

const Error& ErrInvalidDNSFrameLength();

}  // namespace orvix::tunnel
