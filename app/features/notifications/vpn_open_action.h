#pragma once

// A request to select one of the user's services on the home screen ("vpn:"
// payloads), tried every 500 ms up to 60 times until the home screen has
// selected it. The request of a signed-in owner is kept under
// "pending_vpn_open_owned_v1" so that the next start resumes it; a newer
// request makes every older one inert at once. The home page installs its
// two selection handlers while it lives and clears them only while they are
// still its own.

#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/services/account_request_scope.h"
#include "platform/async/task.h"

namespace tolvan::app {

class NavigatorState;

class VpnOpenAction {
 public:
  using SelectVpn = std::function<async::Task<bool>(QString serviceId)>;
  using SelectOwnedVpn = std::function<async::Task<bool>(
      QString serviceId, services::ScopePtr scope, std::function<bool()> isCurrent)>;
  static constexpr const char* kPrefKey = "pending_vpn_open_owned_v1";
  static constexpr int kMaxAttempts = 60;
  static inline std::chrono::milliseconds pollEvery{500};  // tests shorten it

  // Accepts the request, stores it for a signed-in owner and starts its poll;
  // refuses an id that is no open-VPN target, a stale scope or a failing check.
  static async::Task<> enqueue(QString serviceId, services::ScopePtr scope = nullptr,
                               std::function<std::optional<bool>()> isCurrent = nullptr);
  // At start-up: the stored request of the current owner, queued again.
  static async::Task<> restore();
  // The id when exactly one of the account's own services has it.
  static std::optional<QString> ownedVpnOpenTarget(const QString& serviceId,
                                                   const std::vector<QString>& ownIds);

  static void install(const void* owner, SelectVpn selectVpn, SelectOwnedVpn selectOwnedVpn) {
    ++installs_;
    owner_ = owner;
    selectVpn_ = std::move(selectVpn);
    selectOwnedVpn_ = std::move(selectOwnedVpn);
  }
  static void clear(const void* owner) {
    if (owner_ != owner) return;
    ++installs_;
    owner_ = nullptr;
    selectVpn_ = nullptr;
    selectOwnedVpn_ = nullptr;
  }
  static const SelectVpn& selectVpn() { return selectVpn_; }
  static const SelectOwnedVpn& selectOwnedVpn() { return selectOwnedVpn_; }
  // The navigator the home screen lives in (the app's root one by default).
  static inline std::function<NavigatorState*()> navigator;
  static bool polling() { return timer_ != nullptr; }
  static void resetForTesting();

 private:
  struct Request {
    std::shared_ptr<int> token;
    QString id;
    QString owner;
    services::ScopePtr scope;
    std::function<std::optional<bool>()> isCurrent;
    int attempts = 0;
    bool holds() const;
  };
  static async::Task<> attempt(std::shared_ptr<Request> request);
  static async::Task<bool> mutate(std::function<bool()> holds,
                                  std::function<async::Task<bool>()> change);
  static QString storedText(const QString& id, const QString& owner);

  static inline const void* owner_ = nullptr;
  static inline int installs_ = 0;  // the handlers' identity across waits
  static inline SelectVpn selectVpn_;
  static inline SelectOwnedVpn selectOwnedVpn_;
  static inline std::shared_ptr<int> pendingToken_;
  static inline services::ScopePtr pendingScope_;
  static inline std::function<std::optional<bool>()> pendingIsCurrent_;
  static inline QTimer* timer_ = nullptr;
  static inline std::shared_ptr<int> inFlight_;
};

}  // namespace tolvan::app
