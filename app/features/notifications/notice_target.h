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

}  // namespace tolvan::app
