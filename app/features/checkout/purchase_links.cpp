#include "app/features/checkout/purchase_links.h"

#include <QUrlQuery>

#include "app/features/links/link_hosts.h"

namespace tolvan::app {

std::optional<PurchaseEntry> purchaseEntryFromUri(const QUrl& uri) {
  if (!uri.isValid()) return std::nullopt;
  const QString scheme = uri.scheme().toLower();
  const QString host = uri.host().toLower();
  const QStringList segments = uri.path().split('/', Qt::SkipEmptyParts);
  QString kind;
  if (scheme == QLatin1String("tolvanvpn") && segments.isEmpty()) {
    kind = host;
  } else if ((scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
             isWebSiteHost(host) && segments.size() == 1) {
    kind = segments[0].toLower();
  }
  if (kind != QLatin1String("buy") && kind != QLatin1String("order")) return std::nullopt;
  const QUrlQuery query(uri);
  PurchaseEntry entry;
  entry.order = kind == QLatin1String("order");
  const QString tab = query.queryItemValue(QStringLiteral("tab")).toLower();
  if (tab == QLatin1String("shared")) entry.tab = PurchaseTab::shared;
  if (tab == QLatin1String("free")) entry.tab = PurchaseTab::free;
  bool ok = false;
  const int term = query.queryItemValue(QStringLiteral("term")).toInt(&ok);
  if (ok && term > 0 && term <= 120) entry.term = term;
  const QString promo = query.queryItemValue(QStringLiteral("promo"), QUrl::FullyDecoded);
  if (!promo.isEmpty() && promo.size() <= 64) entry.promo = promo;
  entry.trial = query.queryItemValue(QStringLiteral("trial")) == QLatin1String("1");
  return entry;
}

bool PurchaseLinks::consider(const QUrl& uri, const QString& entrySource) {
  const auto entry = purchaseEntryFromUri(uri);
  if (!entry) return false;
  pending().setValue(PendingPurchaseLink{*entry, uri.toString(QUrl::FullyEncoded), entrySource});
  return true;
}

}  // namespace tolvan::app
