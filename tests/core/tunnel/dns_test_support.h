#pragma once

// DNS messages for the tunnel's DNS tests, and a stream connection that
// plays a script of chunks and records the read deadlines it was given.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/error.h"
#include "core/tunnel/conn.h"

namespace orvix::tunnel::testing {

using DNSBytes = std::vector<std::uint8_t>;

// A standard query (RD set) of one question, the name written as given.
inline DNSBytes dnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type = 1,
                         std::uint16_t klass = 1) {
  DNSBytes m = {static_cast<std::uint8_t>(id >> 8),
                static_cast<std::uint8_t>(id),
                0x01,
                0,
                0,
                1,
                0,
                0,
                0,
                0,
                0,
                0};
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    m.push_back(static_cast<std::uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  m.push_back(0);
  m.push_back(static_cast<std::uint8_t>(type >> 8));
  m.push_back(static_cast<std::uint8_t>(type));
  m.push_back(static_cast<std::uint8_t>(klass >> 8));
  m.push_back(static_cast<std::uint8_t>(klass));
  return m;
}

// The query turned into a reply with `rcode` (question kept).
inline DNSBytes dnsReply(DNSBytes query, int rcode) {
  query[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
  query[3] = static_cast<std::uint8_t>(0x80 | rcode);
  return query;
}

// Reads give the scripted chunks in order (one per read, cut to the
// buffer), then the end of the stream; each read records the deadline set
// before it.
class ScriptConn : public Conn {
 public:
  explicit ScriptConn(std::deque<DNSBytes> chunks) : chunks_(std::move(chunks)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    readDeadlines.push_back(deadline_);
    if (chunks_.empty()) return std::size_t{0};
    auto& front = chunks_.front();
    const std::size_t n = std::min(front.size(), buffer.size());
    std::copy_n(front.begin(), n, buffer.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks_.pop_front();
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    writes.emplace_back(bytes.begin(), bytes.end());
    if (writeLimit && bytes.size() > writeLimit) return writeLimit;
    return bytes.size();
  }
  void SetReadDeadline(ConnClock::time_point at) override {
    std::lock_guard lock(mu_);
    deadline_ = at;
    deadlines.push_back(at);
  }
  void SetWriteDeadline(ConnClock::time_point) override {}
  void Close() override {}

  std::vector<ConnClock::time_point> readDeadlines, deadlines;
  std::vector<DNSBytes> writes;
  std::size_t writeLimit = 0;

 private:
  std::mutex mu_;
  std::deque<DNSBytes> chunks_;
  ConnClock::time_point deadline_{};
};

}  // namespace orvix::tunnel::testing
