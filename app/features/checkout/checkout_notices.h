#pragma once

// The buttons of reminder, inbox and offer notices that reopen an unpaid
// order, resume a left checkout or start a purchase.

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/features/notifications/notice_sheet.h"
#include "app/features/notifications/notice_target.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The trial home's test cart for a notice; the trial home registers it.
class NopayTestCartLink {
 public:
  using Open = std::function<async::Task<bool>(std::function<async::Task<>()> fallback, bool shared,
                                               QString source)>;
  static Open& registered() {
    static Open open;
    return open;
  }
  // False when no trial home is registered or it failed.
  static async::Task<bool> open(std::function<async::Task<>()> fallback, bool shared,
                                QString source);
};

QString noticeActionLabel(NoticeTargetKind kind);

struct NoticeFacts {
  QString category;
  std::optional<QString> payload;  // none: "checkout"
  QString source;
  QString serviceId;
  QString invoiceId;
  QString key;
  bool local = false;
};

// The notice with at most one button: the unpaid order it names, else the
// saved checkout, else the purchase its target asks for.
async::Task<> showNotificationWithCheckout(NavigatorState* context, QDateTime at, QString title,
                                           QString body, NoticeFacts facts);
// The form the reminder tap uses.
async::Task<> showNotificationWithCheckout(NavigatorState* context, QDateTime at, QString title,
                                           QString body, QString category, QString payload,
                                           QString source, bool local);

std::vector<NoticeSheetAction> noticeOfferActions(const NoticeOffer& offer, QString source);
async::Task<> showNoticeOffer(NavigatorState* context, QDateTime at, QString body,
                              NoticeOffer offer, QString source, QString title);
async::Task<> openNoticeOfferButton(NavigatorState* context, NoticeOfferButton button,
                                    NoticeOffer offer, QString source);

}  // namespace tolvan::app
