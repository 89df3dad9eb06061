#include "app/features/nopay/home/nopay_test_cart.h"

namespace tolvan::nopay {

bool nopayValidCountryCode(const QString& code) {
  if (code.size() != 2) return false;
  for (const QChar c : code)
    if (c < QLatin1Char('A') || c > QLatin1Char('Z')) return false;
  return code != QLatin1String("ZZ") && code != QLatin1String("XX");
}

Json nopayPlaceJson(const NopayPlace& place) {
  return Json{{"country", s(place.countryCode)},
              {"country_name", s(place.countryName)},
              {"city_name", s(place.cityName)}};
}

NopayPlace nopayPlaceFromJson(const Json& j) {
  return {jString(j, "country").value_or(QString()), jString(j, "country_name").value_or(QString()),
          jString(j, "city_name").value_or(QString())};
}

Json NopayTestCart::toJson() const {
  Json j{{"trial_id", trialId}, {"saved_at_ms", savedAtMs}, {"exit", nopayPlaceJson(exit)}};
  if (entry) j["entry"] = nopayPlaceJson(*entry);
  j["pair"] = pair;
  if (direct) j["direct"] = direct->toJson();
  if (carryover) j["carryover"] = carryover->toJson();
  j["tab"] = s(tab);
  j["account"] = s(account);
  return j;
}

std::optional<NopayTestCart> NopayTestCart::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto exit = jObject(j, "exit");
  const auto trialId = jInt(j, "trial_id");
  if (!exit || !trialId) return std::nullopt;
  try {
    NopayTestCart c;
    c.trialId = *trialId;
    c.exit = nopayPlaceFromJson(*exit);
    if (c.exit.countryCode.isEmpty()) return std::nullopt;
    c.savedAtMs = jInt(j, "saved_at_ms").value_or(0);
    if (const auto entry = jObject(j, "entry")) c.entry = nopayPlaceFromJson(*entry);
    c.pair = jBoolOr(j, "pair", false);
    if (const auto d = jObject(j, "direct")) c.direct = CarryoverDirect::fromJson(*d);
    if (const auto co = jObject(j, "carryover")) c.carryover = Carryover::fromJson(*co);
    c.tab = jString(j, "tab") == QStringLiteral("shared") ? QStringLiteral("shared")
                                                          : QStringLiteral("personal");
    c.account = jString(j, "account").value_or(QString());
    return c;
  } catch (const NopayFormatException&) {
    return std::nullopt;
  }
}

QString NopayTestCart::signature() const {
  Json j = toJson();
  j["saved_at_ms"] = 0;
  return QString::fromStdString(j.dump());
}

NopayTestCart NopayTestCart::boundTo(const QString& owner) const {
  if (!account.isEmpty() || owner.isEmpty()) return *this;
  NopayTestCart bound = *this;
  bound.account = owner;
  return bound;
}

bool NopayTestCart::freshAt(std::int64_t nowMs) const {
  std::int64_t age = 0;
  // Stamps so far apart that their difference overflows are not fresh.
  if (__builtin_sub_overflow(nowMs, savedAtMs, &age)) return false;
  return age <= kLifetimeMs && age >= -kLifetimeMs;
}

}  // namespace tolvan::nopay
