#pragma once

// Referral codes that links bring: kept in the preferences until a signed-in
// account takes them (attached once through the referral API), the invite
// plan and promo that came with them for the invitation banner, and the
// deferred match that asks once per installation whether the server saw a
// referral link opened before the app was installed.

#include <QString>
#include <chrono>
#include <optional>
#include <variant>

#include "app/models/referral.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The invitation a link or a deferred match left for the banner: a plan word
// ("personal", "shared", "choice" or "free"), the promo code (empty for none)
// and its percent (0 for none).
struct PendingInvite {
  QString plan;
  QString code;
  int percent = 0;
  bool operator==(const PendingInvite&) const = default;
};

// The invite plan word of a link's value, or none.
struct InvitePlan {
  static std::optional<QString> fromLink(const QString& value);
};

class ReferralLinks {
 public:
  static constexpr const char* kPendingCodeKey = "referral_pending_code";
  static constexpr const char* kPendingSourceKey = "referral_pending_source";
  static constexpr const char* kPendingPlanKey = "referral_pending_plan";
  static constexpr const char* kPendingPercentKey = "referral_pending_promo_percent";
  static constexpr const char* kAttachedOnceKey = "referral_attached_once";
  static constexpr const char* kInstallIdKey = "referral_install_id_v1";
  static constexpr const char* kDeferredCheckedKey = "referral_deferred_checked_v1";
  static constexpr const char* kDeferredAttemptsKey = "referral_deferred_attempts_v1";
  static constexpr const char* kBannerDismissedKey = "referral_invite_banner_dismissed";
  static constexpr int kDeferredAttempts = 3;

  // The pending code, or none.
  static ValueNotifier<std::optional<QString>>& codeNotifier();
  // Grows whenever the pending plan, its percent or the banner's dismissal may have changed.
  static ValueNotifier<int>& planRevision();
  // The banner's invitation: the pending invite unless the banner was dismissed.
  static ValueNotifier<std::optional<PendingInvite>>& inviteOffer();
  static inline bool deferredEnabled = true;
  // How long the deferred match waits for the launch link to be handled first.
  static inline std::chrono::milliseconds launchLinkLimit{10'000};

  static std::optional<QString> codeFromText(const std::optional<QString>& text);
  static std::optional<QString> planFromText(const QString& text);
  static std::optional<QString> promoFromText(const QString& text);
  static std::optional<int> percentFromCode(const QString& promoCode);

  // A link that holds a code: its promo saved, its plan (or none) pending, the code pending.
  static async::Task<bool> consider(QString text, QString source);
  static async::Task<> setPendingCode(QString code, QString source);
  static async::Task<> setPendingPlan(std::optional<QString> plan,
                                      std::optional<int> promoPercent = std::nullopt);
  static async::Task<std::optional<QString>> pendingCode();
  static async::Task<QString> pendingSource();
  static async::Task<std::optional<QString>> pendingPlan();
  static async::Task<std::optional<PendingInvite>> pendingInvite();
  // Attaches the pending code to the signed-in account once; true only when it was attached
  // now. A failed call keeps the code for a later load.
  static async::Task<bool> attachIfPending();
  static async::Task<> markAttached();
  static async::Task<bool> attachedOnce();
  static async::Task<std::optional<models::ReferralDeferredStatus>> matchDeferredOnce(
      SharedTask<std::monostate> initialLinkHandled);
  static async::Task<bool> inviteBannerDismissed();
  static async::Task<> dismissInviteBanner();
  static async::Task<> clearPendingCode();
  static async::Task<> clearPendingPlan();
  // Forgets that a code was attached, so the next account attaches its own.
  static async::Task<> reset();

  // How often the start-up and the home page asked; their tests read these.
  static bool matchAsked() { return matchAsked_; }
  static int attachAsked() { return attachAsked_; }

 private:
  static std::optional<QString> valid(const QString& candidate);
  static async::Task<std::optional<QString>> installId(bool create);
  static async::Task<> planChanged();
  static async::Task<std::optional<models::ReferralDeferredStatus>> matchDeferredNow();
  static inline bool matchAsked_ = false;
  static inline int attachAsked_ = 0;
};

}  // namespace tolvan::app
