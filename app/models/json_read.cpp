/*
 * Reads loosely typed JSON in layers: a lookup that tolerates non-objects, then readers that
 * accept the wanted type directly or go through the value's text form and parse it. Failure shows
 * as an empty result or the caller's fallback; only the strict truth-value reader raises an error
 * of its own for a wrong type.
 */
#include "app/models/json_read.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tolvan::models::json {

namespace {

// A fixed ASCII set, independent of the locale, so bytes of multi-byte UTF-8 characters are never
// cut off as blanks.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// The pointer leads into `object` and is valid only while that lives unchanged. A member holding
// JSON null is still found; use present() where null should count as missing.
const Json* field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* present(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::optional<std::string> textOf(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  // Objects and arrays also end up here and give their compact JSON text.
  return value.dump();
}

std::string text(const Json& object, std::string_view key, std::string fallback) {
  const Json* value = present(object, key);
  // Dereferencing is sound because present() has ruled out null, the one value without a text
  // form.
  return value ? *textOf(*value) : std::move(fallback);
}

std::optional<std::string> optionalText(const Json& object, std::string_view key) {
  const Json* value = present(object, key);
  return value ? textOf(*value) : std::nullopt;
}

std::optional<std::string> strictText(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> strictText(const nlohmann::json& object, std::string_view key) {
  // nlohmann::json is a different type from the ordered Json, so field() cannot be used and the
  // lookup is repeated.
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> strictBool(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) throw JsonFormatError(std::string(key) + " is not a truth value");
  return value->get<bool>();
}

bool isTrue(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string cleaned = trim(text);
  std::string_view digits = cleaned;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Collected without sign in 64 unsigned bits, since the smallest signed value has a magnitude
  // one above the largest.
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. With
    // 1844674407370955161 collected, a next digit 5 just fits and a 6 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 does not fit the signed type, so it cannot be cast and
    // negated like the others.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseDouble(std::string_view text) {
  std::string cleaned = trim(text);
  if (cleaned.empty()) return std::nullopt;
  // Only plain decimal notation, as the backend writes numbers; strtod would
  // also take hexadecimal floats.
  for (char c : cleaned) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E')) {
      // The first foreign letter leads here, and only these three exact spellings pass; "inf",
      // which strtod would accept, gives none.
      if (cleaned == "NaN" || cleaned == "Infinity" || cleaned == "-Infinity") break;
      return std::nullopt;
    }
  }
  if (cleaned == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (cleaned == "Infinity") return std::numeric_limits<double>::infinity();
  if (cleaned == "-Infinity") return -std::numeric_limits<double>::infinity();
  char* end = nullptr;
  const double value = std::strtod(cleaned.c_str(), &end);
  // Allowed characters in a wrong order are caught here: for "1-2" strtod stops after the "1", so
  // the text is refused.
  if (end != cleaned.c_str() + cleaned.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> integralNumber(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // Larger unsigned values would turn negative in the signed type.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 itself is out of range, hence the strict upper bound.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> integerOf(const Json& value) {
  if (value.is_number()) {
    if (auto n = integralNumber(value)) return n;
    // A number never goes on to text parsing, so 7.5 gives none. The number 7.0 gives 7, but the
    // text "7.0" does not, because parseDecimal refuses the point.
    return std::nullopt;
  }
  auto asText = textOf(value);
  return asText ? parseDecimal(*asText) : std::nullopt;
}

std::int64_t integer(const Json& object, std::string_view key, std::int64_t fallback) {
  const Json* value = present(object, key);
  if (value == nullptr) return fallback;
  return integerOf(*value).value_or(fallback);
}

// Only JSON floats are truncated: 7.9 gives 7 and -7.9 gives -7, while the text "7.9" gives none.
std::optional<std::int64_t> truncatedIntegerOf(const Json& value) {
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  }
  return integerOf(value);
}

std::optional<double> doubleOf(const Json& value) {
  if (value.is_number()) return value.get<double>();
  auto asText = textOf(value);
  return asText ? parseDouble(*asText) : std::nullopt;
}

// The end scan stops at `begin`, so an all-blank text gives an empty result.
std::string trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string toLower(std::string_view text) {
  std::string out(text);
  // The cast is required: std::tolower is undefined for negative char values, which UTF-8 bytes
  // can be. Working byte by byte, it does not fold letters outside ASCII.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> textList(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json* list = field(object, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& element : *list) {
    // Elements of other types are converted, not dropped: [1, null, "a"] gives "1" and "a".
    if (auto t = textOf(element)) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace tolvan::models::json
