#pragma once

// What the suspended-services notice, strip and section show: the notice's
// title and body, the price text of a row, and whether a load error belongs
// to the account on screen.

#include <QQuickItem>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/suspended_service.h"
#include "app/services/account_request_scope.h"
#include "platform/async/task.h"

namespace tolvan::app {

// "9.5" + "USD" → "9.50 USD", "12" → "12", "abc" → "abc"; blank → "".
std::string tidyServicePrice(const std::string& price, const std::string& currency);

// The notice over the visible suspended services (at least one).
struct SuspendedNoticeText {
  models::SuspendedService first;  // the earliest restore deadline; Renew acts on it
  std::string titleKey;            // named argument "count"
  int count = 0;
  std::string bodyKey;  // named arguments "place" and "date"
  bool showAll = false;
};
SuspendedNoticeText suspendedNoticeText(std::vector<models::SuspendedService> services);

// The strip's load-error card: a failed load of the account on screen, with
// services known or no active service listed.
bool suspendedLoadErrorShown(bool failed, bool hasSuspended, bool hasActiveServices,
                             std::optional<int> loadRevision, const QString& loadOwner,
                             int currentRevision, const QString& currentOwner);

// The confirmed deletion of a stopped service from a view: only the latest
// flow started from one view may delete, and only while the view, the
// session and the caller's test hold.
struct StoppedVpnDeletion {
  // Shows a short notice: the text, its reason and severity ("info", "error").
  using Notify =
      std::function<void(const QString& text, const QString& reason, const QString& severity)>;
  // The danger confirmation; empty: the kit's dialog over the view.
  static inline std::function<async::Task<std::optional<bool>>(QQuickItem* context,
                                                               std::string serviceId)>
      confirm;
};
async::Task<> confirmDeleteStoppedVpn(QQuickItem* context, std::string serviceId,
                                      std::function<async::Task<>()> onDeleted,
                                      services::ScopePtr scope, std::function<bool()> isCurrent,
                                      StoppedVpnDeletion::Notify notify = {});

}  // namespace tolvan::app
