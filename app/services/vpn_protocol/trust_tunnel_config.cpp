// Reading a TrustTunnel client configuration from its TOML file or its
// tt:// link (base64 of tag-length-value records with QUIC-style integers).

#include "app/services/vpn_protocol/trust_tunnel_config.h"

#include <map>
#include <variant>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/json/json_text.h"
#include "common/text/text_codec.h"

namespace tolvan::vpn {

namespace {

namespace text = models::text;

std::optional<TrustTunnelClientConfig> complete(TrustTunnelClientConfig config) {
  if (text::isBlank(config.hostName) || text::isBlank(config.userName) ||
      text::isBlank(config.password) || config.addresses.empty()) {
    return std::nullopt;
  }
  return config;
}

}  // namespace

std::optional<TrustTunnelClientConfig> VPNProtocolFactory::trustTunnelConfigFromRaw(
    const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return std::nullopt;
  const std::string s = text::trim(*raw);
  return s.rfind("tt://", 0) == 0 ? parseTrustTunnelDeepLink_(s) : parseTrustTunnelToml_(s);
}

std::optional<std::pair<size_t, std::uint64_t>> VPNProtocolFactory::readTrustTunnelVarInt_(
    std::string_view bytes, size_t position) {
  if (position >= bytes.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(bytes[position]);
  const size_t count = size_t{1} << (first >> 6);
  if (bytes.size() - position < count) return std::nullopt;
  std::uint64_t value = first & 0x3F;
  for (size_t i = 1; i < count; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[position + i]);
  }
  return std::make_pair(position + count, value);
}

std::optional<TrustTunnelClientConfig> VPNProtocolFactory::parseTrustTunnelDeepLink_(
    const std::string& s) {
  const std::string payload = s.substr(s.rfind("tt://?", 0) == 0 ? 6 : 5);
  if (payload.empty()) return std::nullopt;
  const auto bytes = text::decodeBase64(payload);
  if (!bytes) return std::nullopt;
  TrustTunnelClientConfig config;
  size_t position = 0;
  while (position < bytes->size()) {
    const auto tag = readTrustTunnelVarInt_(*bytes, position);
    if (!tag) return std::nullopt;
    const auto length = readTrustTunnelVarInt_(*bytes, tag->first);
    if (!length) return std::nullopt;
    position = length->first;
    if (length->second > bytes->size() - position) return std::nullopt;
    const std::string value =
        orvix::json::ToValidUtf8(std::string_view(*bytes).substr(position, length->second));
    switch (tag->second) {
      case 1:
        config.hostName = value;
        break;
      case 2:
        if (!value.empty()) config.addresses.push_back(value);
        break;
      case 5:
        config.userName = value;
        break;
      case 6:
        config.password = value;
        break;
      default:
        break;
    }
    position += length->second;
  }
  return complete(std::move(config));
}

std::optional<TrustTunnelClientConfig> VPNProtocolFactory::parseTrustTunnelToml_(
    const std::string& s) {
  if (s.find('=') == std::string::npos) return std::nullopt;
  using Value = std::variant<std::string, std::vector<std::string>>;
  std::map<std::string, Value> values;
  bool inMultiLine = false;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = s.find('\n', start);
    const std::string line =
        text::trim(std::string_view(s).substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? s.size() + 1 : end + 1;
    if (inMultiLine) {
      if (line.ends_with("\"\"\"")) inMultiLine = false;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = text::trim(std::string_view(line).substr(0, eq));
    const std::string value = text::trim(std::string_view(line).substr(eq + 1));
    if (value.rfind("\"\"\"", 0) == 0) {
      if (!(value.size() > 3 && value.ends_with("\"\"\""))) inMultiLine = true;
      continue;
    }
    if (!value.empty() && value[0] == '[') {
      std::string inner = value.substr(1);
      if (!inner.empty() && inner.back() == ']') inner.pop_back();
      std::vector<std::string> items;
      size_t at = 0;
      while (true) {
        const size_t open = inner.find('"', at);
        if (open == std::string::npos) break;
        const size_t close = inner.find('"', open + 1);
        if (close == std::string::npos) break;
        if (close > open + 1) items.push_back(inner.substr(open + 1, close - open - 1));
        at = close + 1;
      }
      values[key] = std::move(items);
    } else if (!value.empty() && value[0] == '"') {
      const size_t close = value.find('"', 1);
      if (close == std::string::npos) continue;
      values[key] = value.substr(1, close - 1);
    } else {
      values[key] = value;
    }
  }
  auto textOf = [&](const char* key) {
    const auto it = values.find(key);
    if (it == values.end()) return std::string();
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : std::string();
  };
  TrustTunnelClientConfig config{textOf("hostname"), {}, textOf("username"), textOf("password")};
  if (const auto it = values.find("addresses"); it != values.end()) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&it->second)) {
      config.addresses = *list;
    }
  }
  return complete(std::move(config));
}

}  // namespace tolvan::vpn
