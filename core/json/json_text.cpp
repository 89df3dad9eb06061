#include "core/json/json_text.h"

#include <cstdint>

namespace orvix::json {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when the
// first byte does not begin one (overlong forms, surrogates and code points
// above U+10FFFF are invalid).
std::size_t ValidSequence(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t first = byte(0);
  if (first < 0x80) {
    return 1;
  }
  std::size_t length;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) {
      low = 0xA0;
    } else if (first == 0xED) {
      high = 0x9F;
    }
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) {
      low = 0x90;
    } else if (first == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = ValidSequence(text.substr(i));
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (n > 1) {
      std::string_view sequence = text.substr(i, n);
      // Line and paragraph separators break JavaScript string literals.
      if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
        out.append(sequence == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029");
      } else {
        out.append(sequence);
      }
      i += n;
      continue;
    }
    char c = text[i++];
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        auto u = static_cast<std::uint8_t>(c);
        if (u < 0x20 || c == '<' || c == '>' || c == '&') {
          out.append("\\u00");
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendString(out, text);
  return out;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inInvalidRun = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = ValidSequence(text.substr(i));
    if (n == 0) {
      if (!inInvalidRun) {
        out.append(kReplacement);
      }
      inInvalidRun = true;
      ++i;
      continue;
    }
    inInvalidRun = false;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace orvix::json
