/*
 * Splits configuration text into lines or comma items and recognises plain IP addresses. All three
 * splitting functions rest on split, which keeps empty pieces, so an item's index still matches
 * its place in the text and callers have to expect empty strings.
 */
#include "app/models/config_lines.h"

#include <arpa/inet.h>

#include "app/models/text_codec.h"
#include "common/json/json_text.h"

namespace tolvan::vpn::config_lines {

namespace {

std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(separator, start);
    // The piece is stored before the end test, so "a,,b," gives "a", "", "b" and "", and an empty
    // text gives one empty item.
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

std::string shownName(const std::string& name) {
  // Repaired before it is cut, so the cut works on valid UTF-8.
  return std::string(orvix::json::CutUtf8(orvix::json::ToValidUtf8(name), 64));
}

int addressFamily(const std::string& text) {
  // inet_pton would read only up to the first NUL: "10.0.0.1\0junk" is no address.
  if (text.find('\0') != std::string::npos) return 0;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. Only the return value
  // matters; a host name or an address with a "/24" suffix gives 0.
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return 6;
  return 0;
}

}  // namespace tolvan::vpn::config_lines
