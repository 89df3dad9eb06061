// Feeds arbitrary bytes to the decoder of outside JSON and to the readers of
// a reply's envelope and service list. A text nested no deeper than the limit
// must give exactly the library's document, a deeper one must be refused, and
// nothing read from the result may throw, whatever the types.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/models/active_services.h"
#include "app/models/json_read.h"
#include "common/json/json_decode.h"

namespace {

// The deepest nesting of the text's brackets outside strings: the oracle's
// own count, with no parser behind it. The library takes a NUL byte outside
// a string for the end of the text, so nothing after one is counted.
size_t bracketDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '\0') {
      break;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const nlohmann::json doc = orvix::json::Decode<nlohmann::json>(text, &why);
  const size_t depth = bracketDepth(text);
  if (depth > orvix::json::kMaxDecodeDepth) {
    // Deeper than the limit: refused, whether the text is JSON or not.
    if (!doc.is_discarded() || why.empty()) std::abort();
    return 0;
  }
  const nlohmann::json plain = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() != plain.is_discarded()) std::abort();
  if (doc.is_discarded()) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (doc != plain) std::abort();

  // The envelope's and the list's readers take whatever types arrive.
  (void)tolvan::models::json::strictText(doc, "status");
  (void)tolvan::models::json::strictText(doc, "message");
  if (doc.is_object() && doc.contains("data")) {
    const auto list = tolvan::models::readServiceList(doc["data"], true);
    if (list && doc["data"].is_array() && list->size() != doc["data"].size()) std::abort();
  }
  (void)doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
