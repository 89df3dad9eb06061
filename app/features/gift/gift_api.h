#pragma once

// The backend's gift operations, one call each, answering a record or a
// failure and never throwing. Authorised calls are bound to the account
// (MyAPI::giftRequest drops an answer that arrives for another one); the
// catalogue and the card of a code are public. Codes travel as one encoded
// path segment, so no code moves a request to another path.

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

#include "app/features/gift/gift_records.h"
#include "app/features/gift/gift_store_intents.h"
#include "app/services/data_or_failure.h"
#include "app/services/my_api.h"
#include "platform/async/task.h"

namespace tolvan::app {

// What the buyer filled in: the same members go to a gateway gift and to every store intent.
struct GiftForm {
  GiftBilling billing = GiftBilling::once;
  int termMonths = 0;
  QString recipientName;
  QString message;
  QString senderName;
  QString lang = QStringLiteral("en");
  QString design = QStringLiteral("jelly");
  // The delivery goes only with an address; the time, none for at once.
  QString email;
  std::optional<QDateTime> sendAt;
  bool copyToMe = false;
};

class GiftApi {
 public:
  template <typename T>
  using Answer = async::Task<services::DataOrFailure<T>>;

  static Answer<std::vector<Gift>> list();
  static Answer<Gift> get(std::int64_t id);
  static Answer<GiftCatalog> catalog();
  static Answer<GiftCard> card(QString code);
  static Answer<GiftCard> redeemPreview(QString code);
  static Answer<GiftRedeemed> redeem(QString code, QString groupId,
                                     std::optional<QString> cityId = std::nullopt);
  static Answer<GiftCreated> create(GiftForm form, QString paymentMethod);
  static Answer<GiftCreated> resumeGateway(std::int64_t id);
  static Answer<GiftAppleIntent> createAppleIntent(GiftForm form, QString idempotencyKey,
                                                   services::ScopePtr scope,
                                                   services::Guard isCurrent);
  static Answer<GiftGoogleIntent> createGoogleIntent(GiftForm form, QString storeRegion,
                                                     QString idempotencyKey,
                                                     services::ScopePtr scope,
                                                     services::Guard isCurrent);
  static Answer<GiftGoogleSubscriptionIntent> createGoogleSubscriptionIntent(
      GiftForm form, QString storeRegion, QString idempotencyKey, services::ScopePtr scope,
      services::Guard isCurrent);
  static Answer<Gift> scheduleDelivery(std::int64_t id, QString email,
                                       std::optional<QDateTime> sendAt, QString lang,
                                       bool copyToMe);
  static Answer<Gift> cancelDelivery(std::int64_t id);
  static Answer<Gift> requestRefund(std::int64_t id);
  static Answer<Gift> cancelRecurring(std::int64_t id);
  static Answer<Gift> cancel(std::int64_t id);
  // The answer's object as it came.
  static Answer<nlohmann::ordered_json> markShared(std::int64_t id, QString channel);

  // The bodies as they are sent, in their order.
  static nlohmann::ordered_json createBody(const GiftForm& form, const QString& paymentMethod);
  static nlohmann::ordered_json redeemBody(const QString& code, const QString& groupId,
                                           const std::optional<QString>& cityId);
  // "2025-01-31T18:00:00.000Z"
  static QString utcText(const QDateTime& time);
  // One path segment that no code can turn into another path; none for a
  // code that is empty or a dot segment.
  static std::optional<QString> codeSegment(const QString& code);
};

// The text a gift page shows for a failure: a known gift code's own text, the
// generic text for an unreadable answer or none given, else the backend's message.
QString giftErrorText(const std::optional<QString>& code, const std::optional<QString>& fallback);

}  // namespace tolvan::app
