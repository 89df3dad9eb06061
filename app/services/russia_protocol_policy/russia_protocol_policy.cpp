/*
 * Keeps one country code in memory, backed by a preference, and decides from it whether to warn
 * about a picked protocol. Storage exceptions are swallowed, so the advice then rests on memory or
 * the UI language.
 */
#include "app/services/russia_protocol_policy/russia_protocol_policy.h"

#include "app/services/shared_preferences.h"

namespace tolvan::app {

async::Task<> RussiaProtocolPolicy::load() {
  if (loaded_) co_return;
  loaded_ = true;
  try {
    // The emptiness check follows this await because recordNetworkCountry may have run meanwhile.
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    // A country the backend reported in this run wins over the stored one.
    if (networkCountry_.isEmpty()) networkCountry_ = prefs->getString(kPrefKey).value_or(QString());
  } catch (...) {
  }
}

async::Task<> RussiaProtocolPolicy::recordNetworkCountry(QString code) {
  const QString country = code.trimmed().toUpper();
  if (country.isEmpty() || country == networkCountry_) co_return;
  // Memory is set first, so the country counts in this run even when the write fails.
  networkCountry_ = country;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setString(kPrefKey, country);
  } catch (...) {
  }
}

bool RussiaProtocolPolicy::likelyRussia(const QString& languageCode) {
  if (!enabled) return false;
  // A known country decides alone: "DE" with the language "ru" gives false.
  if (!networkCountry_.isEmpty()) return networkCountry_ == QLatin1String("RU");
  return languageCode.toLower() == QLatin1String("ru");
}

bool RussiaProtocolPolicy::warnOnPick(const QString& languageCode, vpn::VPNProtocolType picked,
                                      bool orvixAvailable) {
  // Without an available alternative to the pick there is nothing to advise.
  if (picked == vpn::VPNProtocolType::tolvanOrvix || !orvixAvailable) return false;
  return likelyRussia(languageCode);
}

}  // namespace tolvan::app
