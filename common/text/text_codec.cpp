/*
 * Small text and byte helpers: trimming and cutting UTF-8, Base64 both ways, a SHA-256 digest in
 * hex and a comparison that does not stop at the first difference. They keep no state. The decoder
 * is lenient, taking both Base64 alphabets and some percent-escapes, while the encoder writes only
 * the standard padded form.
 */
#include "common/text/text_codec.h"

#include "common/text/utf8.h"

#include <openssl/evp.h>

#include <cstdint>

namespace tolvan::models::text {

namespace {

// Includes U+FEFF, so trim() also removes a byte order mark.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// Length of the well-formed UTF-8 sequence at `pos` and its code point; 0 when malformed.
size_t decodeAt(std::string_view s, size_t pos, char32_t& out) {
  return tolvan::text::utf8SequenceLength(s.substr(pos), &out);
}

// Start of the UTF-8 sequence that ends just before `end`.
size_t sequenceStartBefore(std::string_view s, size_t end) {
  // `end` must be above zero. Steps back over at most three continuation bytes; the result may
  // still be malformed, so the caller has to decode it.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const size_t length = decodeAt(text, begin, c);
    // A malformed byte counts as content and stops the trimming.
    if (length == 0 || !isWhiteSpace(c)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t start = sequenceStartBefore(text, end);
    char32_t c = 0;
    // The sequence must fill the span up to `end` exactly. For a trailing C2 A0 the start is C2
    // and the length 2, so the no-break space goes; a stray A0 stays.
    if (start < begin || decodeAt(text, start, c) != end - start || !isWhiteSpace(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool isBlank(std::string_view text) {
  return trim(text).empty();
}

// Counts code points, not bytes, and never cuts inside one: with a count of 2, "aéb" stops at byte
// 3 and gives "aé". A text with fewer characters comes back whole.
std::string prefixChars(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t chars = 0; end < text.size(); ++end) {
    // A character starts at every byte that is no continuation byte.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && chars++ == count) break;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::string> decodeBase64(std::string_view raw) {
  const std::string text = trim(raw);
  // Undo percent-escapes and map both alphabets to sextets; padding counted apart.
  std::string sextets;
  sextets.reserve(text.size());
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      // Only the three Base64 signs that URLs tend to escape are accepted this way, so "%3D"
      // counts as padding and "%41" is refused.
      if (c != '+' && c != '/' && c != '=') return std::nullopt;
      i += 2;
    }
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    const int value = base64Value(c);
    if (value < 0) return std::nullopt;
    sextets.push_back(static_cast<char>(value));
  }
  const size_t remainder = sextets.size() % 4;
  if (remainder == 1) return std::nullopt;
  // Padding may be left out, but if present it must complete the group: two signs after two
  // leftover characters, one after three, none after a full group.
  if (padding > 0 && (remainder == 0 || padding != 4 - remainder)) return std::nullopt;
  std::string out;
  out.reserve(sextets.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char s : sextets) {
    // Old bits simply shift out at the top. At most 12 are pending at a time, and the mask below
    // picks the eight wanted.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last sextet must be zero in canonical base64;
  // lenient readers accept them, and so do we.
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as an addition because `bytes.size() - 2` would wrap around for inputs shorter than
  // two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < bytes.size()) {
    // One or two bytes remain, and the missing ones count as zero. The single byte 77 gives
    // indexes 19 and 16, so "TQ==".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool isStrictUtf8(std::string_view bytes) {
  return tolvan::text::isValidUtf8(bytes);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool equalsInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Gathers the differences of all bytes, so the time taken does not show where the first one
    // lies. Unequal lengths return at once.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace tolvan::models::text
