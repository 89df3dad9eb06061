// Parses arbitrary texts as the single SSH key lines of a profile's host key
// and device key. A parsed key written back as an authorized-keys line, with
// or without a comment and line end, parses to the same key.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol/ssh_key.h"

using namespace orvix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = ParseSingleKey(text);
  if (!key) return 0;
  const std::string line = AuthorizedKey(key.value());
  for (const std::string& form : {line, line + " comment\r\n", "\t" + line + "  \n \n"}) {
    auto again = ParseSingleKey(form);
    if (!again || !(again.value() == key.value())) std::abort();
  }
  if (key.value().type == "ssh-ed25519" && key.value().wire.size() == 51) {
    std::span<const uint8_t, 32> raw(key.value().wire.data() + 19, 32);
    if (!(Ed25519PublicKey(raw) == key.value())) std::abort();
  }
  return 0;
}
