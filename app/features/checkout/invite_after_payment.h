#pragma once

// After a payment, an invitation to bring a friend through the referral
// programme: due for an account and plan tier at most once a run, first for
// each tier, then every 30 days, and never after three ignored closings. The
// showing is counted before the sheet opens.

#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/models/referral.h"
#include "app/services/data_or_failure.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class InviteTrigger { appStore, applePay, balance, gateway };
QString inviteTriggerText(InviteTrigger trigger);  // the "trigger" property
QString inviteTriggerName(InviteTrigger trigger);  // "InviteTrigger.gateway"

struct InviteFrequency {
  int shows = 0;
  std::optional<qint64> lastShown;  // ms since the epoch
  std::set<std::string> tiers;
  int ignored = 0;

  std::string encode() const;
  static InviteFrequency decode(const std::optional<std::string>& text);
  bool due(qint64 nowMs, const std::string& tier) const;
  InviteFrequency shown(qint64 nowMs, const std::string& tier) const;
  InviteFrequency closed(bool acted) const;
  bool operator==(const InviteFrequency&) const = default;
};

struct InviteOffer {
  QString accountKey;
  models::ReferralSummary summary;
  InviteTrigger trigger = InviteTrigger::gateway;
  int showIndex = 1;
  std::string tier = "personal";
  bool promo() const;
  nlohmann::ordered_json baseProps() const;
};

struct InviteSheetSession {
  bool acted = false;
};

enum class InviteSheetExit { closeButton, details, notNow };

class InviteAfterPayment {
 public:
  struct Collaborators {
    std::function<async::Task<std::optional<std::string>>(std::string key)> read;
    std::function<async::Task<bool>(std::string key, std::string value)> write;
    std::function<qint64()> nowMs;
    std::function<bool()> tvMode;
    std::function<bool()> signedIn;
    std::function<std::optional<QString>()> accountKey;
    std::function<async::Task<services::DataOrFailure<models::ReferralSummary>>()> askServer;
    std::function<void(const std::string& name, nlohmann::ordered_json props)> send;
    std::function<async::Task<>(NavigatorState* navigator)> openReferralPage;
    // The invite sheet (modal, over the root navigator): its exit, none when
    // dismissed by tapping outside.
    std::function<async::Task<std::optional<InviteSheetExit>>(
        NavigatorState* navigator, const InviteOffer& offer,
        std::shared_ptr<InviteSheetSession> session)>
        showSheet;
    // Waits for `ms` on the event loop.
    std::function<async::Task<>(int ms)> wait;
  };
  static constexpr int kDelayMs = 450;
  static constexpr qint64 kRepeatMs = 2'592'000'000LL;

  static InviteAfterPayment& instance();
  explicit InviteAfterPayment(Collaborators collaborators);
  static Collaborators defaults();

  async::Task<> afterPayment(InviteTrigger trigger, NavigatorState* navigator);
  async::Task<std::optional<InviteOffer>> prepare(InviteTrigger trigger,
                                                  std::string tier = "personal");
  async::Task<> present(NavigatorState* navigator, async::Task<std::optional<InviteOffer>> pending);
  async::Task<std::optional<InviteFrequency>> dueState(QString accountKey, std::string tier);
  static std::string storageKey(const QString& accountKey);
  static std::string runKey(const QString& accountKey, const std::string& tier);
  Collaborators& collaborators() { return c_; }
  void forgetRun() { runKeys_.clear(); }

 private:
  async::Task<> update(QString accountKey, std::function<InviteFrequency(InviteFrequency)> change);
  Collaborators c_;
  std::set<std::string> runKeys_;
};

}  // namespace tolvan::app
