// Lenient readers and writers shared by every JSON record of the data model.
//
// The backend is loose with types: a text field may arrive as a number, an
// integer as text, a nested record as something else. Every record reads
// through these helpers so that all of them fall back the same way:
//   - a text field takes the value's text form, its default when missing/null;
//   - a switch is true only for the JSON boolean true;
//   - an integer is parsed from the value's text (integral doubles such as 7.0
//     count as that integer), with its default as fallback;
//   - a nested record that is not an object is absent;
//   - list readers keep only the elements that give a record, in order.
// Writers leave out absent values, empty texts and empty lists.

#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvan::models {

using Json = nlohmann::ordered_json;

// Raised by the few strict readers (a value of a fixed type that has another
// type); the record's public reader turns it into an absent result.
class JsonFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace json {

// The member `key` of `object`, or null when `object` is no object or lacks it.
const Json* field(const Json& object, std::string_view key);
// The member `key` when it is present and not null.
const Json* present(const Json& object, std::string_view key);

// The value's text form: a text as is, a number in decimal (7.0 stays "7.0"),
// a boolean as true/false; none for null.
std::optional<std::string> textOf(const Json& value);
std::string text(const Json& object, std::string_view key, std::string fallback = {});
std::optional<std::string> optionalText(const Json& object, std::string_view key);
// Only a JSON text counts; anything else (a number, null, no object) gives none.
std::optional<std::string> strictText(const Json& object, std::string_view key);
// The same for a reply as the HTTP client decodes it.
std::optional<std::string> strictText(const nlohmann::json& object, std::string_view key);

bool isTrue(const Json& object, std::string_view key);
// A truth value, or none when absent or null; throws JsonFormatError for
// any other type.
std::optional<bool> strictBool(const Json& object, std::string_view key);

// A decimal integer with optional sign and surrounding white space; none when
// it does not fit 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text);
// A decimal number (as Dart's double.tryParse reads it); none when unparsable.
std::optional<double> parseDouble(std::string_view text);

// The integer value of a JSON number that is integral and fits 64 bits.
std::optional<std::int64_t> integralNumber(const Json& value);
// Integer from the value's text: integers and integral doubles as themselves,
// anything else its text parsed as a decimal integer.
std::optional<std::int64_t> integerOf(const Json& value);
std::int64_t integer(const Json& object, std::string_view key, std::int64_t fallback = 0);
// Like integerOf, but any other finite number is truncated toward zero.
std::optional<std::int64_t> truncatedIntegerOf(const Json& value);
// Any JSON number as a double, else the text parsed as a decimal number.
std::optional<double> doubleOf(const Json& value);

std::string trim(std::string_view text);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// Every element of a list as text (nulls skipped); empty when not a list.
std::vector<std::string> textList(const Json& object, std::string_view key);

// Reads each element of a list through `read`, keeping the present results.
template <class Reader>
auto listOf(const Json& object, std::string_view key, Reader read) {
  using Result = typename std::invoke_result_t<Reader, const Json&>::value_type;
  std::vector<Result> out;
  const Json* list = field(object, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& element : *list) {
    if (auto record = read(element)) out.push_back(std::move(*record));
  }
  return out;
}

inline void putIfNotEmpty(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}
inline void putIfPresent(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace json
}  // namespace tolvan::models
