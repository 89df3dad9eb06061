#pragma once

// The gift records as the backend answers them: a bought gift with its
// e-mail delivery and recurring payment, the public card behind a code, the
// catalogue, and the answers of creating and redeeming. Readers are lenient:
// an absent or malformed member takes its default. Only a `terms` or
// `methods` member that is present but not a list fails the catalogue
// (JsonFormatError), which the gift API reports as "gift_bad_response".

#include <QString>
#include <map>
#include <optional>
#include <vector>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::app {

using models::DateTime;
using models::Json;

// The four reading rules every gift record shares.
namespace gift_json {
QString valueText(const Json& value);                        // null: ""
QString text(const Json& object, const char* key);             // null: ""
std::int64_t whole(const Json& object, const char* key);       // 3.0 and "3.5" give 0
double real(const Json& object, const char* key);              // unparsable: 0
std::optional<DateTime> dateTime(const Json& object, const char* key);  // local time
bool flag(const Json& object, const char* key);                // only JSON true
QString design(const Json& object);                            // one of four, else "jelly"
}  // namespace gift_json

enum class GiftBilling { once, subscription };

struct GiftDelivery {
  QString email;
  bool copyToMe = false;
  std::optional<DateTime> sendAt;
  std::optional<DateTime> sentAt;
  QString status;  // "scheduled", "sent", "failed"
  static std::optional<GiftDelivery> fromJson(const Json& value);
};

struct GiftRecurring {
  QString provider;  // "apple", "googleplay", else the gateway
  QString status;    // "active", "pending", "canceled", "ended"
  std::int64_t periodsPaid = 0;
  bool cancelable = false;
  QString manageUrl;
  bool storeManaged() const;
  static std::optional<GiftRecurring> fromJson(const Json& value);
};

struct Gift {
  std::int64_t id = 0;
  QString billing = QStringLiteral("once");
  std::optional<GiftRecurring> recurring;
  QString status;
  std::int64_t termMonths = 0;
  QString paymentMethod;
  QString recipientName;
  QString message;
  QString senderName;
  QString lang = QStringLiteral("en");
  QString design = QStringLiteral("jelly");
  QString code;
  QString link;
  std::optional<DateTime> createdAt;
  std::optional<DateTime> paidAt;
  std::optional<DateTime> expiresAt;
  std::optional<GiftDelivery> delivery;
  std::optional<DateTime> activatedAt;
  QString recipientMasked;
  bool refundable = false;
  std::map<QString, QString> shareText;  // by language code, trimmed, none blank

  bool isPending() const { return status == QLatin1String("pending_payment"); }
  bool isShareable() const { return status == QLatin1String("paid") && !code.isEmpty(); }
  bool isStoreGift() const;
  static Gift fromJson(const Json& map);
};

struct GiftCard {
  std::int64_t termMonths = 0;
  QString state = QStringLiteral("available");
  QString recipientName;
  QString message;
  QString senderName;
  QString lang = QStringLiteral("en");
  QString design = QStringLiteral("jelly");
  std::optional<DateTime> expiresAt;
  std::optional<bool> canActivate;  // none until a preview says
  std::optional<QString> reason;
  bool ownGift = false;

  bool available() const { return state == QLatin1String("available"); }
  static GiftCard fromJson(const Json& map);
};

struct GiftTerm {
  std::int64_t termMonths = 0;
  double price = 0;  // the whole term, in the currency's main unit
  QString currency = QStringLiteral("USD");
  double perMonth = 0;
  static GiftTerm fromJson(const Json& map);
};

// Months → store product id.
using GiftStoreProducts = std::map<std::int64_t, QString>;

struct GiftSubscriptionOffer {
  bool enabled = false;
  std::vector<QString> methods;
  GiftStoreProducts nativeApple;
  GiftStoreProducts nativeGoogle;
  static GiftSubscriptionOffer fromJson(const Json& value);
};

struct GiftCatalog {
  std::vector<GiftTerm> terms;
  GiftSubscriptionOffer subscription;
  bool enabled = false;
  std::int64_t maxName = 40;
  std::int64_t maxMessage = 300;
  std::int64_t codeValidMonths = 12;
  std::int64_t refundAfterDays = 15;
  std::vector<QString> methods;
  GiftStoreProducts nativeApple;
  GiftStoreProducts nativeGoogle;
  static GiftCatalog fromJson(const Json& map);
};

struct GiftCreated {
  std::int64_t giftId = 0;
  QString paymentUrl;
  static GiftCreated fromJson(const Json& map);
};

struct GiftRedeemed {
  std::int64_t termMonths = 0;
  std::optional<DateTime> paidUntil;
  static GiftRedeemed fromJson(const Json& map);
};

class GiftCode {
 public:
  // Upper case without blanks, dashes, "_" and "."; none unless 16 of A–Z and 0–9.
  static std::optional<QString> normalize(const std::optional<QString>& text);
  // In fours joined by "-"; a text that does not normalise is grouped upper-cased as it is.
  static QString format(const QString& text);
};

// The one-time and subscription store products of a term; "" for another term.
QString giftStoreProductId(std::int64_t months);
QString giftSubscriptionStoreProductId(std::int64_t months);
bool isGiftStoreProduct(const QString& productId);
bool isGiftSubscriptionStoreProduct(const QString& productId);
// A gift of the list has a recurring payment of `provider` that is "active" or "pending".
bool giftStoreSubscriptionTaken(const std::vector<Gift>& gifts, const QString& provider);

}  // namespace tolvan::app
