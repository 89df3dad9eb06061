#include "core/tunnel/dns_wire.h"

#include <algorithm>

#include "common/crypto/crypto.h"
#include "core/protocol/error.h"

namespace orvix::tunnel {
namespace {

constexpr std::size_t kDigestInput = 1040;

bool standardMessage(std::span<const std::uint8_t> m, bool response) {
  return m.size() >= kDNSHeaderSize && ((m[2] & 0x80) != 0) == response &&
         ((m[2] >> 3) & 0x0f) == 0 && m[4] == 0 && m[5] == 1;
}

char lower(std::uint8_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Reads exactly `out.size()` bytes from a stream.
Error readFull(Conn& conn, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = conn.Read(out.subspan(got));
    if (!n) {
      return n.error();
    }
    if (n.value() == 0) {
      return got == 0 ? protocol::ErrEOF : protocol::ErrUnexpectedEOF;
    }
    got += n.value();
  }
  return Error();
}

Error writeFull(Conn& conn, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = conn.Write(bytes);
    if (!n) {
      return n.error();
    }
    if (n.value() == 0 || n.value() > bytes.size()) {
      return protocol::ErrShortWrite;
    }
    bytes = bytes.subspan(n.value());
  }
  return Error();
}

}  // namespace

const Error& ErrInvalidDNSFrameLength() {
  static const Error& error = *new Error(Error::New("invalid DNS frame length"));
  return error;
}

std::optional<std::string> dnsQueryName(std::span<const std::uint8_t> m) {
  if (!standardMessage(m, false)) {
    return std::nullopt;
  }
  std::string name;
  std::size_t at = kDNSHeaderSize;
  for (;;) {
    if (at >= m.size()) {
      return std::nullopt;
    }
    const std::size_t length = m[at];
    if (length == 0) {
      if (at + 5 > m.size()) {
        return std::nullopt;
      }
      return name;
    }
    if (length > 63 || at + 1 + length > m.size() || name.size() + length > 253) {
      return std::nullopt;
    }
    if (!name.empty()) {
      name += '.';
    }
    for (std::size_t i = 0; i < length; ++i) {
      name += lower(m[at + 1 + i]);
    }
    at += 1 + length;
  }
}

std::optional<DNSDigest> dnsQuestionDigest(std::span<const std::uint8_t> m, bool response) {
  if (!standardMessage(m, response)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, kDigestInput> input{};
  std::size_t used = 0;
  input[used++] = 0;
  input[used++] = 1;
  std::size_t at = kDNSHeaderSize;
  std::size_t nameLength = 0;         // the sum of (length + 1) so far
  std::optional<std::size_t> resume;  // after the first pointer met
  int pointers = 0;
  for (;;) {
    if (at >= m.size()) {
      return std::nullopt;
    }
    const std::size_t length = m[at];
    if (length >= 192) {
      if (at + 1 >= m.size()) {
        return std::nullopt;
      }
      const std::size_t target = ((length & 0x3f) << 8) | m[at + 1];
      if (target >= at || pointers >= 16) {
        return std::nullopt;
      }
      ++pointers;
      if (!resume) {
        resume = at + 2;
      }
      at = target;
      continue;
    }
    if (length >= 64) {
      return std::nullopt;
    }
    if (nameLength > 254 || at + 1 + length > m.size() || used + 1 + length > kDigestInput) {
      return std::nullopt;
    }
    input[used++] = static_cast<std::uint8_t>(length);
    for (std::size_t i = 0; i < length; ++i) {
      input[used++] = static_cast<std::uint8_t>(lower(m[at + 1 + i]));
    }
    nameLength += length + 1;
    at += 1 + length;
    if (length == 0) {
      break;
    }
  }
  const std::size_t tail = resume.value_or(at);
  if (tail + 4 > m.size() || used + 4 > kDigestInput) {
    return std::nullopt;
  }
  std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(tail), 4, input.begin() + used);
  used += 4;
  return protocol::Sha256(std::span(input.data(), used));
}

std::optional<std::size_t> dnsQuestionEnd(std::span<const std::uint8_t> m) {
  std::size_t at = kDNSHeaderSize;
  while (at < m.size()) {
    const std::uint8_t length = m[at];
    if (length == 0) {
      at += 1;
      break;
    }
    if (length >= 192) {
      at += 2;
      break;
    }
    if (length > 63) {
      return std::nullopt;
    }
    at += 1 + length;
  }
  if (at + 4 > m.size() || at <= kDNSHeaderSize) {
    return std::nullopt;
  }
  return at + 4;
}

std::string normalizeName(std::string_view name) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    out += lower(static_cast<std::uint8_t>(c));
  }
  if (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  return out;
}

Result<std::span<const std::uint8_t>> dnsTCPReadState::readFrame(
    Conn& conn, std::span<std::uint8_t> storage, ConnClock::duration idleTimeout,
    ConnClock::duration partialTimeout) {
  using R = Result<std::span<const std::uint8_t>>;
  if (storage.size() < kDNSFrameStorage) {
    return R::Fail(Error::New("DNS frame storage too small"));
  }
  struct clearWaiting {
    dnsTCPReadState* s;
    ~clearWaiting() {
      std::lock_guard lock(s->mu_);
      s->waitingFirstByte_ = false;
    }
  } clear{this};
  {
    std::lock_guard lock(mu_);
    waitingFirstByte_ = true;
    deadline_ = now_() + idleTimeout;
    conn.SetReadDeadline(deadline_);
  }
  if (Error e = readFull(conn, storage.subspan(0, 1))) {
    return R::Fail(e);
  }
  {
    std::lock_guard lock(mu_);
    waitingFirstByte_ = false;
    const auto partial = now_() + partialTimeout;
    if (partial < deadline_) {
      deadline_ = partial;
    }
    conn.SetReadDeadline(deadline_);
  }
  if (Error e = readFull(conn, storage.subspan(1, 1))) {
    return R::Fail(e == protocol::ErrEOF ? protocol::ErrUnexpectedEOF : e);
  }
  const std::size_t length = (std::size_t{storage[0]} << 8) | storage[1];
  if (length < kDNSHeaderSize) {
    return R::Fail(ErrInvalidDNSFrameLength());
  }
  if (Error e = readFull(conn, storage.subspan(2, length))) {
    return R::Fail(e == protocol::ErrEOF ? protocol::ErrUnexpectedEOF : e);
  }
  return std::span<const std::uint8_t>(storage.subspan(2, length));
}

Error dnsTCPReadState::refreshIdle(Conn& conn, ConnClock::duration timeout) {
  std::lock_guard lock(mu_);
  if (waitingFirstByte_) {
    deadline_ = now_() + timeout;
    conn.SetReadDeadline(deadline_);
  }
  return Error();
}

bool dnsTCPReadState::waitingFirstByte() const {
  std::lock_guard lock(mu_);
  return waitingFirstByte_;
}

Error writeDNSTCPFrame(Conn& conn, std::span<const std::uint8_t> message) {
  if (message.size() < kDNSHeaderSize || message.size() > 65535) {
    return ErrInvalidDNSFrameLength();
  }
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(message.size() >> 8),
                                  static_cast<std::uint8_t>(message.size())};
  if (Error e = writeFull(conn, length)) {
    return e;
  }
  return writeFull(conn, message);
}

}  // namespace orvix::tunnel
