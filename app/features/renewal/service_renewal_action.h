#pragma once

// The one way into the renewal page: opened at once from a page, or queued
// from a notification until the app has a navigator and a signed-in
// session. A queued intent is kept in the preferences across restarts, for
// the owner that queued it only; a newer one replaces it.

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/services/account_request_scope.h"
#include "app/services/page_values.h"
#include "app/utils/navigator_state.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

class SharedPreferences;

// The inputs of the renewal page, in both its forms.
struct RenewalPageArgs {
  QString serviceId;
  services::ScopePtr accountScope;
  std::function<bool()> isCurrent;
  bool asPage = true;
  bool initialSubscribe = false;
  QString title;
  QString body;
  QDateTime at;  // invalid: none
  std::optional<int> preferredTermMonths;
  bool useReferralBalance = false;

  // The page's initial properties.
  QVariantMap properties() const;
};

// A stored intent as read back.
struct QueuedRenewal {
  QString serviceId;
  QString owner;
  bool autorenew = false;
  std::optional<int> preferredTermMonths;
};

class ServiceRenewalAction {
 public:
  static constexpr const char* kRouteName = "Service Renewal Page";
  static constexpr const char* kPendingKey = "pending_service_renewal_owned_v1";
  static constexpr int kPollMs = 500;

  // Shows the page (pushed) or the sheet (modal over the navigator) and ends
  // when it closes. Tests replace them.
  using Presenter = std::function<async::Task<>(NavigatorState* context, RenewalPageArgs args)>;
  static Presenter& pageOpener();
  static Presenter& sheetOpener();

  // The full page, while the context, the scope's session and the test hold.
  static async::Task<> openPage(NavigatorState* context, QString serviceId,
                                services::ScopePtr accountScope = nullptr,
                                bool initialSubscribe = false,
                                std::function<bool()> isCurrent = nullptr);
  // From a notice: the page in subscribe mode for auto-renewal, else the sheet.
  static async::Task<> open(NavigatorState* context, QString serviceId, bool autorenew,
                            QString title = {}, QString body = {}, QDateTime at = {},
                            services::ScopePtr accountScope = nullptr,
                            std::function<bool()> isCurrent = nullptr,
                            std::optional<int> preferredTermMonths = std::nullopt);
  // Queues an intent: stored, then opened by the 500 ms poll.
  static async::Task<> enqueue(QString serviceId, bool autorenew,
                               std::optional<int> preferredTermMonths = std::nullopt,
                               services::ScopePtr accountScope = nullptr);
  // Queues the stored intent again when it belongs to the signed-in owner.
  static async::Task<> restore();

  // The record as stored (keys in order, texts only).
  static QString encode(const QueuedRenewal& intent);
  // The record when it has 2 to 4 text entries with "id" and a non-empty
  // "owner" equal to `owner`.
  static std::optional<QueuedRenewal> decode(const QString& text, const QString& owner);

  // The navigator the poll opens on; tests replace it.
  static std::function<NavigatorState*()>& navigator();
  // The wait between two looks of the poll; tests replace it.
  static std::function<async::Task<>(int ms)>& pause();
  static bool polling() { return pollToken_ != nullptr; }
  static void resetForTest();

 private:
  using Change = std::function<async::Task<bool>(SharedPreferences*)>;
  static async::Task<bool> mutatePending(std::function<bool()> live, Change change);
  static async::Task<> poll(std::shared_ptr<int> token, std::shared_ptr<int> generation,
                            services::ScopePtr scope, QueuedRenewal intent);
  static async::Task<> openQueued(std::shared_ptr<int> generation, services::ScopePtr scope,
                                  QueuedRenewal intent);
  static void stopPoll();

  static inline std::shared_ptr<int> pendingGeneration_;
  static inline services::ScopePtr pendingScope_;
  static inline std::shared_ptr<int> pollToken_;
  static inline std::optional<QString> openingId_;
  static inline std::shared_ptr<int> openingGeneration_;
  static inline std::shared_ptr<async::Completer<void>> pendingMutation_;
};

}  // namespace tolvan::app
