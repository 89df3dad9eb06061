/*
 * Filters event properties by value type and drops what doesn't fit instead of correcting it;
 * null, arrays and nested objects match no branch and go too.
 */
#include "app/services/quality/quality_props.h"

#include <QRegularExpression>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tolvan::app {

nlohmann::ordered_json QualityProps::clean(const nlohmann::ordered_json& props) {
  static const QRegularExpression enumPattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_:+-]{0,39}$"));
  static const QRegularExpression versionPattern(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){0,3}$"));
  // The word pattern allows colons and hex letters, so "fe80::1" would pass as a word without this
  // second test.
  static const QRegularExpression address(QStringLiteral("^[0-9A-Fa-f]{0,4}:[0-9A-Fa-f:]*$"));
  constexpr double kMax = 1'000'000'000'000.0;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!props.is_object()) return out;
  for (const auto& [key, value] : props.items()) {
    if (value.is_boolean()) {
      out[key] = value;
    } else if (value.is_number_integer()) {
      const auto n = value.get<long long>();
      // Out-of-range numbers are dropped, not clamped.
      if (n >= 0 && n <= 1'000'000'000'000LL) out[key] = value;
    } else if (value.is_number_float()) {
      const double d = value.get<double>();
      if (std::isfinite(d) && d >= 0 && d <= kMax) {
        char text[64];
        // Rounds to two decimals through text, so 12.3456 is stored as 12.35.
        std::snprintf(text, sizeof text, "%.2f", d);
        out[key] = std::strtod(text, nullptr);
      }
    } else if (value.is_string()) {
      const QString t = QString::fromStdString(value.get<std::string>());
      // Versions start with a digit, which the word pattern refuses, so this key has its own.
      if (key == "os_version") {
        if (versionPattern.match(t).hasMatch()) out[key] = value;
      } else if (enumPattern.match(t).hasMatch() && !address.match(t).hasMatch()) {
        out[key] = value;
      }
    }
  }
  return out;
}

std::optional<long long> QualityProps::serviceId(const QString& text) {
  bool ok = false;
  const long long n = text.toLongLong(&ok, 10);
  // "0", "-5" and "12a" all give none.
  if (!ok || n < 1) return std::nullopt;
  return n;
}

}  // namespace tolvan::app
