// Decodes arbitrary endpoint forms and host:port texts. A decoded endpoint
// must encode again and decode to the same endpoint; the v1
// flow opener takes exactly the forms a v1 open frame carries.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol/endpoint.h"
#include "core/protocol/frame.h"

using namespace orvix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (auto ep = DecodeEndpoint(input)) {
    (void)ep.value().String();
    auto wire = ep.value().MarshalBinary();
    if (!wire || size > kMaxEndpointSize) std::abort();
    auto again = DecodeEndpoint(wire.value());
    if (!again || !(again.value() == ep.value())) std::abort();
    auto open = OpenFlowFrame(Type::OpenTCP, 1, ep.value());
    if (open.ok() != (wire.value().size() <= kMaxV1EndpointSize)) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = ParseEndpoint(text)) {
    if (!parsed.value().MarshalBinary()) std::abort();
  }
  return 0;
}
