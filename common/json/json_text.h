#pragma once

// The core's one rule for texts that come from input (peers, callers, files,
// the JSON reader's own messages) on their way into a reply, a log line or a
// JSON document: every reply is UTF-8, so such a text is either escaped as a
// JSON string or has its invalid bytes replaced, and is cut only on character
// boundaries.
//
// The core's JSON is compact, with members in the order the writer appends
// them; inside strings "<", ">" and "&" are written as \u003c, \u003e and
// \u0026 (replies may end up inside HTML), and each byte of invalid UTF-8
// becomes \ufffd.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvix::json {

// Appends `text` as a quoted JSON string.
void AppendString(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

// A document in that form: its strings and keys as AppendString writes them,
// its numbers and literals as the library writes them.
void AppendValue(std::string& out, const nlohmann::ordered_json& value);
std::string Dump(const nlohmann::ordered_json& value);

// `text` with every run of invalid UTF-8 bytes replaced by one U+FFFD.
std::string ToValidUtf8(std::string_view text);
// The same into `out` (when not null), allocating nothing; returns the bytes
// the result takes.
std::size_t PutValidUtf8(std::string_view text, char* out) noexcept;
bool IsValidUtf8(std::string_view text);
// Length of the valid UTF-8 sequence that starts `text`, or 0 when none does
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view text);
// The longest start of `text` of at most `maxBytes` bytes that does not end
// inside a character.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

// The JSON reader's message for a refused text, without the library's
// "[json.exception...] " tag and with the rule above applied: the reader
// quotes the bytes it stopped at.
std::string ReaderMessage(std::string_view what);

}  // namespace orvix::json
