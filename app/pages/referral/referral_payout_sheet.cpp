/*
 * Checks a payout request typed into the sheet and sends it to the backend. The setters and
 * submitNow() announce changes through one signal, changed(), so the whole view refreshes
 * together. submitNow() tests the amount first and the destination second, showing one error at a
 * time, and a shared life flag lets it stop if the sheet is destroyed while the request runs.
 */
#include "app/pages/referral/referral_payout_sheet.h"

#include <cmath>

#include "app/localization/translations.h"
#include "app/pages/referral/referral_page.h"
#include "app/services/my_api.h"

namespace tolvan::app {

ReferralPayoutSheetState::~ReferralPayoutSheetState() {
  *life_ = false;
}

void ReferralPayoutSheetState::setBalance(double balance) {
  balance_ = balance;
  amount_ = QString::number(std::abs(balance), 'f', 2);
  Q_EMIT changed();
}

void ReferralPayoutSheetState::setMethod(const QString& method) {
  if (method != QLatin1String("card") && method != QLatin1String("crypto") &&
      method != QLatin1String("paypal"))
    return;
  method_ = method;
  Q_EMIT changed();
}

QString ReferralPayoutSheetState::available() const {
  return app::tr(QStringLiteral("referral_payout_available"),
                 {{"amount", ReferralPageState::money(balance_)}});
}

QString ReferralPayoutSheetState::destinationHint() const {
  // The translation key is built from the method's name, so each method setMethod() accepts needs
  // its own text.
  const QString key = QStringLiteral("referral_payout_destination_") + method_;
  return app::tr(key);
}

double ReferralPayoutSheetState::parseAmount(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
  // NaN has to become 0, because it would pass the "less than minimum" test. "1,234.50" turns into
  // "1.234.50", does not parse and also gives 0.
  return ok && std::isfinite(value) ? value : 0;
}

async::Task<> ReferralPayoutSheetState::submitNow() {
  if (submitting_) co_return;
  const double amount = parseAmount(amount_);
  if (amount < minPayout_) {
    error_ = app::tr(QStringLiteral("referral_payout_too_small"),
                     {{"min", ReferralPageState::money(minPayout_)}});
    Q_EMIT changed();
    co_return;
  }
  const QString destination = destination_.trimmed();
  if (destination.isEmpty()) {
    error_ = app::tr(QStringLiteral("referral_payout_destination_required"));
    Q_EMIT changed();
    co_return;
  }
  auto life = life_;
  submitting_ = true;
  error_.reset();
  Q_EMIT changed();
  auto requesting = services::MyAPI::requestReferralPayout(amount, method_, destination);
  const auto result = co_await std::move(requesting);
  if (!*life) co_return;
  // submitting_ stays true after success, which blocks a second payout while the sheet closes.
  if (result.isSuccess()) {
    Q_EMIT submitted();
    co_return;
  }
  submitting_ = false;
  const QString message = result.message.value_or(QString());
  error_ = message.isEmpty() ? app::tr(QStringLiteral("unknown_error_2")) : message;
  Q_EMIT changed();
}

}  // namespace tolvan::app
