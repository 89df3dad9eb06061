// A URI cut into the parts the proxy checks look at (RFC 3986). The
// user-info stays as written, percent-escapes included; the host is
// lower-cased and unescaped, without the brackets of an IPv6 literal.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvan::vpn {

struct ParsedUri {
  std::string scheme;  // lower-cased
  bool hasAuthority = false;
  std::string userInfo;
  std::string host;
  std::optional<std::int64_t> port;  // none when absent or empty
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// None when the text is not a URI: a missing or malformed scheme, a host
// with a character outside the URI's set or a bad percent-escape, a port
// that is not digits, or a control character anywhere.
std::optional<ParsedUri> parseUri(const std::string& text);

}  // namespace tolvan::vpn
