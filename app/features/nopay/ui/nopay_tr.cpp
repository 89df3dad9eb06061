#include "app/features/nopay/ui/nopay_tr.h"

#include "app/features/nopay/price/nopay_price.h"
#include "app/localization/translations.h"

namespace tolvan::nopay {

QString npTr(const QString& key, const QVariantMap& args) {
  static const QString prefix = QStringLiteral("nopay.a.");
  return app::tr(prefix + key, args);
}

QString npPrice(const NopayPriceLine& line) {
  QVariantMap args;
  for (const auto& [name, value] : line.values) args.insert(name, value);
  const QString text = app::tr(line.key, args);
  return text == line.key ? line.filledRu() : text;
}

QString npCountdown(std::int64_t secondsLeft) {
  const std::int64_t s = std::max<std::int64_t>(0, secondsLeft);
  return QStringLiteral("%1:%2")
      .arg(s / 60, 2, 10, QLatin1Char('0'))
      .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString npClock(const QDateTime& at) {
  return at.toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString npDuration(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(0, seconds);
  return npTr(QStringLiteral("dur_min_sec"), {{QStringLiteral("m"), QString::number(s / 60)},
                                              {QStringLiteral("s"), QString::number(s % 60)}});
}

QString npCheckName(NopayCheckCategory category, const QString& countryName) {
  switch (category) {
    case NopayCheckCategory::foreign:
      return npTr(QStringLiteral("check_foreign"));
    case NopayCheckCategory::video:
      return npTr(QStringLiteral("check_video"));
    case NopayCheckCategory::social:
      return npTr(QStringLiteral("check_social"));
    case NopayCheckCategory::messenger:
      return npTr(QStringLiteral("check_messenger"));
    case NopayCheckCategory::localDirect:
      return npTr(QStringLiteral("check_direct"), {{QStringLiteral("country"), countryName}});
    case NopayCheckCategory::speed:
      return npTr(QStringLiteral("check_speed"));
  }
  return npTr(QStringLiteral("check_foreign"));
}

}  // namespace tolvan::nopay
