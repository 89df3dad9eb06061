/*
 * Carries a request to open a service from its arrival until the home screen has selected it.
 * enqueue makes it the pending request, stores it for a signed-in owner and starts a repeating
 * timer whose ticks run attempt. A successful attempt removes the stored text, pops the navigator
 * to its first route and stops the timer; restore feeds stored text back into enqueue. A newer
 * request or an account change can arrive during a wait, so whether the request still holds is
 * checked again before going on.
 */
#include "app/features/notifications/vpn_open_action.h"

#include <nlohmann/json.hpp>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
#include "app/utils/navigator_state.h"
#include "app/utils/serial_queue.h"

namespace tolvan::app {

using services::MyAPI;

namespace {

SerialQueue& mutations() {
  static SerialQueue queue;
  return queue;
}

// Clears the in-flight mark on every way out of an attempt.
struct InFlight {
  std::shared_ptr<int>& slot;
  std::shared_ptr<int> token;
  // `slot` refers to the shared mark itself, so a mark that another attempt has taken meanwhile is
  // left alone.
  ~InFlight() {
    if (slot == token) slot.reset();
  }
};

NavigatorState* currentNavigator() {
  if (VpnOpenAction::navigator) return VpnOpenAction::navigator();
  return qelNavigatorKey().currentState();
}

}  // namespace

// Tokens are compared by address, not by the number they hold. A check that answers none leaves
// the request alive; only an explicit false ends it.
bool VpnOpenAction::Request::holds() const {
  if (!scope->isCurrent() || token != pendingToken_) return false;
  if (!isCurrent) return true;
  return isCurrent() != std::optional<bool>(false);
}

QString VpnOpenAction::storedText(const QString& id, const QString& owner) {
  // The ordered type keeps id before owner, so equal values give equal text, which the removal in
  // attempt relies on when it compares strings.
  const nlohmann::ordered_json stored{{"id", id.toStdString()}, {"owner", owner.toStdString()}};
  return QString::fromStdString(stored.dump());
}

std::optional<QString> VpnOpenAction::ownedVpnOpenTarget(const QString& serviceId,
                                                         const std::vector<QString>& ownIds) {
  // With ids a1, b2 a request for a1 counts 1 and passes; with a1, a1 it counts 2 and is refused
  // as ambiguous.
  const auto n = std::count(ownIds.begin(), ownIds.end(), serviceId);
  if (n != 1) return std::nullopt;
  return serviceId;
}

async::Task<bool> VpnOpenAction::mutate(std::function<bool()> holds,
                                        std::function<async::Task<bool>()> change) {
  auto turn = co_await mutations().enter();
  if (!holds()) co_return false;
  // Awaited only so that any wait for loading falls before the second check; `change` gets the
  // preferences itself.
  co_await SharedPreferences::getInstance();
  if (!holds()) co_return false;
  const bool changed = co_await change();
  // False can also mean that the change was made but the request was replaced while it ran.
  co_return changed&& holds();
}

async::Task<> VpnOpenAction::enqueue(QString serviceId, services::ScopePtr givenScope,
                                     std::function<std::optional<bool>()> isCurrent) {
  const services::ScopePtr scope = givenScope ? givenScope : MyAPI::captureAccountRequestScope();
  if (!vpnOpenServiceId(QStringLiteral("vpn:") + serviceId) || !scope->isCurrent()) co_return;
  if (isCurrent && isCurrent() == std::optional<bool>(false)) co_return;
  auto request = std::make_shared<Request>();
  request->token = std::make_shared<int>(0);
  request->id = serviceId;
  request->owner = scope->owner;
  request->scope = scope;
  request->isCurrent = isCurrent;
  // Set before the first wait, so older requests stop holding at once, even while this one is
  // still being stored.
  pendingToken_ = request->token;
  pendingScope_ = scope;
  pendingIsCurrent_ = isCurrent;
  const std::function<bool()> holds = [request] { return request->holds(); };
  if (!request->owner.isEmpty()) {
    const QString text = storedText(request->id, request->owner);
    const std::function<async::Task<bool>()> write = [text]() -> async::Task<bool> {
      SharedPreferences* prefs = co_await SharedPreferences::getInstance();
      const bool written = co_await prefs->setString(kPrefKey, text);
      co_return written;
    };
    const bool stored = co_await mutate(holds, write);
    if (!stored) co_return;
  }
  if (!request->holds()) co_return;
  if (timer_) {
    timer_->stop();
    timer_->deleteLater();
  }
  request->attempts = 0;
  auto* timer = new QTimer();
  timer_ = timer;
  QObject::connect(timer, &QTimer::timeout, timer, [request] { async::detach(attempt(request)); });
  timer->start(pollEvery);
}

async::Task<> VpnOpenAction::attempt(std::shared_ptr<Request> request) {
  const auto stop = [] {
    if (!timer_) return;
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
  };
  // At 500 ms a tick, ticks 1 to 60 pass and tick 61, about 30.5 s after the start, ends the poll.
  if (!request->holds() || request->attempts >= kMaxAttempts) {
    // A replaced request's poll was already stopped by its successor.
    if (request->token == pendingToken_) stop();
    co_return;
  }
  ++request->attempts;
  NavigatorState* navigator = currentNavigator();
  // These ticks are already counted, so waiting for a home page or for a running attempt, even an
  // older request's, uses up the limit.
  if (inFlight_ || !navigator || (!selectOwnedVpn_ && !selectVpn_)) co_return;
  inFlight_ = request->token;
  const InFlight mark{inFlight_, request->token};
  const int installed = installs_;
  const auto same = [installed] { return installs_ == installed; };
  const std::function<bool()> holds = [request] { return request->holds(); };
  bool selected = false;
  if (selectOwnedVpn_) {
    // Copied because install or clear may replace the static handler while this call is suspended.
    const SelectOwnedVpn handler = selectOwnedVpn_;
    selected = co_await handler(request->id, request->scope, holds);
    if (!request->holds() || !same()) co_return;
  } else {
    const services::Guard guard = holds;
    // The plain handler gets no scope, so ownership is established here first, with guest services
    // left out.
    const auto services = co_await MyAPI::getActiveServices(request->scope, true, guard);
    if (!request->holds() || !same() || !services.data) co_return;
    std::vector<QString> own;
    for (const auto& s : *services.data)
      if (!s.isGuest()) own.push_back(QString::fromStdString(s.id));
    if (!ownedVpnOpenTarget(request->id, own)) co_return;
    const SelectVpn handler = selectVpn_;
    selected = co_await handler(request->id);
    if (!request->holds() || !same()) co_return;
  }
  if (!selected || !request->holds() || currentNavigator() != navigator) co_return;
  if (!request->owner.isEmpty()) {
    const QString mine = storedText(request->id, request->owner);
    const std::function<async::Task<bool>()> removal = [mine]() -> async::Task<bool> {
      SharedPreferences* prefs = co_await SharedPreferences::getInstance();
      // Compared within the queue's turn, so text stored by a newer request is never removed by an
      // older one.
      if (prefs->getString(kPrefKey) != mine) co_return false;
      const bool removed = co_await prefs->remove(kPrefKey);
      co_return removed;
    };
    const bool removed = co_await mutate(holds, removal);
    if (!removed || !request->holds()) co_return;
  }
  // Reached only once the stored text is gone; after a failed removal the poll goes on and the
  // next tick selects again.
  navigator->popToFirst();
  stop();
}

async::Task<> VpnOpenAction::restore() {
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const std::shared_ptr<int> token = pendingToken_;
  const services::ScopePtr pending = pendingScope_;
  const auto check = pendingIsCurrent_;
  if (scope->owner.isEmpty() || !scope->isCurrent()) co_return;
  if (token && pending && pending->isCurrent()) co_return;  // a newer request is live
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  // A different token means a request was enqueued during loading, and it takes precedence over
  // the stored one.
  if (!scope->isCurrent() || pendingToken_ != token) co_return;
  const std::optional<QString> text = prefs->getString(kPrefKey);
  if (!text) co_return;
  // Malformed text yields a discarded value instead of an exception, and the object test below
  // turns it away.
  const nlohmann::json stored = nlohmann::json::parse(text->toStdString(), nullptr, false);
  if (!stored.is_object() || stored.size() != 2 || !stored.contains("owner") ||
      !stored.contains("id") || !stored["owner"].is_string() || !stored["id"].is_string() ||
      QString::fromStdString(stored["owner"].get<std::string>()) != scope->owner)
    co_return;
  const QString id = QString::fromStdString(stored["id"].get<std::string>());
  const services::ScopePtr using_ = pending && pending->isCurrent() ? pending : scope;
  co_await enqueue(id, using_, check);
}

void VpnOpenAction::resetForTesting() {
  pendingToken_.reset();
  pendingScope_.reset();
  pendingIsCurrent_ = nullptr;
  inFlight_.reset();
  navigator = nullptr;
  if (timer_) {
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
  }
}

}  // namespace tolvan::app
