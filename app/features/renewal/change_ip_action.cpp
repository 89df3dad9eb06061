/*
 * Follows a request to change a service's IP address until its page can open. enqueue stores the
 * id and starts a poll; tick_ waits for a built navigator, a signed-in user and no other request
 * being opened, then hands over to open_, which looks the service up and runs the page. timer_
 * holds the one pending poll and opening_ the id being handled, and tick_ moves a request from the
 * first to the second.
 */
#include "app/features/renewal/change_ip_action.h"

#include <QDebug>
#include <QTimer>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"

namespace tolvan::app {

namespace {

// Ended from inside its own tick, so the timer goes once that tick is over.
class QtPollTimer : public ChangeIpAction::Timer {
 public:
  QtPollTimer(std::chrono::milliseconds period, std::function<void()> tick) : timer_(new QTimer) {
    timer_->setInterval(period);
    QObject::connect(timer_, &QTimer::timeout, std::move(tick));
    timer_->start();
  }
  ~QtPollTimer() override {
    timer_->stop();
    timer_->deleteLater();
  }

 private:
  QTimer* timer_;
};

// An empty id removes the stored request. A storage error is logged and swallowed, so the request
// is still followed in this run.
async::Task<> storePending(std::optional<QString> id) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    if (id)
      co_await prefs->setString(ChangeIpAction::kPendingKey, *id);
    else
      co_await prefs->remove(ChangeIpAction::kPendingKey);
  } catch (const std::exception& e) {
    qDebug().noquote() << "[ChangeIp] the pending request was not stored:" << e.what();
  }
}

bool navigatorBuilt() {
  return ChangeIpAction::navigatorReady ? ChangeIpAction::navigatorReady()
                                        : qelNavigatorKey().currentState() != nullptr;
}

}  // namespace

async::Task<> ChangeIpAction::enqueue(QString serviceId) {
  const auto id = changeIpServiceId(QStringLiteral("change_ip:") + serviceId);
  if (!id) co_return;
  if (opening_ == *id) co_return;
  co_await storePending(*id);
  // Dropping the old timer ends the poll of an earlier request, so the newest id replaces it.
  timer_.reset();
  const QString polled = *id;
  const auto tick = [polled] { tick_(polled); };
  timer_ =
      startTimer ? startTimer(kPollEvery, tick) : std::make_unique<QtPollTimer>(kPollEvery, tick);
}

async::Task<> ChangeIpAction::restore() {
  std::optional<QString> pending;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    pending = prefs->getString(kPendingKey);
  } catch (const std::exception&) {
  }
  if (pending) co_await enqueue(*pending);
}

void ChangeIpAction::tick_(QString serviceId) {
  // Returning with the timer still running means another try at the next period, 500 ms later.
  if (!navigatorBuilt() || !services::MyAPI::auth() || opening_) return;
  timer_.reset();
  // Set before open_ starts, so a tick for a newer request waits until this one is done.
  opening_ = serviceId;
  async::detach(open_(std::move(serviceId)));
}

async::Task<> ChangeIpAction::open_(QString serviceId) {
  co_await storePending(std::nullopt);
  try {
    const auto fetched = co_await services::MyAPI::getActiveServices();
    if (!navigatorBuilt()) {
      opening_.reset();
      co_return;
    }
    if (!fetched.isSuccess()) {
      // The request exists to outlive an app that is not ready: keep it for
      // the next start instead of dropping it.
      co_await storePending(serviceId);
      opening_.reset();
      co_return;
    }
    const std::vector<models::ActiveService> list =
        fetched.data.value_or(std::vector<models::ActiveService>{});
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& s) {
      return QString::fromStdString(s.id) == serviceId;
    });
    // A successful answer without data counts as an empty list and ends here too. The request has
    // already left the preferences, so it is not tried again.
    if (found == list.end()) {
      if (showMessage) showMessage(QStringLiteral("change_ip_vpn_gone"));
      opening_.reset();
      co_return;
    }
    if (pageOpener) co_await pageOpener(*found);
  } catch (...) {
    // Left set, opening_ would make tick_ return early for the rest of the run.
    opening_.reset();
    throw;
  }
  opening_.reset();
}

void ChangeIpAction::resetForTesting() {
  timer_.reset();
  opening_.reset();
  pageOpener = nullptr;
  showMessage = nullptr;
  startTimer = nullptr;
  navigatorReady = nullptr;
}

// 3725 s gives 1 h, 125 / 60 = 2 min and 5 s, so "1:02:05"; 59 s gives "00:59".
QString formatChangeIpCountdown(long long seconds) {
  if (seconds < 0) seconds = 0;
  const long long hours = seconds / 3600;
  const long long minutes = (seconds % 3600) / 60;
  const long long rest = seconds % 60;
  const QString mmss = QStringLiteral("%1:%2")
                           .arg(minutes, 2, 10, QLatin1Char('0'))
                           .arg(rest, 2, 10, QLatin1Char('0'));
  return hours > 0 ? QString::number(hours) + QLatin1Char(':') + mmss : mmss;
}

}  // namespace tolvan::app
