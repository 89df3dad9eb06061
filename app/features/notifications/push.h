#pragma once

// Push messages and what opening one does. This platform has no push
// service: the registrar never gets a token and no remote message arrives,
// but the handlers are complete so that a message from any source follows
// the same rules. Local toasts carry whole pushes as "push_target_v1:"
// payloads, which openLocalTarget replays through open.

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::app {

class NavigatorState;

// (Passed to coroutines by reference and copied at once: g++ 12 can destroy
// an aggregate passed by value to a coroutine twice.)
struct PushMessage {
  QVariantMap data;
  std::optional<QString> title;  // the notification part
  std::optional<QString> body;
  std::optional<QDateTime> sentTime;
};

class PushOpen {
 public:
  // Prepares the registrar's token source: there is none on this platform.
  static async::Task<> start() {
    started_ = true;
    co_return;
  }
  static bool started() { return started_; }
  // "push_opened" {kind, source}.
  static void reportOpened(const QVariantMap& data, const QString& source);
  // A valid push target is reported (source "local") and opened; anything
  // else does nothing.
  static async::Task<> openLocalTarget(QString payload);
  // Routes an opened push: login approval, open VPN, change IP, renewal,
  // then (with a navigator) support, announcement and the notice sheets.
  static async::Task<> open(const PushMessage& message);

  // The navigator notices open over (the app's root one by default).
  static inline std::function<NavigatorState*()> rootNavigator;
  // Pushes the support page (source appSupport, connection, no prepared text).
  static async::Task<> openSupportPage(NavigatorState* navigator);
  // Replaceable: how a support notice opens the support page.
  static inline std::function<async::Task<>(NavigatorState*)> supportPageOpener =
      &PushOpen::openSupportPage;
  // Every report, oldest first (tests).
  static std::vector<std::pair<QVariantMap, QString>>& reports() {
    static std::vector<std::pair<QVariantMap, QString>> sent;
    return sent;
  }

 private:
  static inline bool started_ = false;
};

// 1,000,000 + (n mod 1,000,000,000): n the push's "notification_id", else
// the service id, else 0.
int pushNotificationId(const QVariantMap& data, const QString& serviceId = {});
// Each shows a local notification built from the push; true when one was shown.
async::Task<bool> showRenewalPush(const PushMessage& message);
async::Task<bool> showChangeIpPush(const PushMessage& message);
async::Task<bool> showOpenTargetPush(const PushMessage& message);
// A push that arrives in the background: renewal, else change IP, else open target.
async::Task<> renewalBackgroundMessage(const PushMessage& message);

// The push token's registration with the backend. This platform has no token
// source: a registration only starts watching the account, whose every change
// forgets what the registrar knew, and no request is ever sent.
class PushRegistrar {
 public:
  // Without an access token, nothing; else the registration below.
  static async::Task<> registerIfSignedIn();
  static async::Task<> registerToken();
  // Forgets the registered token; nothing is sent on this platform.
  static async::Task<> unregister() {
    lastToken_.reset();
    co_return;
  }
  static async::Task<std::optional<QString>> currentToken() { co_return std::nullopt; }
  // "en", "ru" or "zh" as the app speaks; any other language is "en".
  static QString currentLang();
  // The categories the server pushes itself: none, since none is ever learned here.
  static std::set<QString> serverOwnedCategories() { return {}; }
  // Whether a registration started watching the account.
  static bool watching() { return watchListener_ != 0; }
  static void resetForTesting();

 private:
  static void accountChanged();
  static inline std::optional<QString> lastToken_;
  static inline int watchListener_ = 0;
};

class BlockedPushFallback {
 public:
  static BlockedPushFallback& instance() {
    static BlockedPushFallback fallback;
    return fallback;
  }
};

}  // namespace tolvan::app
