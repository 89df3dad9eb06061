#include "core/engine/settings.h"

namespace orvix::engine {
namespace {

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) {
      out.push_back(',');
    }
    out.append(item);
  }
  return out;
}

}  // namespace

std::string Settings::Describe() const {
  std::string out = "carriers=" + joinComma(Carriers);
  if (!TunnelIPv6.empty()) {
    out += " tunnel6=" + TunnelIPv6;
  }
  if (MTU > 0) {
    out += " mtu=" + std::to_string(MTU);
  }
  if (!DNS.empty()) {
    out += " dns=" + joinComma(DNS);
  }
  if (LUID != 0) {
    out += " luid=" + std::to_string(LUID);
  }
  return out;
}

}  // namespace orvix::engine
