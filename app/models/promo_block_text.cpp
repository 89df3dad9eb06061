/*
 * Turns the minutes left on a promo reservation into translated text, and gives none when there is
 * no time to show.
 */
#include "app/models/promo_block_text.h"

#include "app/localization/translations.h"

namespace tolvan::models {

std::optional<QString> promoBlockRemainingText(const PromoBlock& block, DateTime now) {
  const auto minutes = block.remainingMinutes(now);
  if (!minutes) return std::nullopt;
  QString text;
  // The minutes are rounded up, so 1 stands for 1 to 60 seconds.
  if (*minutes <= 1) {
    text = app::tr("promo_time_lt_min");
  } else if (*minutes < 60) {
    text = app::tr("promo_time_min", {{"n", QString::number(*minutes)}});
  } else {
    // 135 minutes give h = 2 and m = 15.
    text = app::tr("promo_time_hour_min",
                   {{"h", QString::number(*minutes / 60)}, {"m", QString::number(*minutes % 60)}});
  }
  return text.replace(QChar(' '), QChar(0x00A0));
}

}  // namespace tolvan::models
