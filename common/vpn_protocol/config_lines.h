// Line, list and address helpers of the configuration readers.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::vpn::config_lines {

// Space, tab, line feed, vertical tab, form feed or carriage return.
inline bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Cut at each line feed; the pieces keep everything else, "\r" included.
std::vector<std::string> splitLines(const std::string& text);
// Cut at "\r?\n", each line trimmed.
std::vector<std::string> trimmedLines(const std::string& text);
// Cut at each comma, each item trimmed (empty items kept).
std::vector<std::string> splitCommas(const std::string& text);
// A name read from a configuration, fit for a message: invalid UTF-8
// replaced and cut to at most 64 bytes.
std::string shownName(const std::string& name);
// 4 for an IPv4 literal in dotted-decimal form, 6 for an IPv6 literal, 0 otherwise
// (a text with a NUL byte anywhere included).
int addressFamily(const std::string& text);
// An address literal, or a host name of DNS labels (a final dot allowed);
// surrounding white space is trimmed, a blank text is none.
bool isValidHost(const std::string& text);
// An integer as the backend writes one: trimmed, an optional sign, decimal
// or 0x hexadecimal, within 64 bits.
std::optional<std::int64_t> lenientInt(const std::string& text);
// A port number from 1 to 65535 in that form.
bool isPortText(const std::string& text);
// ASCII letters in lower case, every other byte as it is.
std::string toLower(std::string_view text);

}  // namespace tolvan::vpn::config_lines
