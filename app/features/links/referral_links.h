#pragma once

// The deferred referral match, asked once per installation after the launch
// link has been handled.

#include <QString>
#include <optional>
#include <variant>

#include "app/services/shared_preferences.h"
#include "app/utils/value_notifier.h"

#include "app/utils/shared_task.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The offer of the invitation the app was installed from: a plan
// ("personal", "shared", "free" or "choice") with a code or a discount.
struct PendingInvite {
  QString plan;
  QString code;
  int percent = 0;
  bool operator==(const PendingInvite&) const = default;
};

class ReferralLinks {
 public:
  // Set once the deferred match found an invitation; the home page offers it.
  static ValueNotifier<std::optional<PendingInvite>>& inviteOffer() {
    static ValueNotifier<std::optional<PendingInvite>> offer{std::nullopt};
    return offer;
  }
  static async::Task<> matchDeferredOnce(SharedTask<std::monostate> initialLinkHandled) {
    co_await initialLinkHandled.get();
    matchAsked_ = true;
  }
  static bool matchAsked() { return matchAsked_; }
  // The home banner of the invitation, closed by the user: stored, and the
  // offer forgotten so the banner shows nothing.
  static constexpr const char* kBannerDismissedKey = "invite_banner_dismissed";
  static async::Task<> dismissInviteBanner() {
    inviteOffer().setValue(std::nullopt);
    try {
      SharedPreferences* prefs = co_await SharedPreferences::getInstance();
      co_await prefs->setBool(kBannerDismissedKey, true);
    } catch (...) {
    }
  }
  static async::Task<bool> inviteBannerDismissed() {
    try {
      SharedPreferences* prefs = co_await SharedPreferences::getInstance();
      co_return prefs->getBool(kBannerDismissedKey).value_or(false);
    } catch (...) {
    }
    co_return false;
  }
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
