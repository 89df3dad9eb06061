/*
 * Turns backend JSON into gift records and holds the rules for gift codes and store product ids.
 * Every fromJson goes through the gift_json readers, which look a member up, reduce it to text or
 * a number and substitute a default, so the record code carries almost no error handling.
 * listMember is the one reader that throws, and GiftCatalog::fromJson lets that exception pass to
 * its caller. Store products named by the backend are kept only when they match the two built-in
 * id tables, which the lookup functions at the end also use. Nothing here changes shared state.
 */
#include "app/features/gift/gift_records.h"

#include <QStringList>
#include <array>

namespace tolvan::app {

namespace gift_json {

namespace {

// Returns the shared null value for an absent key, so readers treat absent and null alike without
// testing a pointer. Otherwise the reference points into the object, which must outlive it.
const Json& valueOf(const Json& object, const char* key) {
  static const Json none;
  const Json* v = models::json::field(object, key);
  return v ? *v : none;
}

// Integers are taken directly; everything else goes through its text form, so a quoted "12" also
// reads as 12. Text that is not a whole number gives 0, which callers use as "not given".
std::int64_t wholeOf(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    return value.get<std::int64_t>();
  }
  const auto t = models::json::textOf(value);
  if (!t) return 0;
  return models::json::parseDecimal(*t).value_or(0);
}

}  // namespace

QString valueText(const Json& value) {
  const auto t = models::json::textOf(value);
  return t ? QString::fromStdString(*t) : QString();
}

QString text(const Json& object, const char* key) { return valueText(valueOf(object, key)); }

std::int64_t whole(const Json& object, const char* key) { return wholeOf(valueOf(object, key)); }

double real(const Json& object, const char* key) {
  const Json& v = valueOf(object, key);
  if (v.is_number()) return v.get<double>();
  const auto t = models::json::textOf(v);
  if (!t) return 0;
  return models::json::parseDouble(*t).value_or(0);
}

std::optional<DateTime> dateTime(const Json& object, const char* key) {
  const Json& v = valueOf(object, key);
  const auto t = models::json::textOf(v);
  if (!t) return std::nullopt;
  const auto parsed = DateTime::parse(*t);
  if (!parsed) return std::nullopt;
  return parsed->toLocal();
}

bool flag(const Json& object, const char* key) { return models::json::isTrue(object, key); }

// The match is exact and case-sensitive: "party" is kept, while "Party" or a number becomes
// "jelly".
QString design(const Json& object) {
  const Json& v = valueOf(object, "design");
  if (v.is_string()) {
    const std::string d = v.get<std::string>();
    if (d == "jelly" || d == "party" || d == "winter" || d == "heart")
      return QString::fromStdString(d);
  }
  return QStringLiteral("jelly");
}

}  // namespace gift_json

namespace {

using namespace gift_json;

// Only an empty value is replaced; an unfamiliar language code passes through unchanged.
QString langOr(const Json& map) {
  const QString l = text(map, "lang");
  return l.isEmpty() ? QStringLiteral("en") : l;
}

// A list member: absent or null is empty, another non-list fails the reading.
const Json* listMember(const Json& map, const char* key) {
  const Json* v = models::json::present(map, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array())
    throw models::JsonFormatError(std::string("gift catalogue: ") + key + " is not a list");
  return v;
}

// Entries are not filtered: a null entry becomes an empty string and keeps its place in the list.
std::vector<QString> methodsOf(const Json& map) {
  std::vector<QString> out;
  if (const Json* list = listMember(map, "methods"))
    for (const Json& m : *list) out.push_back(valueText(m));
  return out;
}

// Both the lookup from months to id and the list of ids accepted from the backend. A term missing
// here cannot be offered as a one-time store product, whatever the catalogue says.
const std::array<std::pair<std::int64_t, const char*>, 3> kOnce{{
    {1, "app.tolvanvpn.gift.1month.q1"},
    {3, "app.tolvanvpn.gift.3months.q1"},
    {12, "app.tolvanvpn.gift.12months.q1"},
}};
const std::array<std::pair<std::int64_t, const char*>, 3> kSubscription{{
    {1, "app.tolvanvpn.gift.sub.1month"},
    {3, "app.tolvanvpn.gift.sub.3months"},
    {12, "app.tolvanvpn.gift.sub.12months"},
}};

// {"enabled": true, "products": {...}}, else none.
const Json* storeProducts(const Json& map, const char* key) {
  // The result points into the map passed in, so it must be used while that map is alive.
  const Json* store = models::json::field(map, key);
  if (store == nullptr || !store->is_object() || !models::json::isTrue(*store, "enabled"))
    return nullptr;
  const Json* products = models::json::field(*store, "products");
  return products && products->is_object() ? products : nullptr;
}

GiftStoreProducts oneTimeProducts(const Json& map, const char* key) {
  GiftStoreProducts out;
  const Json* products = storeProducts(map, key);
  if (!products) return out;
  // Walks the built-in table, not the backend's keys, so only "1", "3" and "12" are looked up. The
  // id must also be a string equal to the built-in one: "3" with "app.tolvanvpn.gift.3months.q1"
  // gives an entry for 3, and any other id leaves that term out.
  for (const auto& [months, id] : kOnce) {
    const Json* v = models::json::field(*products, std::to_string(months));
    if (v && v->is_string() && v->get<std::string>() == id) out[months] = QString::fromLatin1(id);
  }
  return out;
}

GiftStoreProducts subscriptionProducts(const Json& map, const char* key) {
  GiftStoreProducts out;
  const Json* products = storeProducts(map, key);
  if (!products) return out;
  // Here the backend's keys are walked and each is parsed as a number of months; a key that is no
  // number or is below 1 is skipped.
  for (const auto& [k, v] : products->items()) {
    const auto months = models::json::parseDecimal(k);
    if (!months || *months < 1) continue;
    const QString id = valueText(v);
    // The empty check matters for unknown terms. For 6 months giftSubscriptionStoreProductId
    // returns an empty string, so an empty backend id would compare equal and be stored as a
    // product.
    if (!id.isEmpty() && id == giftSubscriptionStoreProductId(*months)) out[*months] = id;
  }
  return out;
}

}  // namespace

std::optional<GiftDelivery> GiftDelivery::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  GiftDelivery d;
  d.email = text(value, "email");
  d.copyToMe = flag(value, "copy_to_me");
  d.sendAt = dateTime(value, "send_at");
  d.sentAt = dateTime(value, "sent_at");
  d.status = text(value, "status");
  return d;
}

bool GiftRecurring::storeManaged() const {
  return provider == QLatin1String("apple") || provider == QLatin1String("googleplay");
}

std::optional<GiftRecurring> GiftRecurring::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  GiftRecurring r;
  r.provider = text(value, "provider");
  r.status = text(value, "status");
  // A record without provider or status counts as no recurring payment, so a GiftRecurring
  // obtained from this reader has both filled.
  if (r.provider.isEmpty() || r.status.isEmpty()) return std::nullopt;
  r.periodsPaid = whole(value, "periods_paid");
  r.cancelable = flag(value, "cancelable");
  r.manageUrl = text(value, "manage_url");
  return r;
}

// Payment methods and recurring providers use different words: "apple_iap" here, "apple" in
// storeManaged(). The two tests are not interchangeable.
bool Gift::isStoreGift() const {
  return paymentMethod == QLatin1String("apple_iap") ||
         paymentMethod == QLatin1String("google_iap");
}

Gift Gift::fromJson(const Json& map) {
  Gift g;
  // "gift_id" is read only when "id" is absent or null. An "id" that is there but unreadable gives
  // 0 and does not fall back.
  g.id = models::json::present(map, "id") ? whole(map, "id") : whole(map, "gift_id");
  // Any value other than "subscription", including none, is stored as "once", so billing holds one
  // of these two words.
  g.billing = text(map, "billing") == QLatin1String("subscription") ? QStringLiteral("subscription")
                                                                    : QStringLiteral("once");
  if (const Json* r = models::json::field(map, "recurring")) g.recurring = GiftRecurring::fromJson(*r);
  g.status = text(map, "status");
  g.termMonths = whole(map, "term_months");
  g.paymentMethod = text(map, "payment_method");
  g.recipientName = text(map, "recipient_name");
  g.message = text(map, "message");
  g.senderName = text(map, "sender_name");
  g.lang = langOr(map);
  g.design = gift_json::design(map);
  g.code = text(map, "code");
  g.link = text(map, "link");
  g.createdAt = dateTime(map, "created_at");
  g.paidAt = dateTime(map, "paid_at");
  g.expiresAt = dateTime(map, "expires_at");
  if (const Json* d = models::json::field(map, "delivery")) g.delivery = GiftDelivery::fromJson(*d);
  g.activatedAt = dateTime(map, "activated_at");
  g.recipientMasked = text(map, "recipient_masked");
  g.refundable = flag(map, "refundable");
  const Json* share = models::json::field(map, "share_text");
  if (share && share->is_object())
    for (const auto& [k, v] : share->items()) {
      // Blank texts are dropped, so finding a language in the map means there is something to
      // share.
      const QString t = valueText(v).trimmed();
      if (!t.isEmpty()) g.shareText[QString::fromStdString(k)] = t;
    }
  return g;
}

GiftCard GiftCard::fromJson(const Json& map) {
  GiftCard c;
  c.termMonths = whole(map, "term_months");
  const QString state = text(map, "state");
  // An absent state keeps the default "available", so such a card still counts as open for
  // redeeming.
  if (!state.isEmpty()) c.state = state;
  c.recipientName = text(map, "recipient_name");
  c.message = text(map, "message");
  c.senderName = text(map, "sender_name");
  c.lang = langOr(map);
  c.design = gift_json::design(map);
  c.expiresAt = dateTime(map, "expires_at");
  // Three outcomes: true, false for a member that holds anything but true, and none when it is
  // absent. GiftRedeemPageState::claim() reads "none" as "no preview has answered yet".
  if (models::json::field(map, "can_activate")) c.canActivate = flag(map, "can_activate");
  if (models::json::present(map, "reason")) c.reason = text(map, "reason");
  c.ownGift = flag(map, "own_gift");
  return c;
}

GiftTerm GiftTerm::fromJson(const Json& map) {
  GiftTerm t;
  t.termMonths = whole(map, "term_months");
  t.price = real(map, "price");
  const QString currency = text(map, "currency");
  if (!currency.isEmpty()) t.currency = currency;
  t.perMonth = real(map, "per_month");
  return t;
}

GiftSubscriptionOffer GiftSubscriptionOffer::fromJson(const Json& value) {
  GiftSubscriptionOffer o;
  // A disabled offer returns before its lists are read, so a malformed "methods" inside it does
  // not fail the catalogue.
  if (!value.is_object() || !models::json::isTrue(value, "enabled")) return o;
  o.enabled = true;
  o.methods = methodsOf(value);
  o.nativeApple = subscriptionProducts(value, "native_apple");
  o.nativeGoogle = subscriptionProducts(value, "native_google");
  return o;
}

GiftCatalog GiftCatalog::fromJson(const Json& map) {
  GiftCatalog c;
  if (const Json* terms = listMember(map, "terms"))
    for (const Json& t : *terms)
      if (t.is_object()) {
        GiftTerm term = GiftTerm::fromJson(t);
        // Drops terms whose length is missing or unreadable, since both read as 0.
        if (term.termMonths >= 1) c.terms.push_back(std::move(term));
      }
  if (const Json* s = models::json::field(map, "subscription"))
    c.subscription = GiftSubscriptionOffer::fromJson(*s);
  c.enabled = flag(map, "enabled");
  // Absent, unreadable, zero and negative limits all take the fallback: "max_name" of 50 gives 50,
  // while 0 or -5 gives 40.
  const auto atLeastOne = [&map](const char* key, std::int64_t fallback) {
    const std::int64_t v = whole(map, key);
    return v < 1 ? fallback : v;
  };
  c.maxName = atLeastOne("max_name", 40);
  c.maxMessage = atLeastOne("max_message", 300);
  c.codeValidMonths = atLeastOne("code_valid_months", 12);
  c.refundAfterDays = atLeastOne("refund_after_days", 15);
  c.methods = methodsOf(map);
  c.nativeApple = oneTimeProducts(map, "native_apple");
  c.nativeGoogle = oneTimeProducts(map, "native_google");
  return c;
}

GiftCreated GiftCreated::fromJson(const Json& map) {
  // Braced values fill the members in declaration order, so reordering GiftCreated's members means
  // reordering these.
  return {whole(map, "gift_id"), text(map, "payment_url")};
}

GiftRedeemed GiftRedeemed::fromJson(const Json& map) {
  return {whole(map, "term_months"), dateTime(map, "paid_until")};
}

// Upper-casing comes first so that typed lower case passes the A–Z test below. "abcd-efgh
// 1234.5678" becomes "ABCDEFGH12345678"; with one character fewer the result is none.
std::optional<QString> GiftCode::normalize(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  QString out;
  for (const QChar c : text->toUpper()) {
    if (c.isSpace() || c == u'-' || c == u'\u2013' || c == u'\u2014' || c == u'_' || c == u'.')
      continue;
    out.append(c);
  }
  if (out.size() != 16) return std::nullopt;
  // Explicit ASCII ranges keep out letters and digits of other scripts, which QChar's own letter
  // and digit tests would accept.
  for (const QChar c : out)
    if (!((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))) return std::nullopt;
  return out;
}

QString GiftCode::format(const QString& text) {
  // A text that is no full code keeps its own separators while being grouped: "ab-cd" becomes
  // "AB-CD", is cut into "AB-C" and "D", and comes out as "AB-C-D".
  const QString code = normalize(text).value_or(text.toUpper());
  QStringList pieces;
  for (qsizetype i = 0; i < code.size(); i += 4) pieces << code.mid(i, 4);
  return pieces.join(u'-');
}

QString giftStoreProductId(std::int64_t months) {
  for (const auto& [m, id] : kOnce)
    if (m == months) return QString::fromLatin1(id);
  return {};
}

QString giftSubscriptionStoreProductId(std::int64_t months) {
  for (const auto& [m, id] : kSubscription)
    if (m == months) return QString::fromLatin1(id);
  return {};
}

bool isGiftStoreProduct(const QString& productId) {
  for (const auto& entry : kOnce)
    if (productId == QLatin1String(entry.second)) return true;
  return false;
}

bool isGiftSubscriptionStoreProduct(const QString& productId) {
  for (const auto& entry : kSubscription)
    if (productId == QLatin1String(entry.second)) return true;
  return false;
}

// "pending" blocks as well as "active", so a payment still being settled counts as taken; canceled
// and ended ones leave the provider free. Gifts without a recurring record are passed over.
bool giftStoreSubscriptionTaken(const std::vector<Gift>& gifts, const QString& provider) {
  for (const Gift& g : gifts)
    if (g.recurring && g.recurring->provider == provider &&
        (g.recurring->status == QLatin1String("active") ||
         g.recurring->status == QLatin1String("pending")))
      return true;
  return false;
}

}  // namespace tolvan::app
