// Line, list and address helpers of the configuration readers.

#pragma once

#include <string>
#include <vector>

namespace tolvan::vpn::config_lines {

// Cut at each line feed; the pieces keep everything else, "\r" included.
std::vector<std::string> splitLines(const std::string& text);
// Cut at "\r?\n", each line trimmed.
std::vector<std::string> trimmedLines(const std::string& text);
// Cut at each comma, each item trimmed (empty items kept).
std::vector<std::string> splitCommas(const std::string& text);
// 4 for an IPv4 literal in dotted-decimal form, 6 for an IPv6 literal, 0 otherwise.
int addressFamily(const std::string& text);

}  // namespace tolvan::vpn::config_lines
