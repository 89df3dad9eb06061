/*
 * Writes JSON text and repairs or shortens UTF-8. Writing recurses through a document and sends
 * each key and string through AppendString, the one place where escaping is decided. Escaping and
 * repairing both step through the text by the length of the valid sequence at the current
 * position, where 0 marks a bad byte. They differ in one point: escaping replaces each bad byte,
 * repairing each run of them.
 */
#include "common/json/json_text.h"

#include "common/text/utf8.h"

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

namespace orvix::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) {
  return tolvan::text::utf8SequenceLength(text);
}

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      // Moving on by a single byte lets a valid character right after the bad one be found.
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

// Recurses once per nesting level, so the depth of the document must be bounded beforehand, as
// Decode does.
void AppendValue(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key);
      out.push_back(':');
      AppendValue(out, member);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendValue(out, value[i]);
    }
    out.push_back(']');
  } else if (value.is_string()) {
    AppendString(out, value.get_ref<const std::string&>());
  } else {
    // Numbers, true, false and null need no escaping; the library writes a non-finite number as
    // null.
    out.append(value.dump());
  }
}

std::string Dump(const nlohmann::ordered_json& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::size_t PutValidUtf8(std::string_view text, char* out) noexcept {
  std::size_t size = 0;
  auto put = [&](std::string_view bytes) {
    if (out != nullptr) {
      std::memcpy(out + size, bytes.data(), bytes.size());
    }
    size += bytes.size();
  };
  // Set while inside a run of bad bytes, so "a", two bad bytes, "b" gives one replacement
  // character between the letters.
  bool inInvalidRun = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      if (!inInvalidRun) {
        put(kReplacement);
      }
      inInvalidRun = true;
      ++i;
      continue;
    }
    inInvalidRun = false;
    put(text.substr(i, n));
    i += n;
  }
  return size;
}

std::string ToValidUtf8(std::string_view text) {
  // The first pass measures and the second fills. Both take the same path through the text, so the
  // size fits exactly.
  std::string out(PutValidUtf8(text, nullptr), '\0');
  PutValidUtf8(text, out.data());
  return out;
}

bool IsValidUtf8(std::string_view text) {
  return tolvan::text::isValidUtf8(text);
}

std::string_view CutUtf8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) {
    return text;
  }
  std::size_t end = maxBytes;
  // Back over the continuation bytes of the character the cut falls in (at
  // most three: a longer run is invalid anyway).
  while (end > 0 && maxBytes - end < 3 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

std::string ReaderMessage(std::string_view what) {
  // Without both the opening tag and its closing "] " the message is kept whole.
  const std::size_t tagEnd = what.find("] ");
  if (what.starts_with("[json.exception.") && tagEnd != std::string_view::npos) {
    what.remove_prefix(tagEnd + 2);
  }
  return ToValidUtf8(what);
}

}  // namespace orvix::json
