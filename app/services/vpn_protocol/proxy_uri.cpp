#include "app/services/vpn_protocol/proxy_uri.h"

#include <cstring>

#include "app/models/json_read.h"
#include "common/vpn_protocol/config_lines.h"

namespace tolvan::vpn {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr;
}

// A registered name: every character unreserved, a sub-delimiter or the
// start of a well-formed percent-escape.
bool isRegName(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelim(c)) return false;
  }
  return true;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Path, query, fragment and user-info are read leniently, as links are
// written in the wild (remarks with blanks or non-ASCII text): only control
// characters are refused there.
bool noControlCharacters(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Percent-escapes undone; none when one is malformed.
std::optional<std::string> percentDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<ParsedUri> parseUri(const std::string& text) {
  ParsedUri uri;
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  uri.scheme = models::json::toLower(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);

  if (const size_t hash = rest.find('#'); hash != std::string::npos) {
    uri.fragment = rest.substr(hash + 1);
    rest.erase(hash);
    if (!noControlCharacters(*uri.fragment)) return std::nullopt;
  }
  if (const size_t question = rest.find('?'); question != std::string::npos) {
    uri.query = rest.substr(question + 1);
    rest.erase(question);
    if (!noControlCharacters(*uri.query)) return std::nullopt;
  }
  if (rest.rfind("//", 0) == 0) {
    uri.hasAuthority = true;
    const size_t end = rest.find('/', 2);
    const std::string authority = rest.substr(2, end == std::string::npos ? end : end - 2);
    uri.path = end == std::string::npos ? std::string() : rest.substr(end);
    std::string hostPort = authority;
    if (const size_t at = authority.find('@'); at != std::string::npos) {
      uri.userInfo = authority.substr(0, at);
      hostPort = authority.substr(at + 1);
      if (!noControlCharacters(uri.userInfo)) return std::nullopt;
    }
    std::string portText;
    if (!hostPort.empty() && hostPort[0] == '[') {
      const size_t close = hostPort.find(']');
      if (close == std::string::npos) return std::nullopt;
      uri.host = hostPort.substr(1, close - 1);
      if (config_lines::addressFamily(uri.host) != 6) return std::nullopt;
      const std::string after = hostPort.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        portText = after.substr(1);
      }
    } else {
      const size_t portColon = hostPort.find(':');
      std::string host = hostPort.substr(0, portColon);
      if (portColon != std::string::npos) portText = hostPort.substr(portColon + 1);
      if (!isRegName(host)) return std::nullopt;
      const auto decoded = percentDecode(host);
      if (!decoded) return std::nullopt;
      uri.host = models::json::toLower(*decoded);
    }
    if (!portText.empty()) {
      if (portText.size() > 18) return std::nullopt;
      std::int64_t port = 0;
      for (char c : portText) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
      }
      uri.port = port;
    }
  } else {
    uri.path = rest;
  }
  if (!noControlCharacters(uri.path)) return std::nullopt;
  return uri;
}

}  // namespace tolvan::vpn
