// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The one decoder of the tree: the channels codec, the app's text readers and
// the core's reply texts all judge bytes by it. Header-only, so that the core
// (no Qt) and the app share it without a library between them.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvan::text {

// Length of the well-formed UTF-8 sequence that starts `text`, storing its code
// point in `codePoint` when given; 0 when `text` is empty or starts malformed.
inline std::size_t utf8SequenceLength(std::string_view text,
                                      char32_t* codePoint = nullptr) noexcept {
  if (text.empty()) return 0;
  const auto lead = static_cast<std::uint8_t>(text[0]);
  std::size_t length;
  char32_t c;
  if (lead < 0x80) {
    if (codePoint) *codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  if (codePoint) *codePoint = c;
  return length;
}

inline bool isValidUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8SequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace tolvan::text
