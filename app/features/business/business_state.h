#pragma once

// The signed-in account's company data: organizations, pending invitations,
// work VPN grants and administrator replies, one shared state for every
// company screen and the home list. It loads at start, every 300 s while the
// app is in front and the account has a company, on resume when old, and
// after each account change; a server without the company API hides it.

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/share_load.h"
#include "app/services/notice_origin.h"
#include "app/services/store_clock.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class BusinessState {
 public:
  using Json = nlohmann::json;
  using Items = std::vector<Json>;
  static constexpr int kRefreshSeconds = 300;
  static constexpr int kIdleResumeSeconds = 21600;

  static BusinessState& instance();

  // Platform facts: the app's lifecycle state (none: no window binding, as
  // good as in front) and the clock of the tick and of `lastLoadedAt`.
  std::function<std::optional<std::string>()> lifecycle;
  std::shared_ptr<services::StoreClock> clock;

  // Raised after every change; the inbox counts follow it.
  ValueNotifier<int> changes{0};
  ValueNotifier<int> pendingInvitations{0};
  ValueNotifier<int> unreadReplies{0};

  const Items& organizations() const { return organizations_; }
  const Items& invitations() const { return invitations_; }
  const Items& vpnGrants() const { return vpnGrants_; }
  const Items& notifications() const { return notifications_; }
  bool loaded() const { return loaded_; }
  bool unsupported() const { return unsupported_; }
  bool available() const { return available_; }
  bool loading() const { return loading_; }
  const std::optional<QString>& error() const { return error_; }
  const services::NoticeOrigin* errorOrigin() const { return errorOrigin_.get(); }
  int loadGeneration() const { return loadGeneration_; }
  int errorGeneration() const { return errorGeneration_; }
  bool started() const { return started_; }
  std::optional<QDateTime> lastLoadedAt() const { return lastLoadedAt_; }

  void start();
  void stop();
  bool ticking() const { return timer_.has_value(); }
  // The running load, shared by every caller, or a new one.
  SharedTask<std::monostate> refreshShared();
  async::Task<> refresh();
  // After a change on the server: waits for a running load, then loads afresh.
  async::Task<> refreshAfterChange();
  void resumed();
  // Corporate services of the home list: an id no grant covers and not seen
  // before starts one background refresh.
  void corporateServicesSeen(const std::vector<std::string>& serviceIds);

  std::optional<std::string> organizationForService(const std::string& serviceId) const;
  std::optional<QString> companyForService(const std::string& serviceId) const;
  std::optional<models::SpeedLimitValue> speedLimitForService(const std::string& serviceId) const;
  static std::optional<models::SpeedLimitValue> speedLimitOfGrant(const Json& grant);

  bool hasCompany() const { return !organizations_.empty() || !vpnGrants_.empty(); }
  bool entryVisible() const;
  async::Task<> markReplyRead(QString notificationId);
  // Joins ("accept", with the user's consent) or declines the invitation `id`;
  // the lists are not reloaded.
  static async::Task<> answerInvitation(Json id, std::string action);

  static bool resumeReads(bool hasCompany, std::optional<QDateTime> lastLoadedAt, QDateTime now);
  // The items of a list reply; throws a format error when `items` is not a list.
  static Items itemsOf(const Json& reply);

  void resetForTesting();

 private:
  BusinessState();
  async::Task<std::monostate> load();
  void backgroundRefresh();
  void queueRefresh();
  void tick();
  void armTick();
  void accountChanged();
  void networkBack();
  void notify();
  bool inFront() const;
  const Json* coveringGrant(const std::string& serviceId) const;

  Items organizations_, invitations_, vpnGrants_, notifications_;
  bool loaded_ = false, unsupported_ = false, available_ = false, loading_ = false;
  int unsupportedReportedRevision_ = -1;
  std::optional<QString> error_;
  std::unique_ptr<services::NoticeOrigin> errorOrigin_;
  int loadGeneration_ = 0, errorGeneration_ = 0;
  SharedTask<std::monostate> inFlight_;
  std::optional<int> timer_;
  bool started_ = false;
  std::optional<QDateTime> lastLoadedAt_;
  std::set<std::string> seenCorporateServices_;
};

}  // namespace tolvan::app
