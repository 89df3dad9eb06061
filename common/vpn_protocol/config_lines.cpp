/*
 * Cuts configuration text into lines and list items, and judges the numbers, ports and hosts found
 * in them. One local cutter does the splitting, and the text codec's trimming is added where a
 * caller needs clean pieces. The stricter checks rest on the simpler ones: a port is parsed as an
 * integer before its range is tested, and a host is tried as an address literal before its labels
 * are examined. No state is kept between calls.
 */
#include "common/vpn_protocol/config_lines.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>

#include "common/json/json_text.h"
#include "common/text/text_codec.h"

namespace tolvan::vpn::config_lines {

namespace {

// Gives one piece more than there are separators, so no position is lost: "a,,b" yields "a", ""
// and "b", and an empty text yields one empty piece.
std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(separator, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
  return split(text, '\n');
}

std::vector<std::string> trimmedLines(const std::string& text) {
  std::vector<std::string> lines = split(text, '\n');
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = models::text::trim(line);
  }
  return lines;
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> items = split(text, ',');
  for (std::string& item : items) item = models::text::trim(item);
  return items;
}

std::optional<std::int64_t> lenientInt(const std::string& raw) {
  std::string s = models::text::trim(raw);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // The sign is already gone, so "-0x10" reads as -16. A bare "0x" stays decimal and fails at the
  // "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.erase(0, 2);
  }
  if (s.empty()) return std::nullopt;
  // Magnitudes up to 2^63, so that INT64_MIN parses too.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX) + 1;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tests value * base + digit <= kLimit by division, since the product itself could wrap. With
    // value 922337203685477580 in decimal, a digit of 8 reaches 2^63 exactly and passes, while 9
    // fails.
    if (value > (kLimit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  if (!negative && value == kLimit) return std::nullopt;
  // 2^63 has no positive int64_t to negate, so it is returned directly.
  if (negative) return value == kLimit ? INT64_MIN : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

bool isPortText(const std::string& s) {
  const auto port = lenientInt(s);
  return port && *port >= 1 && *port <= 65535;
}

namespace {

// One DNS label: 1 to 63 letters, digits and inner dashes.
bool isHostLabel(std::string_view part) {
  if (part.empty() || part.size() > 63 || !isAsciiAlnum(part.front()) || !isAsciiAlnum(part.back()))
    return false;
  for (const char c : part)
    if (!isAsciiAlnum(c) && c != '-') return false;
  return true;
}

}  // namespace

bool isValidHost(const std::string& raw) {
  if (models::text::isBlank(raw)) return false;
  std::string host = models::text::trim(raw);
  // Must precede the label test, which would refuse the colons of an IPv6 literal.
  if (addressFamily(host) != 0) return true;
  // Drops one dot only: "a.." becomes "a.", whose empty last label is refused.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string part =
        host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!isHostLabel(part)) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

std::string toLower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the unsigned char cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string shownName(const std::string& name) {
  // Cut last, so that the limit holds for the repaired text.
  return std::string(orvix::json::CutUtf8(orvix::json::ToValidUtf8(name), 64));
}

int addressFamily(const std::string& text) {
  // inet_pton would read only up to the first NUL: "10.0.0.1\0junk" is no address.
  if (text.find('\0') != std::string::npos) return 0;
  // Sized for IPv6, the larger of the two; only inet_pton's result is used.
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return 6;
  return 0;
}

}  // namespace tolvan::vpn::config_lines
