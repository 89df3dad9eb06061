// Reads frames from arbitrary carrier bytes. Every accepted frame must pass
// its own check and write back to exactly the bytes it was read from.

#include <cstdint>
#include <cstdlib>

#include "core/protocol/frame.h"
#include "tests/core/protocol/wire_test_support.h"

using namespace orvix::protocol;

namespace {

class Collect : public ByteWriter {
 public:
  int64_t Write(std::span<const uint8_t> bytes, Error&) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return static_cast<int64_t>(bytes.size());
  }
  std::vector<uint8_t> out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the reader's state and limit, the rest is the stream.
  const bool established = data[0] & 1;
  const size_t max = (data[0] & 2) ? HardMaxPayload : 4096;
  std::vector<uint8_t> stream(data + 1, data + size);
  testing::MemoryReader reader(stream, 1 + data[0] % 7);
  size_t offset = 0;
  while (true) {
    auto frame = ReadFrame(reader, max, established);
    if (!frame) break;
    if (frame.value().validate(max, established)) std::abort();
    Collect again;
    // Extension frames are only ever read; the writer checks as established.
    if (WriteFrame(again, frame.value())) std::abort();
    const size_t length = HeaderSize + frame.value().Payload.size();
    if (again.out.size() != length || !std::equal(again.out.begin(), again.out.end(),
                                                  stream.begin() + static_cast<long>(offset))) {
      std::abort();
    }
    offset += length;
  }
  return 0;
}
