/*
 * Reads typed values out of parsed JSON and writes times and clipped texts back out. The keyed
 * readers look a field up through jMember, which yields null for a missing key or a non-object,
 * then check its JSON type. The optional readers return an empty optional or a fallback on a
 * mismatch, and the list readers drop the elements that do not fit. The jReq readers and
 * nopayObject throw NopayFormatException instead, so a caller picks strictness by the function it
 * calls.
 */
#include "app/features/nopay/models/nopay_json.h"

#include <cmath>

namespace tolvan::nopay {

// Returns a reference into the map, or to one shared null, so no copy is made; a reference to a
// found member is valid only while the map lives unchanged.
const Json& jMember(const Json& map, const char* key) {
  static const Json none;
  if (!map.is_object()) return none;
  const auto it = map.find(key);
  return it == map.end() ? none : *it;
}

std::optional<QString> jString(const Json& map, const char* key) {
  const Json& v = jMember(map, key);
  if (!v.is_string()) return std::nullopt;
  return q(v.get<std::string>());
}

// A present but empty string throws just like a missing one. The message names the key and leaves
// the value out.
QString jReqString(const Json& map, const char* key) {
  const auto v = jString(map, key);
  if (!v || v->isEmpty())
    throw NopayFormatException(QLatin1String(key) + QStringLiteral(": non-empty string expected"));
  return *v;
}

std::optional<std::int64_t> jIntValue(const Json& v) {
  // The library also counts unsigned numbers as integers, and its parser stores 5 as unsigned and
  // -5 as signed. The unsigned case is kept apart so that a value above INT64_MAX becomes absent
  // instead of wrapping to a negative number.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) return std::nullopt;
    return std::int64_t(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Outside this range a real has no 64-bit integer; converting it would be undefined.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return std::int64_t(d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> jInt(const Json& map, const char* key) {
  return jIntValue(jMember(map, key));
}

std::int64_t jReqInt(const Json& map, const char* key) {
  const auto v = jInt(map, key);
  if (!v) throw NopayFormatException(QLatin1String(key) + QStringLiteral(": integer expected"));
  return *v;
}

std::optional<bool> jBool(const Json& map, const char* key) {
  const Json& v = jMember(map, key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// The fallback also covers a wrong type: the text "true" or the number 1 gives the fallback, not
// true.
bool jBoolOr(const Json& map, const char* key, bool fallback) {
  return jBool(map, key).value_or(fallback);
}

std::optional<QDateTime> parseTime(const QString& text) {
  const QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs).toUTC();
  if (!t.isValid()) return std::nullopt;
  // Only a four-digit year in UTC can be written back (nopayTimeString).
  const int year = t.date().year();
  if (year < 1 || year > 9999) return std::nullopt;
  return t;
}

std::optional<QDateTime> jTime(const Json& map, const char* key) {
  const auto text = jString(map, key);
  if (!text) return std::nullopt;
  return parseTime(*text);
}

std::optional<Json> jObject(const Json& map, const char* key) {
  const Json& v = jMember(map, key);
  if (!v.is_object()) return std::nullopt;
  return v;
}

Json nopayObject(const Json& value, const QString& what) {
  if (!value.is_object()) throw NopayFormatException(what + QStringLiteral(": object expected"));
  return value;
}

std::vector<Json> jObjects(const Json& map, const char* key) {
  std::vector<Json> out;
  const Json& v = jMember(map, key);
  if (!v.is_array()) return out;
  for (const Json& e : v)
    if (e.is_object()) out.push_back(e);
  return out;
}

QStringList jStrings(const Json& map, const char* key) {
  QStringList out;
  const Json& v = jMember(map, key);
  if (!v.is_array()) return out;
  for (const Json& e : v)
    if (e.is_string()) out.append(q(e.get<std::string>()));
  return out;
}

std::vector<std::int64_t> jInts(const Json& map, const char* key) {
  std::vector<std::int64_t> out;
  const Json& v = jMember(map, key);
  if (!v.is_array()) return out;
  // Elements go through jIntValue, so [1, "2", 3.7] gives 1 and 3; positions in the result need
  // not match the array.
  for (const Json& e : v)
    if (const auto i = jIntValue(e)) out.push_back(*i);
  return out;
}

QString nopayTimeString(const QDateTime& time) {
  const QDateTime u = time.toUTC();
  const QDate d = u.date();
  const QTime t = u.time();
  return QStringLiteral("%1-%2-%3T%4:%5:%6.%7Z")
      .arg(d.year(), 4, 10, QLatin1Char('0'))
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.day(), 2, 10, QLatin1Char('0'))
      .arg(t.hour(), 2, 10, QLatin1Char('0'))
      .arg(t.minute(), 2, 10, QLatin1Char('0'))
      .arg(t.second(), 2, 10, QLatin1Char('0'))
      .arg(t.msec(), 3, 10, QLatin1Char('0'));
}

QString nopayClipBytes(const QString& text, int maxBytes) {
  const QByteArray utf8 = text.toUtf8();
  if (maxBytes >= utf8.size()) return text;
  int at = std::max(0, maxBytes);
  while (at > 0 && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80) --at;
  return QString::fromUtf8(utf8.left(at));
}

QString nopayClipChars(const QString& text, int maxUnits) {
  if (text.size() <= maxUnits) return text;
  int at = std::max(0, maxUnits);
  // A high surrogate at the cut would leave half a character: drop it whole.
  if (at > 0 && text.at(at - 1).isHighSurrogate()) --at;
  return text.left(at);
}

}  // namespace tolvan::nopay
