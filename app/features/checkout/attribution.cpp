/*
 * Reads the stored install attribution for a sign-up and yields nothing when it was already
 * reported, is missing or cannot be read.
 */
#include "app/features/checkout/attribution.h"

#include "app/services/shared_preferences.h"

namespace tolvan::app {

async::Task<std::optional<nlohmann::ordered_json>> InstallAttribution::signupPayload() {
  std::optional<QString> stored;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (prefs->getBool(kReportedKey).value_or(false)) co_return std::nullopt;
    stored = prefs->getString(kStoredKey);
  } catch (...) {
    co_return std::nullopt;
  }
  if (!stored) co_return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value; the next check drops that,
  // and also valid JSON that is no object.
  auto parsed = nlohmann::ordered_json::parse(stored->toStdString(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) co_return std::nullopt;
  co_return parsed;
}

}  // namespace tolvan::app
