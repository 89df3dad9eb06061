// Line, list and address helpers of the configuration readers.

#pragma once

#include <string>
#include <vector>

namespace tolvan::vpn::config_lines {

// Space, tab, line feed, vertical tab, form feed or carriage return.
inline bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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

}  // namespace tolvan::vpn::config_lines
