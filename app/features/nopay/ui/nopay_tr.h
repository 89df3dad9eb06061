#pragma once

// The trial's texts and formats. Every text a trial screen shows is a
// translation key under "nopay.a." (shared with flow A) or "nopay.a2c."
// (flows B and C only); a key without a translation shows as the full key.

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <cstdint>

#include "app/features/nopay/events/nopay_feed.h"

namespace tolvan::nopay {

struct NopayPriceLine;

// "nopay.a." + key in the app's language, with "{name}" arguments filled in.
QString npTr(const QString& key, const QVariantMap& args = {});
// The price text in the app's language; its Russian text where the key has none.
QString npPrice(const NopayPriceLine& line);
// Minutes and seconds, two digits at least each: 3,600 s is "60:00". Negative is "00:00".
QString npCountdown(std::int64_t secondsLeft);
// Local hour and minute, "HH:mm".
QString npClock(const QDateTime& at);
// "dur_min_sec" with `m` and `s`, no leading zeros; negative counts as 0.
QString npDuration(std::int64_t seconds);
// The check's name; the country only names the local-direct check.
QString npCheckName(NopayCheckCategory category, const QString& countryName);

// The screens' short form of npTr for keys written as literals.
namespace screen_text {
inline QString t(const char* key, const QVariantMap& args = {}) {
  return npTr(QString::fromLatin1(key), args);
}
}  // namespace screen_text

}  // namespace tolvan::nopay
