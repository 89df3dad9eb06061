// Reads v2 frames, control messages and handshake records from arbitrary
// bytes. Whatever is accepted must encode back to exactly the bytes it was
// read from (records: to a text that decodes to the same record). The
// client's session also reads the bytes off a carrier, the node's side of
// it: its carrier reader, whose chunks go apart from other frames, the
// streams (the control stream's messages too) and the credit checks.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/protocol/orvix2/ctrl.h"
#include "core/protocol/orvix2/frame.h"
#include "core/protocol/orvix2/handshake_records.h"
#include "core/protocol/orvix2/session.h"
#include "tests/core/protocol/wire_test_support.h"

using namespace orvix::orvix2;

namespace {

void frames(const std::vector<uint8_t>& stream, bool established, size_t chunk) {
  orvix::protocol::testing::MemoryReader reader(stream, chunk);
  std::array<uint8_t, headerSize> hdr;
  size_t offset = 0;
  while (true) {
    auto f = readFrame(reader, hdr, established);
    if (!f) break;
    const auto again = encodeFrame(f.value().type, f.value().payload);
    if (!std::equal(again.begin(), again.end(), stream.begin() + static_cast<long>(offset)))
      std::abort();
    offset += again.size();
    const uint8_t t = f.value().type;
    if (t == fAck || t == fAck2) {
      auto a = parseAckFrame(t, f.value().payload);
      if (!a) std::abort();
      const auto p = t == fAck ? encodeAck(a.value()) : encodeAck2(a.value());
      if (p != f.value().payload) std::abort();
    }
  }
}

void controls(const std::vector<uint8_t>& stream, size_t chunk) {
  orvix::protocol::testing::MemoryReader reader(stream, chunk);
  size_t offset = 0;
  while (true) {
    auto m = readCtrl(reader);
    if (!m) break;
    const auto again = encodeCtrl(m.value());
    if (!std::equal(again.begin(), again.end(), stream.begin() + static_cast<long>(offset)))
      std::abort();
    offset += again.size();
  }
}

template <class Record, class Decode>
void record(const std::string& text, Decode decode) {
  auto r = decode(text);
  if (!r) return;
  const std::string once = r.value().toJSON();
  auto back = decode(once);
  if (!back || back.value().toJSON() != once) std::abort();
  // A missing feature list comes back as an empty one; all else keeps its verdict.
  if (!r.value().featuresMissing && bool(r.value().validate()) != bool(back.value().validate())) {
    std::abort();
  }
}

constexpr size_t kPieces[] = {7, 61, 997, 16400, 1 << 20};

// The session must take whatever the node sends without a crash, a leak
// or a touch of memory it does not own; the bytes come in pieces of `piece`
// bytes, so that frames and chunks straddle the reader's reads.
void session(const std::vector<uint8_t>& stream, bool credit, size_t piece) {
  asio::io_context io;
  nanos clock = 1'700'000'000 * kSecond;
  Config cfg;
  cfg.clock = [&clock] { return clock; };
  cfg.after = [](nanos, std::function<void()>) {};
  Limits lim = DefaultLimits();
  lim.Features = {"m4", "resume"};
  if (credit) lim.Features.push_back("credit");
  auto s = newSession(orvix::Context::Background(), io.get_executor(), 1, {1, 2, 3, 4}, lim, cfg);
  auto [near, far] = orvix::protocol::makeMemoryCarrierPair(io.get_executor(), 1 << 20);
  if (!s->addCarrierRole(near, "fuzz", false)) std::abort();
  asio::co_spawn(
      io,
      [&stream, piece, far = far]() -> asio::awaitable<void> {
        for (size_t at = 0; at < stream.size(); at += piece) {
          const size_t n = std::min(piece, stream.size() - at);
          const auto failed = co_await far->Write(std::span<const uint8_t>(stream.data() + at, n));
          if (failed) break;
        }
        far->Close();
      },
      asio::detached);
  // Until nothing is ready: the session's own timers lie an hour away.
  for (int turns = 0; io.poll() > 0 && turns < 100000; ++turns) clock += kMilli;
  s->fail(orvix::protocol::ErrClosed);
  io.restart();
  io.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks what the rest is and how the reader cuts it.
  const uint8_t mode = data[0];
  const std::vector<uint8_t> rest(data + 1, data + size);
  const size_t chunk = 1 + (mode >> 3) % 5;
  switch (mode & 7) {
    case 0:
    case 1:
      frames(rest, mode & 1, chunk);
      break;
    case 2:
      controls(rest, chunk);
      break;
    case 3:
      record<settings>(std::string(rest.begin(), rest.end()), decodeSettings);
      break;
    case 4:
      record<hello>(std::string(rest.begin(), rest.end()), decodeHello);
      break;
    case 5:
      parseAckFrame(mode & 8 ? fAck2 : fAck, rest);
      break;
    default:
      session(rest, mode & 1, kPieces[chunk - 1]);
      break;
  }
  return 0;
}
