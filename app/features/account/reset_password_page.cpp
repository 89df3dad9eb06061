/*
 * Checks the typed address, runs one reset request at a time as a coroutine, and publishes
 * progress through busy, error and sent, which share the changed signal. Input errors end the call
 * before a request is made. The life flag is shared with the coroutine and outlives the object, so
 * a late answer can tell whether the page still exists.
 */
#include "app/features/account/reset_password_page.h"

#include <QDebug>

#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/translate.h"

namespace tolvan::app {

using services::MyAPI;

ResetPasswordState::ResetPasswordState(QObject* parent) : QObject(parent) {}

void ResetPasswordState::resetPassword(const QString& email) {
  async::detach(resetPassword_(email));
}

async::Task<> ResetPasswordState::resetPassword_(QString email) {
  if (busy_) {
    qDebug().noquote() << QStringLiteral(
        "⚠️ [RESET PASSWORD] Reset already in progress, ignoring duplicate call");
    co_return;
  }
  email = email.trimmed();
  if (email.isEmpty()) {
    error_ = services::tr(QStringLiteral("email_is_required"));
    Q_EMIT changed();
    co_return;
  }
  if (!email.contains(QLatin1Char('@')) || !email.contains(QLatin1Char('.'))) {
    error_ = services::tr(QStringLiteral("invalid_email_format"));
    Q_EMIT changed();
    co_return;
  }
  auto life = life_;
  error_.clear();
  busy_ = true;
  Q_EMIT changed();
  auto resultTask = MyAPI::requestPasswordReset(email);
  const auto result = co_await std::move(resultTask);
  services::AppActionEvents::send("password_reset_submitted",
                                  nlohmann::ordered_json{{"ok", result.isSuccess()}});
  // The page may be destroyed during the wait. The event above touches no member, so it is sent
  // either way.
  if (!*life) co_return;
  busy_ = false;
  if (result.isSuccess())
    sent_ = true;
  else
    error_ = result.message.value_or(services::tr(QStringLiteral("unexpected_error")));
  Q_EMIT changed();
}

}  // namespace tolvan::app
