// Feeds arbitrary text to the OpenVPN profile check. A refusal is valid
// UTF-8 and agrees with the yes-or-no check; an accepted profile holds, outside
// its inline blocks, no directive that runs a command, loads code, names a
// file to write or asks for a password.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "app/models/json_read.h"
#include "app/services/vpn_protocol/config_lines.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "platform/text/utf8.h"

using tolvan::vpn::VPNProtocolFactory;

namespace {

bool holdsForbiddenDirective(const std::string& text) {
  static const std::set<std::string> forbidden{"up",
                                               "down",
                                               "route-up",
                                               "script-security",
                                               "plugin",
                                               "tls-verify",
                                               "learn-address",
                                               "management",
                                               "log",
                                               "writepid",
                                               "status",
                                               "config",
                                               "auth-user-pass",
                                               "auth-user-pass-verify"};
  std::string block;
  for (const std::string& line : tolvan::vpn::config_lines::trimmedLines(text)) {
    const std::string lower = tolvan::models::json::toLower(line);
    if (!block.empty()) {
      if (lower == "</" + block + ">") block.clear();
      continue;
    }
    if (lower.size() > 2 && lower.front() == '<' && lower.back() == '>' && lower[1] != '/') {
      block = lower.substr(1, lower.size() - 2);
      continue;
    }
    std::string name = lower.substr(0, lower.find_first_of(" \t\v\f\r"));
    if (name.rfind("--", 0) == 0) name.erase(0, 2);
    if (forbidden.count(name)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto refusal = VPNProtocolFactory::openVpnProfileRefusal(text);
  const bool valid = VPNProtocolFactory::isValidSafeOpenVpnProfile_(text);
  if (valid == refusal.has_value()) std::abort();
  if (refusal && (refusal->empty() || !tolvan::text::isValidUtf8(*refusal))) std::abort();
  if (valid && holdsForbiddenDirective(text)) std::abort();
  return 0;
}
