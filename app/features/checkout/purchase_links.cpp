/*
 * Turns a URL into a checkout entry and publishes it for the application to take. consider() asks
 * purchaseEntryFromUri(), which sorts the link by scheme, host and path and hands it to
 * orderEntry() or renewalEntry(), or builds the entry for a resumed invoice itself. Query values
 * come through linkQueryValue(). A bad optional value is left unset and the link still opens. The
 * state shared with the application is the one slot behind pending().
 */
#include "app/features/checkout/purchase_links.h"

#include <QRegularExpression>

#include "app/features/checkout/promo_links.h"
#include "app/services/outbound_links.h"

namespace tolvan::app {

namespace {

// 1 to 19 digits without a leading zero, so "0" and "007" fail.
const QRegularExpression& numericId() {
  static const QRegularExpression re(QStringLiteral("^[1-9][0-9]{0,18}$"));
  return re;
}

bool matches(const QRegularExpression& re, const QString& text) {
  return re.match(text).hasMatch();
}

// Keys are tried in the order given and the first one present wins, even with an empty value:
// "service_id=&service=7" gives an empty text, not "7".
QString valueOr(const QUrl& uri, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto v = linkQueryValue(uri, QString::fromLatin1(key))) return *v;
  return {};
}

PurchaseEntry renewalEntry(const QUrl& uri) {
  PurchaseEntry entry;
  entry.tab = PurchaseTab::personal;
  entry.resumeUnpaid = false;
  entry.renew = true;
  const QString id = valueOr(uri, {"service_id", "service"}).trimmed();
  if (matches(numericId(), id)) entry.service = id;
  return entry;
}

PurchaseEntry orderEntry(const QUrl& uri) {
  const QString tier = valueOr(uri, {"vpn_tier", "plan"}).trimmed().toLower();
  const QString trialWish = valueOr(uri, {"trial"}).trimmed().toLower();
  const bool wish = trialWish == QLatin1String("1") || trialWish == QLatin1String("true") ||
                    trialWish == QLatin1String("yes");
  const QString freeActivate = valueOr(uri, {"free_activate"}).trimmed();
  const bool free = tier == QLatin1String("free") || freeActivate == QLatin1String("1") ||
                    freeActivate == QLatin1String("true");
  PurchaseEntry entry;
  // Free outranks the tier: "plan=shared&free_activate=1" opens the free tab, which also keeps
  // freeRoute and trial false below.
  entry.tab = free                              ? PurchaseTab::free
              : tier == QLatin1String("shared") ? PurchaseTab::shared
                                                : PurchaseTab::personal;
  bool ok = false;
  const int term = valueOr(uri, {"term_months", "period"}).trimmed().toInt(&ok, 10);
  // Only these four terms are taken; "period=2" or "period=abc" leaves the term unset.
  if (ok && (term == 1 || term == 3 || term == 6 || term == 12)) entry.term = term;
  // The first key present decides, then the loop ends. With "invoice_id=a%20b&order_id=42" the
  // blank fails the pattern and no invoice is set, although order_id would match.
  for (const char* key : {"invoice_id", "order_id", "pending_order_id", "resume_invoice"}) {
    const auto value = linkQueryValue(uri, QString::fromLatin1(key));
    if (!value) continue;
    static const QRegularExpression invoice(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (matches(invoice, value->trimmed())) entry.invoice = value->trimmed();
    break;
  }
  entry.promo = PromoLinks::normalize(linkQueryValue(uri, QStringLiteral("promo")));
  entry.freeRoute = entry.tab == PurchaseTab::shared && upsellAltOf(uri).has_value();
  entry.trial = wish && entry.tab != PurchaseTab::free;
  entry.resumeUnpaid = true;
  entry.renew = false;
  return entry;
}

}  // namespace

std::optional<QString> linkQueryValue(const QUrl& uri, const QString& key) {
  // Split while still encoded, so an encoded "&" or "=" stays inside its value: "promo=A%26B" is
  // one pair and reads "A&B".
  const QString query = uri.query(QUrl::FullyEncoded);
  if (query.isEmpty() && !uri.hasQuery()) return std::nullopt;
  const auto decode = [](QString part) {
    // Before the percent decoding, or a real plus would be lost: "a+b%2Bc" becomes "a b+c".
    part.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(part.toUtf8());
  };
  for (const QString& pair : query.split(QLatin1Char('&'))) {
    const qsizetype eq = pair.indexOf(QLatin1Char('='));
    const QString name = decode(eq < 0 ? pair : pair.left(eq));
    // A key without "=" counts as present with an empty value.
    if (name == key) return eq < 0 ? QString() : decode(pair.mid(eq + 1));
  }
  return std::nullopt;
}

std::optional<UpsellAlt> upsellAltOf(const std::optional<QUrl>& uri) {
  if (!uri) return std::nullopt;
  const QString alt = linkQueryValue(*uri, QStringLiteral("alt")).value_or(QString());
  const QString word = alt.trimmed().toLower();
  if (word == QLatin1String("trial")) return UpsellAlt::trial;
  if (word == QLatin1String("personal")) return UpsellAlt::personal;
  return std::nullopt;
}

std::optional<PurchaseEntry> purchaseEntryFromUri(const std::optional<QUrl>& uriOrNull) {
  if (!uriOrNull || !uriOrNull->isValid()) return std::nullopt;
  const QUrl& uri = *uriOrNull;
  const QString scheme = uri.scheme().toLower();
  const QString host = uri.host().toLower();
  // In the app's own scheme the host names the action, and the path is not looked at.
  if (scheme == QLatin1String("tolvanvpn")) {
    if (host != QLatin1String("buy") && host != QLatin1String("order")) return std::nullopt;
    return orderEntry(uri);
  }
  if (scheme != QLatin1String("https")) return std::nullopt;
  // A user name or password before the host rules the link out, even on an own host.
  if (!uri.userInfo().isEmpty() || !TolvanOutboundLinks::ownedHosts().contains(host))
    return std::nullopt;
  const QStringList segments = uri.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  const QString cabinet = QStringLiteral("account-page");
  // "/account-page", or the same behind a two-character segment, as in "/en/account-page".
  const bool root = (segments.size() == 1 && segments[0] == cabinet) ||
                    (segments.size() == 2 && segments[0].size() == 2 && segments[1] == cabinet);
  if (root) {
    const QString id =
        linkQueryValue(uri, QStringLiteral("resume_invoice")).value_or(QString()).trimmed();
    if (!matches(numericId(), id)) return std::nullopt;
    PurchaseEntry entry;
    entry.tab = PurchaseTab::personal;
    entry.invoice = id;
    entry.resumeUnpaid = true;
    return entry;
  }
  if (segments.size() < 2 || segments[segments.size() - 2] != cabinet) return std::nullopt;
  const QString last = segments.last();
  if (last == QLatin1String("active-services")) {
    // The key's presence is enough, even without a value.
    if (linkQueryValue(uri, QStringLiteral("change_ip"))) return std::nullopt;
    return renewalEntry(uri);
  }
  if (last == QLatin1String("order")) return orderEntry(uri);
  return std::nullopt;
}

bool PurchaseLinks::consider(const std::optional<QUrl>& uri, const QString& entrySource) {
  const auto entry = purchaseEntryFromUri(uri);
  if (!entry) return false;
  // Stored with the full encoded link and its source; a link that is no purchase link leaves the
  // slot as it was.
  pending().setValue(PendingPurchaseLink{*entry, uri->toString(QUrl::FullyEncoded), entrySource});
  return true;
}

}  // namespace tolvan::app
