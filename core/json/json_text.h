#pragma once

// Text helpers for the JSON the core writes. The core's JSON is compact, with
// members in the order the writer appends them; inside strings "<", ">" and
// "&" are written as \u003c, \u003e and \u0026 (replies may end up inside
// HTML), and each byte of invalid UTF-8 becomes \ufffd.

#include <string>
#include <string_view>

namespace orvix::json {

// Appends `text` as a quoted JSON string.
void AppendString(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

// `text` with every run of invalid UTF-8 bytes replaced by one U+FFFD.
std::string ToValidUtf8(std::string_view text);

}  // namespace orvix::json
