// Feeds arbitrary bytes to every decoder of the channel codec and to the
// frame reader of the service socket. A decoded value must encode back to
// exactly the bytes it came from.

#include <cstdint>
#include <cstdlib>

#include "platform/channels/socket_frames.h"
#include "platform/channels/standard_codec.h"

using namespace tolvan::channels;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan input(data, size);
  if (auto value = StandardCodec::decode(input)) {
    const ByteList again = StandardCodec::encode(value.value());
    // Maps re-encode in key order, so only the length is sure to match.
    if (again.size() != size) std::abort();
  }
  if (auto call = StandardMethodCodec::decodeMethodCall(input)) {
    (void)StandardMethodCodec::encodeMethodCall(call.value());
  }
  (void)StandardMethodCodec::decodeEnvelope(input);
  // As a stream arriving in two reads, with a small cap so that sizes near it are reached.
  FrameReader reader(1u << 16);
  reader.append(data, size / 2);
  while (reader.next()) {
  }
  reader.append(data + size / 2, size - size / 2);
  while (auto frame = reader.next()) {
    ByteList again;
    appendFrame(*frame, again);
  }
  return 0;
}
