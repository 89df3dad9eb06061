/*
 * Creates the navigator for a host item, lets code outside the pages wait for it, and wraps
 * pushing and popping routes. attach() sets the pointer that currentState() returns and that
 * navigatorWhenReady() polls.
 */
#include "app/utils/my_navigator.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QInputMethod>
#include <QQuickWindow>

#include <qcoro/qcorotimer.h>

#include "app/utils/tv_device.h"

namespace tolvan::app {

void NavigatorKey::attach(QQuickItem* host, const QUrl& homeUrl,
                          const QVariantMap& homeProperties) {
  if (host == nullptr) return;
  // The previous navigator goes before its successor is made, so two never exist side by side. On
  // the first call the pointer is null and the delete does nothing.
  delete state_.data();
  auto* state = new NavigatorState(host);
  // Observers are in place before the first route is pushed, and state_ is set before attached()
  // fires, so its handlers can already use currentState().
  for (auto* observer : observers_) state->addObserver(observer);
  state_ = state;
  // The first route lives as long as the navigator: nobody awaits it.
  async::detach(state->push(QStringLiteral("/"), PageSpec{homeUrl, homeProperties}));
  Q_EMIT attached();
}

async::Task<QPointer<NavigatorState>> navigatorWhenReady(const NavigatorKey& key,
                                                         std::chrono::milliseconds limit,
                                                         std::chrono::milliseconds every) {
  const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + limit.count();
  // The key may be destroyed during a sleep, so after this line only the guarded pointer is used,
  // not the reference.
  QPointer<const NavigatorKey> guard(&key);
  while (true) {
    if (!guard) co_return nullptr;
    if (NavigatorState* state = guard->currentState()) co_return QPointer<NavigatorState>(state);
    // The deadline is tested after the lookup, so even a limit of zero looks once. The defaults
    // allow about 200 looks in 10 seconds.
    if (QDateTime::currentMSecsSinceEpoch() >= deadline) co_return nullptr;
    co_await QCoro::sleepFor(every);
  }
}

async::Task<QVariant> MyNavigator::pushToRight(NavigatorState* context, QString routeName,
                                               PageSpec page) {
  dismissKeyboard(context);
  co_return co_await context->push(std::move(routeName), std::move(page), RouteKind::page);
}

async::Task<QVariant> MyNavigator::pushToOpacity(NavigatorState* context, QString routeName,
                                                 PageSpec page) {
  co_return co_await context->push(std::move(routeName), std::move(page), RouteKind::translucent);
}

void MyNavigator::pop(NavigatorState* context, const QVariant& result) {
  // A null context is ignored, so the result of a wait that ran out can be passed here.
  if (context != nullptr && context->canPop()) context->pop(result);
}

void MyNavigator::dismissKeyboard(NavigatorState* context) {
  // On a TV the remote's focus must keep its place.
  if (services::TvDevice::isTv() || context == nullptr || context->host() == nullptr) return;
  if (QQuickWindow* window = context->host()->window()) {
    if (QQuickItem* focused = window->activeFocusItem()) focused->setFocus(false);
  }
  // Runs even when the host is in no window or nothing has focus.
  if (QInputMethod* input = QGuiApplication::inputMethod()) input->hide();
}

}  // namespace tolvan::app
