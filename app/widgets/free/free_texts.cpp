/*
 * Turns the free tier's limits into translated texts, with every displayed number read through
 * freeLimit, which answers with a fallback instead of failing. freeFactChips joins the rate and
 * device texts with fixed ones in display order. Nothing is kept between calls, so a text follows
 * only its limits and the translations.
 */
#include "app/widgets/free/free_texts.h"

#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/models/json_read.h"

namespace tolvan::app {

// Missing limits, a non-object, an absent key and a value that is not a number all give the
// fallback. A fraction is cut toward zero, so 2.9 gives 2.
long long freeLimit(const FreeLimits& limits, const char* key, long long fallback) {
  if (!limits || !limits->is_object()) return fallback;
  const auto it = limits->find(key);
  if (it == limits->end()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  return fallback;
}

QString freeOfferSubtitle(const FreeLimits& limits) {
  return trPlural(QStringLiteral("free_offer_subtitle"), freeLimit(limits, "max_clients", 0));
}

QString freeRateText(const FreeLimits& limits) {
  return tr(QStringLiteral("free_chip_speed"),
            {{"rate", QString::number(freeLimit(limits, "rate_mbps", 0))}});
}

QString freeDevicesText(const FreeLimits& limits) {
  const long long devices = freeLimit(limits, "devices", 1);
  if (devices == 1) return tr(QStringLiteral("free_chip_one_device"));
  return tr(QStringLiteral("free_chip_devices"), {{"devices", QString::number(devices)}});
}

QStringList freeFactChips(const FreeLimits& limits) {
  QStringList chips{tr(QStringLiteral("shared_vpn_orvix_only")), freeRateText(limits)};
  const bool hasObject = limits && limits->is_object();
  // An absent or null limit counts as unlimited; a present number, even 0, drops the traffic chip.
  const bool limitedTraffic = hasObject && limits->contains("traffic_limit_bytes") &&
                              !(*limits)["traffic_limit_bytes"].is_null();
  if (!limitedTraffic) chips << tr(QStringLiteral("free_chip_traffic"));
  chips << freeDevicesText(limits) << tr(QStringLiteral("free_chip_shared_ip"));
  // The type is tested before get<bool>(), which throws on a non-boolean; a number 1 therefore
  // does not count as unlocked.
  const bool unlocked = hasObject && limits->contains("free_unlocked_by_paid") &&
                        (*limits)["free_unlocked_by_paid"].is_boolean() &&
                        (*limits)["free_unlocked_by_paid"].get<bool>();
  if (unlocked) {
    chips << tr(QStringLiteral("free_chip_period_unlocked"));
  } else {
    chips << tr(QStringLiteral("free_chip_period"),
                {{"days", QString::number(freeLimit(limits, "period_days", 30))}});
  }
  return chips;
}

}  // namespace tolvan::app
