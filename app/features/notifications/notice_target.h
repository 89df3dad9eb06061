#pragma once

// What a notice's button leads to, and the offers a notice may carry.

#include <QString>
#include <optional>
#include <vector>

#include "app/features/checkout/purchase_entry.h"

namespace tolvan::app {

enum class NoticeTargetKind { plans, order, free, trial };
const char* noticeTargetKindName(NoticeTargetKind kind);

struct NoticeTarget {
  NoticeTargetKind kind = NoticeTargetKind::order;
  std::optional<PurchaseEntry> entry;  // none for `order`
};

NoticeTarget noticeTargetFor(const QString& category, const QString& invoiceId, const QString& key,
                             bool local, const QString& payload, const QString& serviceId,
                             const QString& title);

enum class NoticeOfferGoal { testTrial, testShared, trial, shared, free, plans, renewal };
const char* noticeOfferGoalName(NoticeOfferGoal goal);

struct NoticeOfferButton {
  NoticeOfferGoal goal = NoticeOfferGoal::plans;
  QString labelKey;
  PurchaseEntry entry;
};

struct NoticeOffer {
  QString templateKey;  // lower case
  std::vector<NoticeOfferButton> buttons;
};

// The buttons of a server or push notice by its key (trimmed, any case);
// the renewal button renews `serviceId` when it is a valid service id.
std::optional<NoticeOffer> noticeOfferFor(const std::optional<QString>& key,
                                          const std::optional<QString>& serviceId = std::nullopt);
// The buttons of an announcement by the prefix of its slug.
std::optional<NoticeOffer> noticeOfferForAnnouncement(const QString& slug);

}  // namespace tolvan::app
