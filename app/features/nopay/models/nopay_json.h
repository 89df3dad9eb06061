#pragma once

// The trial's strict JSON readers. Unlike the data model's lenient ones
// (app/models/json_read.h) they never guess: a value of the wrong JSON type
// reads as absent, and a required field that is missing throws
// NopayFormatException, which the trial API client turns into badResponse.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvan::nopay {

using Json = nlohmann::ordered_json;

class NopayFormatException : public std::runtime_error {
 public:
  explicit NopayFormatException(const QString& message)
      : std::runtime_error(("NopayFormatException: " + message).toStdString()), message_(message) {}
  const QString& message() const { return message_; }
  QString toString() const { return QStringLiteral("NopayFormatException: ") + message_; }

 private:
  QString message_;
};

inline std::string s(const QString& text) {
  return text.toStdString();
}
inline QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// The member of an object, or null when the map is no object or lacks it.
const Json& jMember(const Json& map, const char* key);

std::optional<QString> jString(const Json& map, const char* key);
QString jReqString(const Json& map, const char* key);
// An integer as it is, a finite real inside the 64-bit range truncated toward
// zero; anything else (a text, NaN, 1e300) is absent.
std::optional<std::int64_t> jInt(const Json& map, const char* key);
std::optional<std::int64_t> jIntValue(const Json& value);
std::int64_t jReqInt(const Json& map, const char* key);
std::optional<bool> jBool(const Json& map, const char* key);
bool jBoolOr(const Json& map, const char* key, bool fallback);
// ISO-8601 in UTC; a text without a zone is local time. A time outside the
// years 1 to 9999 in UTC is none.
std::optional<QDateTime> jTime(const Json& map, const char* key);
std::optional<QDateTime> parseTime(const QString& text);
std::optional<Json> jObject(const Json& map, const char* key);
Json nopayObject(const Json& value, const QString& what);
std::vector<Json> jObjects(const Json& map, const char* key);
QStringList jStrings(const Json& map, const char* key);
std::vector<std::int64_t> jInts(const Json& map, const char* key);

// 2026-01-02T00:00:00.005Z
QString nopayTimeString(const QDateTime& time);
// The longest prefix whose UTF-8 form fits in maxBytes, ending on a character.
QString nopayClipBytes(const QString& text, int maxBytes);
// At most maxUnits UTF-16 code units, never half of a surrogate pair.
QString nopayClipChars(const QString& text, int maxUnits);

// Optional values as JSON: null when absent.
template <typename T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
inline Json orNull(const std::optional<QString>& value) {
  return value ? Json(s(*value)) : Json(nullptr);
}

}  // namespace tolvan::nopay
