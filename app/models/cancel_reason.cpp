/*
 * Builds the cancellation body from the two optional texts, trimming both and limiting only the
 * comment. truncateUtf8 first looks for a reason to change the text and rebuilds it piece by piece
 * only when it finds one, using sequenceLength in both passes.
 */
#include "app/models/cancel_reason.h"

namespace tolvan::models {

namespace {

constexpr size_t kMaxCommentBytes = 500;
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when malformed.
size_t sequenceLength(const std::string& s, size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  // A sequence whose tail would run past the end counts as malformed, which also keeps the loop
  // below inside the string.
  if (length == 0 || pos + length > s.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::optional<Json> cancelReasonBody(const std::optional<std::string>& reason,
                                     const std::optional<std::string>& comment) {
  const std::string r = json::trim(reason.value_or(""));
  const std::string c = truncateUtf8(json::trim(comment.value_or("")));
  if (r.empty() && c.empty()) return std::nullopt;
  Json body = Json::object();
  json::putIfNotEmpty(body, "reason", r);
  json::putIfNotEmpty(body, "comment", c);
  return body;
}

std::string truncateUtf8(const std::string& text) {
  bool wellFormed = true;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = sequenceLength(text, pos);
    if (length == 0) {
      wellFormed = false;
      break;
    }
    pos += length;
  }
  if (wellFormed && text.size() <= kMaxCommentBytes) return text;
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = sequenceLength(text, pos);
    const size_t outLength = length == 0 ? 3 : length;
    // The size is tested before appending: after 499 ASCII bytes a two-byte letter would make 501,
    // so the result ends at 499. Replacements count at their full size, so 200 stray bytes end as
    // 166 marks, 498 bytes.
    if (out.size() + outLength > kMaxCommentBytes) break;
    if (length == 0) {
      out += kReplacement;
      // Only one byte is skipped, so the next one is judged afresh: E2 82 followed by "A" gives
      // two marks and then the "A".
      pos += 1;
    } else {
      out.append(text, pos, length);
      pos += length;
    }
  }
  return out;
}

}  // namespace tolvan::models
