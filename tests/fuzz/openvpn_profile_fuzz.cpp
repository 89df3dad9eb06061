// Feeds arbitrary text to the OpenVPN profile check. A refusal is valid
// UTF-8 and agrees with the yes-or-no check. An accepted text and the profile
// written back from it are read here as the engine reads them (pieces of at
// most 255 bytes, a block opened by a line of one "<tag>" word and closed by
// the first piece that starts, after blanks, with "</tag>"): neither may hold
// a directive that runs a command, loads code, names a file to write, asks
// for a password or makes the engine pass over unknown directives. The
// written profile is accepted again and written back unchanged.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/services/vpn_protocol/openvpn_profile.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "platform/text/utf8.h"

using tolvan::vpn::VPNProtocolFactory;

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The words of a piece up to a comment, with every quote and backslash
// dropped: looser than the engine, so that a name it reads is a name here.
std::vector<std::string> looseWords(std::string_view piece) {
  std::vector<std::string> out;
  std::string word;
  bool inWord = false;
  for (char c : piece) {
    if (!inWord && (c == '#' || c == ';')) break;
    if (blank(c) || c == '\0') {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c != '"' && c != '\'' && c != '\\') word += c;
  }
  if (inWord) out.push_back(word);
  return out;
}

bool holdsForbiddenDirective(std::string_view text) {
  static const std::set<std::string> forbidden{"up",
                                               "down",
                                               "route-up",
                                               "script-security",
                                               "plugin",
                                               "tls-verify",
                                               "learn-address",
                                               "management",
                                               "log",
                                               "log-append",
                                               "writepid",
                                               "status",
                                               "config",
                                               "auth-user-pass",
                                               "auth-user-pass-verify",
                                               "ignore-unknown-option",
                                               "cd",
                                               "chroot",
                                               "daemon"};
  std::string closeTag;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    if (end - at > 255) end = at + 255;
    std::string_view piece = text.substr(at, end - at);
    at = end;
    if (!closeTag.empty()) {
      while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
      if (piece.substr(0, closeTag.size()) == closeTag) closeTag.clear();
      continue;
    }
    std::vector<std::string> words = looseWords(piece);
    if (words.empty()) continue;
    std::string name = words.front();
    if (name.rfind("--", 0) == 0) name.erase(0, 2);
    if (words.size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>') {
      closeTag = "</" + name.substr(1);
      continue;
    }
    if (forbidden.count(name)) return true;
    if (name == "setenv" && words.size() > 1 &&
        (words[1] == "opt" || words[1] == "FORWARD_COMPATIBLE")) {
      return true;
    }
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
  if (!valid) return 0;
  if (holdsForbiddenDirective(text)) std::abort();
  const auto checked = tolvan::vpn::openvpn::check(text);
  if (checked.refusal || checked.profile.empty()) std::abort();
  if (holdsForbiddenDirective(checked.profile)) std::abort();
  const auto again = tolvan::vpn::openvpn::check(checked.profile);
  if (again.refusal || again.profile != checked.profile) std::abort();
  return 0;
}
