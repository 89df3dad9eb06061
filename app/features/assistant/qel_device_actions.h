#pragma once

// The assistant's view of the VPN and its protocol switch. Every outside
// step (reading the status, loading the services, the home page's switch)
// comes in as a function, and every wait runs on a clock that tests move by
// hand.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/json_read.h"
#include "app/services/vpn_protocol/vpn_protocol.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

struct QelClock {
  std::function<std::chrono::milliseconds()> now;  // monotonic
  std::function<async::Task<void>(std::chrono::milliseconds)> sleep;
  // The steady clock and the event loop's timers.
  static QelClock system();
};

namespace detail {
template <typename T>
async::Task<void> failAfter(std::shared_ptr<async::Completer<T>> done,
                            std::chrono::milliseconds limit, QelClock clock) {
  auto sleeping = clock.sleep(limit);
  co_await std::move(sleeping);
  done->fail(std::make_exception_ptr(async::TimeoutError(limit)));
}
}  // namespace detail

// The task's result, or async::TimeoutError once `limit` passes first on `clock`.
template <typename T>
async::Task<T> qelWithin(async::Task<T> task, std::chrono::milliseconds limit, QelClock clock) {
  auto done = async::Completer<T>::create();
  async::detach(async::detail::forwardTo(std::move(task), done));
  async::detach(detail::failAfter(done, limit, std::move(clock)));
  co_return co_await *done;
}

enum class QelProtocolFailure { unknownProtocol, noService, unavailable, failed };
// "QelProtocolFailure." followed by the value name.
std::string toString(QelProtocolFailure failure);
// The key the panel shows for it.
std::string qelProtocolFailureKey(QelProtocolFailure failure);

using QelCheck = std::function<bool()>;
using QelReadStatus = std::function<async::Task<vpn::ConnectionStatus>()>;

// "connected", "connecting" or "disconnected"; none for any other state, a
// read slower than 3 s or an error.
async::Task<std::optional<std::string>> readQelVpnStatus(QelReadStatus readStatus,
                                                         QelClock clock = QelClock::system());

// Whether the VPN reaches `expected` within `timeout` and `maxChecks` reads,
// 250 ms apart, while `isCurrent` holds.
async::Task<bool> confirmQelDeviceState(vpn::ConnectionStatus expected, QelCheck isCurrent,
                                        QelReadStatus readStatus, int maxChecks = 60,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                        QelClock clock = QelClock::system());

struct QelSetProtocolSteps {
  std::function<std::optional<std::string>()> selectedServiceId;
  std::function<bool(const models::ActiveService&, vpn::VPNProtocolType)> canUse;
  QelCheck originCurrent;
  std::function<async::Task<std::optional<std::vector<models::ActiveService>>>()> loadServices;
  models::Json parameters;
  std::function<async::Task<vpn::ConnectionStatus>(QelCheck)> readStatus;
  // The home page's switch; none without a home page.
  std::function<async::Task<bool>(models::ActiveService, vpn::VPNProtocolType, QelCheck,
                                  std::function<void(QelCheck)>,
                                  std::function<void(std::function<void()>)>)>
      switchProtocol;
};

// Performs an "app_set_protocol" action: none on success. The whole run has
// 240 s, the connection 30 s of it once switched.
async::Task<std::optional<QelProtocolFailure>> runQelSetProtocol(
    QelSetProtocolSteps steps, QelClock clock = QelClock::system());

}  // namespace tolvan::app
