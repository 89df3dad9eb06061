/*
 * Extracts a gift code from a link or a bare query text, stores it and announces it through a
 * notifier. Accepted text goes from codeFromText() through consider() to setPending(). Storage is
 * best effort: a failed write is logged and a failed read falls back to the value in memory, so a
 * code can still be used in the current run.
 */
#include "app/features/links/gift_links.h"

#include <QDebug>
#include <QUrl>
#include <QUrlQuery>

#include "app/features/gift/gift_records.h"
#include "app/features/links/link_hosts.h"
#include "app/services/shared_preferences.h"

namespace tolvan::app {

namespace {

// Any two lower-case ASCII letters pass; they are not checked against a list of languages.
bool languagePrefix(const QString& s) {
  return s.size() == 2 && s[0] >= u'a' && s[0] <= u'z' && s[1] >= u'a' && s[1] <= u'z';
}

std::optional<QString> queryCode(const QUrlQuery& query) {
  if (!query.hasQueryItem(QStringLiteral("gift_code"))) return std::nullopt;
  return GiftCode::normalize(query.queryItemValue(QStringLiteral("gift_code"), QUrl::FullyDecoded));
}

}  // namespace

std::optional<QString> GiftLinks::codeFromText(const std::optional<QString>& raw) {
  if (!raw) return std::nullopt;
  const QString text = raw->trimmed();
  if (text.isEmpty() || text.size() > 600) return std::nullopt;
  const QUrl uri(text, QUrl::StrictMode);
  if (!uri.isValid() || uri.scheme().isEmpty()) {
    // Text that is no absolute address is accepted only as a query such as "gift_code=...", so a
    // code typed alone gives nothing here.
    if (!text.startsWith(QLatin1String("gift_code="))) return std::nullopt;
    return queryCode(QUrlQuery(text));
  }
  const QString scheme = uri.scheme().toLower();
  const QString host = uri.host().toLower();
  const bool site = (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
                    isWebSiteHost(host);
  const bool app = scheme == QLatin1String("tolvanvpn");
  if (!site && !app) return std::nullopt;
  // Segments split on the encoded path, so an encoded "/" stays inside its segment.
  QStringList segments;
  for (const QString& s : uri.path(QUrl::FullyEncoded).split(u'/', Qt::SkipEmptyParts))
    segments << QUrl::fromPercentEncoding(s.toUtf8());
  if (app && host == QLatin1String("gift") && segments.size() == 1)
    return GiftCode::normalize(segments[0]);
  if (site && segments.size() == 2 && segments[0] == QLatin1String("gift"))
    return GiftCode::normalize(segments[1]);
  // Matches a path such as "/ru/gift/CODE".
  if (site && segments.size() == 3 && languagePrefix(segments[0]) &&
      segments[1] == QLatin1String("gift"))
    return GiftCode::normalize(segments[2]);
  // Other paths on an accepted site or app link need the gift_code query item. A link that matched
  // a gift path above has already returned, so its query is not tried even when its segment is no
  // valid code.
  return queryCode(QUrlQuery(uri));
}

async::Task<bool> GiftLinks::consider(QString text) {
  const std::optional<QString> found = codeFromText(text);
  if (!found) co_return false;
  co_await setPending(*found);
  co_return true;
}

async::Task<void> GiftLinks::setPending(QString value, bool notify) {
  QString failure;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const bool stored = co_await prefs->setString(kPendingKey, value);
    if (!stored) failure = QStringLiteral("not stored");
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!failure.isEmpty()) qDebug().noquote() << "GiftLinks: could not persist code: " + failure;
  // Announced whether or not the write succeeded; with notify false the code is only stored.
  if (notify) code.setValue(value);
}

async::Task<std::optional<QString>> GiftLinks::pending() const {
  std::optional<QString> stored;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    stored = prefs->getString(kPendingKey);
  } catch (...) {
  }
  // The stored code wins; the value in memory serves when the preference is absent or could not be
  // read.
  if (stored) co_return stored;
  co_return pendingValue.value();
}

async::Task<void> GiftLinks::clearPending() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->remove(kPendingKey);
  } catch (...) {
  }
  // Reset even when the removal failed, so the announced code is withdrawn in any case.
  code.setValue(std::nullopt);
}

}  // namespace tolvan::app
