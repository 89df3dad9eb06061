// Feeds arbitrary text to the WireGuard and tolvan configuration checks.
// Every refusal is valid UTF-8 and agrees with the yes-or-no check, and an
// accepted text stays accepted with CRLF line ends.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/text/utf8.h"

using tolvan::vpn::VPNProtocolFactory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool tolvan : {false, true}) {
    const auto refusal = tolvan ? VPNProtocolFactory::tolvanConfigRefusal(text)
                                : VPNProtocolFactory::wireGuardConfigRefusal(text);
    const bool valid = tolvan ? VPNProtocolFactory::isValidTolvanConfig(text)
                              : VPNProtocolFactory::isValidWireGuardConfig(text);
    if (valid == refusal.has_value()) std::abort();
    if (refusal && (refusal->empty() || !tolvan::text::isValidUtf8(*refusal))) std::abort();
    if (valid && text.find('\r') == std::string::npos) {
      std::string crlf;
      for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      const bool again = tolvan ? VPNProtocolFactory::isValidTolvanConfig(crlf)
                                : VPNProtocolFactory::isValidWireGuardConfig(crlf);
      if (!again) std::abort();
    }
  }
  return 0;
}
