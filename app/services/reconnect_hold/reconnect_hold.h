#pragma once

// The reconnect hold. While the connection manager replaces a running tunnel
// the service blocks all traffic but the VPN nodes (app.tolvanvpn/reconnect_hold),
// and the app's own requests wait at a gate unless the task sending them owns
// the hold. An app gate is the request gate without a firewall hold.
//
// Ownership rides on a task-local hold tag that every task inherits from the
// task that started it: a positive tag is a hold token, a negative one an app
// gate token, 0 the connection check's own work. Everything runs on the UI
// event loop; overlapping holds form a series that ends 150 s after its first
// arm at the latest.

#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/http/http_types.h"
#include "platform/async/task.h"
#include "platform/async/zone.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/encodable_value.h"
#include "platform/channels/service_calls.h"

namespace tolvan::services {

// The arguments a hold is armed with. This service acts on `nodes` and
// `allowDns`; the others are sent all the same.
struct HoldPlan {
  HoldPlan() {}  // not an aggregate: coroutines take it by value
  bool allowDns = false;
  std::string engine;  // empty: none
  bool excludeSelf = false;
  std::vector<std::string> excludedApps;
  std::vector<std::string> nodes;
};

struct ResolvedNodes {
  std::vector<std::string> addresses;
  bool needsDns = false;
};

class ReconnectHold {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr const char* kChannel = channels::hold_calls::kChannel;
  static constexpr Ms kArmWindow{75'000};
  static constexpr Ms kSeriesCeiling{150'000};
  static constexpr Ms kAppGateWindow{150'000};
  static constexpr Ms kServiceCallLimit{8'000};
  static constexpr Ms kLookupLimit{3'000};

  // Wall-clock time and one-shot timers; tests drive both by hand.
  struct Clock {
    std::function<Ms()> now;
    std::function<void(Ms delay, std::function<void()> fn)> after;
    static Clock system();
  };
  static Clock& clock();
  // The service's messenger; none: every service call fails as a channel error.
  static inline channels::BinaryMessenger* messenger = nullptr;
  // The system resolver (any family); tests replace it.
  static inline std::function<async::Task<std::vector<std::string>>(QString host)> lookup;

  static const async::TaskLocal<int> holdTag;

  // --- The hold.
  // The token of the new hold when the service armed it; none restores the previous hold.
  static async::Task<std::optional<int>> arm(HoldPlan plan);
  static async::Task<bool> rearm(int token, HoldPlan plan);
  static async::Task<> release(int token);
  static async::Task<> releaseAll();
  static void orphan(int token);
  static int openAppGate();
  static void closeAppGate(int token);

  // Runs the action in a task tagged with `token`; with none, as it is.
  template <typename Fn>
  static auto bypass(Fn&& action, std::optional<int> token) {
    if (!token) return std::forward<Fn>(action)();
    return holdTag.runWith(*token, std::forward<Fn>(action));
  }
  // Runs the action as the connection check's work, unless the task carries a tag already.
  template <typename Fn>
  static auto bypassCheck(Fn&& action) {
    if (holdTag.get()) return std::forward<Fn>(action)();
    return holdTag.runWith(0, std::forward<Fn>(action));
  }

  static void setCheckWindow(bool open);
  // "user:secret@127.0.0.1:port" of the check's bypass proxy; none clears it.
  static void setCheckProxy(std::optional<QString> address);
  static bool inOwnerZone();
  static async::Task<> whenReleased();
  static bool anyGateLive();

  static std::optional<int> currentToken();
  static bool orphaned();
  static std::optional<Ms> deadline();
  static std::optional<Ms> seriesStart();
  static int gateGeneration();

  // --- Node lists for the hold plan.
  static std::vector<std::string> nodeAddresses(
      const std::vector<std::optional<std::string>>& candidates);
  static async::Task<ResolvedNodes> resolveNodes(std::vector<std::string> hosts);
  static std::vector<std::string> endpointHosts(const std::string& configuration);

  // --- The request gate.
  static bool mustWait(const QUrl& uri);
  static async::Task<> gate(QUrl uri);
  static bool isDeferrable(const QUrl& uri);
  static bool isLoopbackHost(const QString& host);
  static std::optional<QString> proxyFor(const QUrl& uri);
  static bool wasHeld(const http::Extras& extras);
  static bool holdingAppTraffic();

  // Waits for the next change of state, or for the latest deadline.
  static async::Task<> nextChange();

  static void resetForTesting();
};

}  // namespace tolvan::services
