// Feeds arbitrary bytes to the single-instance hand-over reader: no
// argument holds a NUL, the arguments written again give the message up to
// its last NUL, and arguments survive their own round trip.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sys/hand_over_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto args = tolvan::sys::decodeHandOver(message);
  for (const auto& arg : args)
    if (arg.find('\0') != std::string::npos) std::abort();
  const std::string again = tolvan::sys::encodeHandOver(args);
  const size_t last = message.rfind('\0');
  if (again != message.substr(0, last == std::string_view::npos ? 0 : last + 1)) std::abort();
  if (tolvan::sys::decodeHandOver(again) != args) std::abort();
  return 0;
}
