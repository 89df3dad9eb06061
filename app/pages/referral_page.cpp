/*
 * Loads the account's referral summary and puts its link or code on the clipboard. Both copy
 * methods go through copy(), which ignores empty text, so nothing is copied before a summary has
 * arrived.
 */
#include "app/pages/referral_page.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/localization/translations.h"
#include "app/services/my_api.h"

namespace tolvan::app {

QString ReferralPageState::link() const {
  return summary_ ? QString::fromStdString(summary_->link) : QString();
}

QString ReferralPageState::code() const {
  return summary_ ? QString::fromStdString(summary_->code) : QString();
}

async::Task<> ReferralPageState::reload() {
  auto life = life_;
  // The spinner is only for a page with nothing to show; a later reload keeps the old summary
  // visible.
  loading_ = !summary_;
  error_.clear();
  Q_EMIT changed();
  services::DataOrFailure<models::ReferralSummary> result =
      co_await services::MyAPI::getReferralSummary();
  // The page may be gone after the await, so the flag is read from the coroutine's own copy before
  // any member is touched.
  if (!*life) co_return;
  loading_ = false;
  if (result.isSuccess() && result.data) {
    summary_ = std::move(*result.data);
  } else {
    const QString message = result.message.value_or(QString());
    error_ = message.isEmpty() ? app::tr(QStringLiteral("unknown_error_2")) : message;
  }
  Q_EMIT changed();
}

void ReferralPageState::copy(const QString& what, const QString& text) {
  if (text.isEmpty()) return;
  QGuiApplication::clipboard()->setText(text);
  copied_ = what;
  Q_EMIT changed();
}

void ReferralPageState::copyLink() {
  copy(QStringLiteral("link"), link());
}

void ReferralPageState::copyCode() {
  copy(QStringLiteral("code"), code());
}

}  // namespace tolvan::app
