// Reads arbitrary bytes as strict JSON and as limits. An accepted document
// must survive writing and strict reading again unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol/limits.h"
#include "core/protocol/strict_json.h"

using namespace orvix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = StrictParse(text)) {
    auto again = StrictParse(doc.value().dump());
    if (!again || again.value() != doc.value()) std::abort();
  }
  for (bool settings : {false, true}) {
    if (auto limits = parseLimits(text, settings)) {
      // Valid limits write out as valid limits.
      auto back = parseLimits(limits.value().MarshalJSON(), settings);
      if (!back || !(back.value() == limits.value())) std::abort();
      (void)validateSelected(defaultLimits(), limits.value());
    }
  }
  return 0;
}
