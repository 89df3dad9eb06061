// Reads v2 frames, control messages and handshake records from arbitrary
// bytes. Whatever is accepted must encode back to exactly the bytes it was
// read from (records: to a text that decodes to the same record).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/protocol/orvix2/ctrl.h"
#include "core/protocol/orvix2/frame.h"
#include "core/protocol/orvix2/handshake_records.h"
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
    default:
      parseAckFrame(mode & 1 ? fAck2 : fAck, rest);
      break;
  }
  return 0;
}
