/*
 * Fetches the account's pending approval texts and hands the first code not offered before to
 * DeviceLinks as the pending one; a signed-out, throttled, failed or empty check yields nullopt.
 */
#include "app/features/account/login_approval_pending.h"

#include <QDebug>

#include "app/features/links/device_links.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"

namespace tolvan::app {

async::Task<std::optional<QString>> LoginApprovalPending::check() {
  if (!services::MyAPI::auth() || busy_) co_return std::nullopt;
  const QDateTime t = now();
  // The lower bound lets a check through after the clock was set back: 29,999 ms after the last
  // one is refused, while 30,000 ms or -5,000 ms runs.
  if (lastCheck_ && lastCheck_->msecsTo(t) < 30'000 && lastCheck_->msecsTo(t) >= 0)
    co_return std::nullopt;
  busy_ = true;
  lastCheck_ = t;
  struct Idle {
    ~Idle() { busy_ = false; }
  } idle;
  try {
    const auto codes = co_await services::MyAPI::loginApprovalPending();
    if (!codes.isSuccess() || !codes.data) co_return std::nullopt;
    for (const QString& text : *codes.data) {
      const auto code = DeviceLinks::codeFromText(text);
      if (!code) continue;
      // A code offered once is not offered again, but it does not hide the
      // requests that came after it.
      if (offered_.count(*code)) continue;
      // Marked before the await, so a code whose hand-over throws is not offered again in this
      // run.
      offered_.insert(*code);
      services::AppActionEvents::send("login_approval_pending_opened",
                                      nlohmann::ordered_json::object());
      co_await DeviceLinks::instance().setPendingCode(*code);
      co_return code;
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("LoginApprovalPending: ") + QString::fromUtf8(e.what());
  }
  co_return std::nullopt;
}

}  // namespace tolvan::app
