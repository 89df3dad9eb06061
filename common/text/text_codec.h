// Text and byte codecs shared by the protocol artifacts and the protocol
// layer's configuration readers: Unicode-aware trimming, the lenient base64
// reader the backend's artefacts need, strict UTF-8 and SHA-256.

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvan::models::text {

// Removes leading and trailing characters with the Unicode White_Space
// property, and U+FEFF, from UTF-8 text.
std::string trim(std::string_view text);
bool isBlank(std::string_view text);
inline bool isBlankOrAbsent(const std::optional<std::string>& text) {
  return !text || isBlank(std::string_view(*text));
}

// The first `count` characters (code points) of UTF-8 text; never splits a
// character, so the result stays valid UTF-8 when the text was.
std::string prefixChars(std::string_view text, size_t count);

// Base64 in the standard or URL-safe alphabet, with percent-escaped "+", "/"
// and "=" undone and missing padding added; padding that is present must be
// right. Any other character, white space included, fails. The text is
// trimmed first. None on any failure.
std::optional<std::string> decodeBase64(std::string_view text);

// Standard padded base64.
std::string encodeBase64(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool isStrictUtf8(std::string_view bytes);

// The lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

// Compares two texts over their whole length, so the time taken does not
// tell where they differ.
bool equalsInConstantTime(std::string_view a, std::string_view b);

}  // namespace tolvan::models::text
