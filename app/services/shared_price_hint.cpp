#include "app/services/shared_price_hint.h"

#include "app/services/my_api.h"
#include "app/services/translate.h"

namespace tolvan::services {

void SharedPriceHint::remember(const std::vector<models::VpnCountry>& countries) {
  std::optional<double> lowest;
  std::optional<QString> chosen;
  for (const auto& country : countries)
    for (const auto& package : country.packages)
      for (const auto& row : package.pricing) {
        if (QString::fromStdString(row.period).toLower() != "month" || row.term != "1") continue;
        if (!row.sharedVpn || !row.sharedVpn->available) continue;
        bool ok = false;
        const double amount = QString::fromStdString(row.sharedVpn->price).trimmed().toDouble(&ok);
        if (!ok) continue;
        const QString currency =
            QString::fromStdString(row.sharedVpn->currency).trimmed().toUpper();
        if (!(amount > 0) || currency.isEmpty() || (chosen && *chosen != currency)) continue;
        chosen = currency;
        if (!lowest || amount < *lowest) lowest = amount;
      }
  amount_ = lowest;
  currency_ = lowest ? chosen : std::nullopt;
  revision_ = MyAPI::accountRevision().value();
}

std::optional<QString> SharedPriceHint::price() {
  if (revision_ != MyAPI::accountRevision().value() || !amount_ || !currency_ ||
      *currency_ == QStringLiteral("USD"))
    return std::nullopt;
  return formatPerMonthFallback(*currency_, *amount_);
}

void SharedPriceHint::resetForTesting() {
  amount_.reset();
  currency_.reset();
  revision_ = -1;
}

QString formatPerMonthFallback(const QString& currency, double amount) {
  return QStringLiteral("%1 %2/month").arg(QString::number(amount, 'f', 2), currency);
}

QString noticeButtonLabel(const QString& key) {
  if (key == QStringLiteral("notice_action_shared")) {
    if (const auto price = SharedPriceHint::price()) {
      QString text = tr(QStringLiteral("notice_action_shared_price"));
      return text.replace(QStringLiteral("{price}"), *price);
    }
  }
  return tr(key);
}

}  // namespace tolvan::services
