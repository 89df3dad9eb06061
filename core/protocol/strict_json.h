#pragma once

// The strict JSON reader that every document from the service or a node goes
// through. (The core's JSON text writer is common/json/json_text.h.)
//
// Strict reading refuses what an ordinary reader quietly accepts: invalid
// UTF-8, a key repeated in one object, values nested 17 or more levels deep,
// any number that is not an unsigned decimal integer of at most 32 bits, and
// anything after the top-level value. Syntax errors keep their own text;
// every other refusal is ErrProtocol.
//
// Decoding into a record then follows the ordinary rules: members are taken
// in document order, a key matches a field by exact name and failing that
// without regard to ASCII case, unknown keys are ignored and null leaves a
// field as it was (an optional record or a list becomes empty).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/error.h"

namespace orvix::protocol {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxJSONDepth = 16;

// The walk alone: the document as a tree, or why it was refused.
Result<Json> StrictParse(std::string_view data);

// --- decoding a parsed document into records -------------------------------

Error decodeValue(const Json& j, std::string& out);
Error decodeValue(const Json& j, bool& out);
Error decodeValue(const Json& j, uint16_t& out);
Error decodeValue(const Json& j, uint32_t& out);
Error decodeValue(const Json& j, int64_t& out);
Error decodeValue(const Json& j, uint64_t& out);

template <typename T>
Error decodeValue(const Json& j, std::vector<T>& out);
template <typename T>
Error decodeValue(const Json& j, std::optional<T>& out);

// One field of a record: its JSON name and where its value goes.
struct JsonField {
  std::string_view name;
  Error (*decode)(const Json&, void*);
  void* target;
};

template <typename T>
JsonField field(std::string_view name, T& target) {
  return {name, [](const Json& j, void* t) { return decodeValue(j, *static_cast<T*>(t)); },
          &target};
}

// Decodes an object into the given fields; null is accepted and changes nothing.
Error decodeObject(const Json& j, std::string_view record, std::initializer_list<JsonField> fields);

Error jsonTypeError(const Json& j, std::string_view into);

template <typename T>
Error decodeValue(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return jsonTypeError(j, "list");
  std::vector<T> items(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (Error err = decodeValue(j[i], items[i])) return err;
  }
  out = std::move(items);
  return {};
}

template <typename T>
Error decodeValue(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (out) value = *out;
  if (Error err = decodeValue(j, value)) return err;
  out = std::move(value);
  return {};
}

// Strict reading into any record that has a decodeValue overload.
template <typename T>
Error StrictJSON(std::string_view data, T& destination) {
  auto doc = StrictParse(data);
  if (!doc) return doc.error();
  return decodeValue(doc.value(), destination);
}

}  // namespace orvix::protocol
