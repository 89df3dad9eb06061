// Decodes arbitrary endpoint forms and host:port texts. A decoded endpoint
// must encode again (unless longer than a frame carries) and decode to the
// same endpoint.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol/endpoint.h"

using namespace orvix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (auto ep = DecodeEndpoint(input)) {
    (void)ep.value().String();
    auto wire = ep.value().MarshalBinary();
    if (size > kMaxEndpointSize) {
      if (wire) std::abort();
    } else {
      if (!wire) std::abort();
      auto again = DecodeEndpoint(wire.value());
      if (!again || !(again.value() == ep.value())) std::abort();
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = ParseEndpoint(text)) {
    if (!parsed.value().MarshalBinary()) std::abort();
  }
  return 0;
}
