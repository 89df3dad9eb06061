// Feeds arbitrary text to the proxy checks and the share-link parser. The
// parser either names its error or gives an Xray configuration with the proxy
// and two more outbounds; every link a proxy check accepts is one the parser
// reads; nothing crashes on any text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/models/json_read.h"
#include "app/services/vpn_protocol/share_link_parser.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/text/text_codec.h"

using tolvan::models::Json;
using tolvan::vpn::VPNProtocolFactory;
using T = tolvan::vpn::VPNProtocolType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> parsed;
  try {
    parsed = tolvan::vpn::ShareLinkParser::fullConfigText(text);
  } catch (const tolvan::vpn::ShareLinkError& e) {
    if (std::string(e.what()).empty()) std::abort();
  }
  if (parsed) {
    const Json config = Json::parse(*parsed, nullptr, false);
    if (config.is_discarded() || !config["outbounds"].is_array() ||
        config["outbounds"].size() != 3 || !config["outbounds"][0]["protocol"].is_string()) {
      std::abort();
    }
  }
  for (T type : {T::vless, T::vlessXhttp, T::v2ray, T::xray, T::shadowsocks, T::outlineVpn}) {
    const bool valid = VPNProtocolFactory::isValidProxyConfig_(type, text);
    const bool isJson = tolvan::models::text::trim(text).rfind('{', 0) == 0;
    if (valid && !isJson && !parsed) std::abort();
  }
  (void)VPNProtocolFactory::isValidSocksConfig_(text);
  return 0;
}
