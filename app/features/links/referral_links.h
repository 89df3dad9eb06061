#pragma once

// The deferred referral match, asked once per installation after the launch
// link has been handled.

#include <QString>
#include <optional>
#include <variant>

#include "app/utils/value_notifier.h"

#include "app/utils/shared_task.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The offer of the invitation the app was installed from: a plan
// ("personal", "shared", "free" or "choice") with a code or a discount.
struct InviteOffer {
  QString plan;
  QString code;
  int percent = 0;
  bool operator==(const InviteOffer&) const = default;
};

class ReferralLinks {
 public:
  // Set once the deferred match found an invitation; the home page offers it.
  static ValueNotifier<std::optional<InviteOffer>>& inviteOffer() {
    static ValueNotifier<std::optional<InviteOffer>> offer{std::nullopt};
    return offer;
  }
  static async::Task<> matchDeferredOnce(SharedTask<std::monostate> initialLinkHandled) {
    co_await initialLinkHandled.get();
    matchAsked_ = true;
  }
  static bool matchAsked() { return matchAsked_; }
  // Attaches a pending referral code once while signed in; no code is kept
  // on this platform yet.
  static async::Task<> attachIfPending() {
    ++attachAsked_;
    co_return;
  }
  static int attachAsked() { return attachAsked_; }
  // A referral link (the app scheme with the host "ref" and the code, 4 to
  // 32 of A–Z, a–z and 0–9, as its one path segment) keeps its code as
  // pending for the next sign-in; `kind` is "universal_link" or "link".
  static async::Task<bool> consider(QString text, QString kind);
  static constexpr const char* kPendingCodeKey = "referral_pending_code";
  static ValueNotifier<std::optional<QString>>& pendingCode() {
    static ValueNotifier<std::optional<QString>> code{std::nullopt};
    return code;
  }
  static constexpr const char* kAttachedOnceKey = "referral_attached_once";
  // Forgets that a code was attached, so the next account attaches its own.
  static async::Task<> reset();

 private:
  static inline bool matchAsked_ = false;
  static inline int attachAsked_ = 0;
};

}  // namespace tolvan::app
