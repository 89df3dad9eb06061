/*
 * Sends the gift requests and turns their answers into typed records. A public method builds the
 * path and the body, call() sends them through MyAPI::giftRequest, and mapped() reads the returned
 * object with the reader it was given. Refusals and unreadable answers both end as a
 * DataOrFailure, whose code giftErrorText later turns into the words a page shows. The bodies are
 * ordered JSON, so the order of the assignments is the order on the wire.
 */
#include "app/features/gift/gift_api.h"

#include <array>

#include "app/localization/translations.h"

namespace tolvan::app {

using services::DataOrFailure;
using services::MyAPI;
using OJson = nlohmann::ordered_json;

namespace {

// idPath(7, "/pay") gives "/gifts/7/pay"; without a suffix the path names the gift itself.
QString idPath(std::int64_t id, const char* suffix = "") {
  return QStringLiteral("/gifts/") + QString::number(id) + QString::fromLatin1(suffix);
}

// The answer's object read into the record; a reader that fails gives "gift_bad_response".
template <typename T, typename Read>
DataOrFailure<T> mapped(const DataOrFailure<OJson>& answer, Read read) {
  // Message, code and details pass through unchanged, so pages can still tell refusals apart. The
  // message is dereferenced, so a failure has to carry one.
  if (!answer.isSuccess())
    return DataOrFailure<T>::expected(*answer.message, answer.code, answer.details);
  try {
    // A success without data is read as an empty object: the list then comes out empty, while a
    // reader that requires a field throws and ends in the handler below.
    return DataOrFailure<T>::success(read(answer.data ? *answer.data : OJson::object()));
  } catch (const std::exception& e) {
    // The exception's text is kept as the message, but giftErrorText replaces it with the generic
    // text because of this code.
    return DataOrFailure<T>::failure(QString::fromUtf8(e.what()), {},
                                     QStringLiteral("gift_bad_response"));
  }
}

// Everything is taken by value because this is a coroutine: paths, body and reader must live in
// its frame while the request is under way, long after the calling method has returned. A
// reference parameter here could dangle.
template <typename T, typename Read>
GiftApi::Answer<T> call(QString method, QString path, std::optional<OJson> body, bool auth,
                        Read read, services::ScopePtr scope = nullptr,
                        services::Guard isCurrent = {}) {
  auto sending = MyAPI::giftRequest(std::move(method), std::move(path), std::move(body), auth,
                                    std::move(scope), std::move(isCurrent));
  const DataOrFailure<OJson> answer = co_await std::move(sending);
  co_return mapped<T>(answer, read);
}

// What the backend answers for a code it does not know, for codes no request can carry.
template <typename T>
GiftApi::Answer<T> noSuchCode() {
  // Answers without sending anything, but with the same code the backend uses, so a page handles
  // both cases alike.
  const QString code = QStringLiteral("gift_not_found");
  co_return DataOrFailure<T>::failure(giftErrorText(code, std::nullopt), {}, code);
}

const auto readGift = [](const OJson& data) { return Gift::fromJson(data); };
const auto readCard = [](const OJson& data) { return GiftCard::fromJson(data); };
const auto readCreated = [](const OJson& data) { return GiftCreated::fromJson(data); };

// A missing list means no gifts, while a value of another type throws and becomes
// "gift_bad_response". Entries that are not objects are skipped, so [1, {...}] can give one gift,
// but an object Gift::fromJson rejects by throwing fails the whole list.
std::vector<Gift> readGifts(const OJson& data) {
  std::vector<Gift> gifts;
  const OJson* list = models::json::present(data, "gifts");
  if (list == nullptr) return gifts;
  if (!list->is_array()) throw models::JsonFormatError("gifts is not a list");
  for (const OJson& g : *list)
    if (g.is_object()) gifts.push_back(Gift::fromJson(g));
  return gifts;
}

// A whole number as a JSON number, any other text as it is.
OJson numberOrText(const QString& text) {
  // "42" is sent as 42 and "007" as 7, while "eu-1", an empty text or a number beyond 64 bits
  // stays a string.
  bool ok = false;
  const qlonglong n = text.toLongLong(&ok);
  if (ok) return n;
  return text.toStdString();
}

// `delivery` only with an address; `send_at` only with a time; `copy_to_me` only when true.
void putDelivery(OJson& body, const GiftForm& form) {
  // The address is the switch for the whole block: a time or a copy wish without one is dropped
  // silently.
  if (form.email.isEmpty()) return;
  OJson delivery{{"email", form.email.toStdString()}};
  if (form.sendAt) delivery["send_at"] = GiftApi::utcText(*form.sendAt).toStdString();
  if (form.copyToMe) delivery["copy_to_me"] = true;
  body["delivery"] = delivery;
}

// These members are written even when empty, unlike the delivery.
void putTexts(OJson& body, const GiftForm& form) {
  body["recipient_name"] = form.recipientName.toStdString();
  body["message"] = form.message.toStdString();
  body["sender_name"] = form.senderName.toStdString();
  body["lang"] = form.lang.toStdString();
  body["design"] = form.design.toStdString();
}

// Each entry needs a translation under "gift_err_" plus the full code, as in
// "gift_err_gift_expired". The size is written out and has to grow with the list.
// "gift_bad_response" is left out because giftErrorText treats it separately.
const std::array<const char*, 19> kKnownCodes{
    "gift_term_unsupported",  "gift_method_unsupported",      "gift_text_too_long",
    "gift_email_invalid",     "gift_send_at_invalid",         "gift_not_found",
    "gift_already_activated", "gift_expired",                 "gift_refunded",
    "gift_unpaid",            "gift_location_unavailable",    "gift_activation_pending",
    "gift_refund_not_yet",    "gift_refund_activated",        "gift_not_cancelable",
    "gift_not_payable",       "gift_subscription_unavailable", "gift_recurring_cancel_failed",
    "gift_not_recurring"};

}  // namespace

// The conversion to UTC has to come before formatting, since the Z is only appended as text: 20:00
// at UTC+2 becomes 18:00:00.000Z.
QString GiftApi::utcText(const QDateTime& time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

std::optional<QString> GiftApi::codeSegment(const QString& code) {
  // The tests below look at the encoded segment, the very text that goes into the path.
  const QString segment = MyAPI::pathSegment(code);
  // URLs decode an encoded dot, so a dot segment would move the request up a
  // level whatever its spelling; no gift has such a code.
  if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
    return std::nullopt;
  return segment;
}

OJson GiftApi::createBody(const GiftForm& form, const QString& paymentMethod) {
  OJson body = OJson::object();
  // A one-time gift is expressed by leaving the member out, not by sending another value.
  if (form.billing == GiftBilling::subscription) body["billing"] = "subscription";
  body["term_months"] = form.termMonths;
  body["payment_method"] = paymentMethod.toStdString();
  putTexts(body, form);
  putDelivery(body, form);
  return body;
}

OJson GiftApi::redeemBody(const QString& code, const QString& groupId,
                          const std::optional<QString>& cityId) {
  OJson body{{"code", code.toStdString()}, {"group_id", numberOrText(groupId)}};
  // An empty city is treated like none, so it never goes out as an empty string.
  if (cityId && !cityId->isEmpty()) body["city_id"] = numberOrText(*cityId);
  return body;
}

GiftApi::Answer<std::vector<Gift>> GiftApi::list() {
  return call<std::vector<Gift>>(QStringLiteral("GET"), QStringLiteral("/gifts"), std::nullopt,
                                 true, readGifts);
}

GiftApi::Answer<Gift> GiftApi::get(std::int64_t id) {
  return call<Gift>(QStringLiteral("GET"), idPath(id), std::nullopt, true, readGift);
}

GiftApi::Answer<GiftCatalog> GiftApi::catalog() {
  return call<GiftCatalog>(QStringLiteral("GET"), QStringLiteral("/gifts/catalog"), std::nullopt,
                           false, [](const OJson& data) { return GiftCatalog::fromJson(data); });
}

// Same record as redeemPreview, but public and under another path. Both refuse an unusable code
// before any request is made.
GiftApi::Answer<GiftCard> GiftApi::card(QString code) {
  const std::optional<QString> segment = codeSegment(code);
  if (!segment) return noSuchCode<GiftCard>();
  return call<GiftCard>(QStringLiteral("GET"), QStringLiteral("/gifts/card/") + *segment,
                        std::nullopt, false, readCard);
}

GiftApi::Answer<GiftCard> GiftApi::redeemPreview(QString code) {
  const std::optional<QString> segment = codeSegment(code);
  if (!segment) return noSuchCode<GiftCard>();
  return call<GiftCard>(QStringLiteral("GET"), QStringLiteral("/gifts/redeem/") + *segment,
                        std::nullopt, true, readCard);
}

// The code travels in the body here, so it needs no path encoding and codeSegment is not applied;
// judging it is left to the backend.
GiftApi::Answer<GiftRedeemed> GiftApi::redeem(QString code, QString groupId,
                                              std::optional<QString> cityId) {
  return call<GiftRedeemed>(QStringLiteral("POST"), QStringLiteral("/gifts/redeem"),
                            redeemBody(code, groupId, cityId), true,
                            [](const OJson& data) { return GiftRedeemed::fromJson(data); });
}

// Not a coroutine itself: the body is complete before the task is created, so the task holds no
// reference to the form. The store intents below work the same way.
GiftApi::Answer<GiftCreated> GiftApi::create(GiftForm form, QString paymentMethod) {
  return call<GiftCreated>(QStringLiteral("POST"), QStringLiteral("/gifts"),
                           createBody(form, paymentMethod), true, readCreated);
}

// Answers the same record as create, so a caller can continue the payment of an existing gift as
// it would a new one.
GiftApi::Answer<GiftCreated> GiftApi::resumeGateway(std::int64_t id) {
  return call<GiftCreated>(QStringLiteral("POST"), idPath(id, "/pay"), std::nullopt, true,
                           readCreated);
}

// The idempotency key comes from the caller and is neither made nor stored here, so a retry meant
// as the same purchase has to pass the same key. Scope and guard go on to giftRequest unchanged.
GiftApi::Answer<GiftAppleIntent> GiftApi::createAppleIntent(GiftForm form, QString idempotencyKey,
                                                            services::ScopePtr scope,
                                                            services::Guard isCurrent) {
  OJson body = OJson::object();
  if (form.billing == GiftBilling::subscription) body["billing"] = "subscription";
  body["term_months"] = form.termMonths;
  body["idempotency_key"] = idempotencyKey.toStdString();
  putTexts(body, form);
  putDelivery(body, form);
  return call<GiftAppleIntent>(
      QStringLiteral("POST"), QStringLiteral("/gifts/apple/intent"), std::move(body), true,
      [](const OJson& data) { return GiftAppleIntent::fromJson(data); }, std::move(scope),
      std::move(isCurrent));
}

// form.billing is not read here. Subscriptions use createGoogleSubscriptionIntent, which posts to
// the same path and is told apart by its "billing" member.
GiftApi::Answer<GiftGoogleIntent> GiftApi::createGoogleIntent(GiftForm form, QString storeRegion,
                                                              QString idempotencyKey,
                                                              services::ScopePtr scope,
                                                              services::Guard isCurrent) {
  OJson body = OJson::object();
  body["term_months"] = form.termMonths;
  body["store_region"] = storeRegion.toStdString();
  body["idempotency_key"] = idempotencyKey.toStdString();
  putTexts(body, form);
  putDelivery(body, form);
  return call<GiftGoogleIntent>(
      QStringLiteral("POST"), QStringLiteral("/gifts/googleplay/intent"), std::move(body), true,
      [](const OJson& data) { return GiftGoogleIntent::fromJson(data); }, std::move(scope),
      std::move(isCurrent));
}

GiftApi::Answer<GiftGoogleSubscriptionIntent> GiftApi::createGoogleSubscriptionIntent(
    GiftForm form, QString storeRegion, QString idempotencyKey, services::ScopePtr scope,
    services::Guard isCurrent) {
  OJson body = OJson::object();
  // Written whatever form.billing says: choosing this method is what makes the gift a
  // subscription.
  body["billing"] = "subscription";
  body["term_months"] = form.termMonths;
  // The region is optional here, while createGoogleIntent sends it even when empty.
  if (!storeRegion.isEmpty()) body["store_region"] = storeRegion.toStdString();
  body["idempotency_key"] = idempotencyKey.toStdString();
  putTexts(body, form);
  putDelivery(body, form);
  return call<GiftGoogleSubscriptionIntent>(
      QStringLiteral("POST"), QStringLiteral("/gifts/googleplay/intent"), std::move(body), true,
      [](const OJson& data) { return GiftGoogleSubscriptionIntent::fromJson(data); },
      std::move(scope), std::move(isCurrent));
}

GiftApi::Answer<Gift> GiftApi::scheduleDelivery(std::int64_t id, QString email,
                                                std::optional<QDateTime> sendAt, QString lang,
                                                bool copyToMe) {
  // All four members are sent each time. A missing time goes out as an explicit null, where
  // putDelivery would leave the member out.
  OJson body{{"email", email.toStdString()},
             {"send_at", sendAt ? OJson(utcText(*sendAt).toStdString()) : OJson(nullptr)},
             {"lang", lang.toStdString()},
             {"copy_to_me", copyToMe}};
  return call<Gift>(QStringLiteral("PUT"), idPath(id, "/delivery"), std::move(body), true,
                    readGift);
}

// The suffix matters: the same DELETE without "/delivery" is the request cancel() makes for the
// gift itself.
GiftApi::Answer<Gift> GiftApi::cancelDelivery(std::int64_t id) {
  return call<Gift>(QStringLiteral("DELETE"), idPath(id, "/delivery"), std::nullopt, true,
                    readGift);
}

GiftApi::Answer<Gift> GiftApi::requestRefund(std::int64_t id) {
  return call<Gift>(QStringLiteral("POST"), idPath(id, "/refund-request"), std::nullopt, true,
                    readGift);
}

GiftApi::Answer<Gift> GiftApi::cancelRecurring(std::int64_t id) {
  return call<Gift>(QStringLiteral("POST"), idPath(id, "/recurring/cancel"), std::nullopt, true,
                    readGift);
}

GiftApi::Answer<Gift> GiftApi::cancel(std::int64_t id) {
  return call<Gift>(QStringLiteral("DELETE"), idPath(id), std::nullopt, true, readGift);
}

// Skips call() and mapped(), as there is no record to read. The channel is expected in its wire
// form, such as "copy_link" from giftShareWire.
GiftApi::Answer<OJson> GiftApi::markShared(std::int64_t id, QString channel) {
  auto sending = MyAPI::giftRequest(QStringLiteral("POST"), idPath(id, "/shared"),
                                    OJson{{"channel", channel.toStdString()}});
  co_return co_await std::move(sending);
}

QString giftErrorText(const std::optional<QString>& code, const std::optional<QString>& fallback) {
  // Each known code has its own text under this prefix.
  const QString kErrorPrefix = QStringLiteral("gift_err_");
  // A known code wins over the backend's message, so "gift_expired" shows the translated text even
  // when a message came with it.
  if (code)
    for (const char* known : kKnownCodes)
      if (*code == QLatin1String(known)) return tr(kErrorPrefix + *code);
  // For an unreadable answer the fallback is an exception's text, not meant for the page, so it is
  // ignored. An unknown code with a message passes this test and shows that message as it came.
  if ((code && *code == QLatin1String("gift_bad_response")) || !fallback)
    return tr(QStringLiteral("gift_err_generic"));
  return *fallback;
}

}  // namespace tolvan::app
