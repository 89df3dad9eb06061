/*
 * Recognises device-link codes and keeps one pending in two preferences, the code and the time it
 * was stored. Links and typed text pass through codeFromText() and valid() before setPendingCode()
 * stores and announces the result. pendingCode() reads the preferences, not the notifier, and
 * clears an expired entry as it goes. Storage errors are swallowed, so callers see no exception
 * from them.
 */
#include "app/features/links/device_links.h"

#include <QDateTime>
#include <QDebug>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "app/features/links/link_hosts.h"
#include "app/services/shared_preferences.h"

namespace tolvan::app {

namespace {

qint64 now() {
  // Storing and age checking share this clock, so a replaced nowMs governs both.
  return DeviceLinks::nowMs ? DeviceLinks::nowMs() : QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

DeviceLinks& DeviceLinks::instance() {
  static DeviceLinks links;
  return links;
}

std::optional<QString> DeviceLinks::valid(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  static const QRegularExpression shape(QStringLiteral("^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$"));
  QString code = QString(*text).remove(blanks).toUpper();
  // "abcd 2345" becomes "ABCD2345" and then "ABCD-2345". A hyphen already present is not moved, so
  // "ABC-D2345" fails the shape.
  if (code.size() == 8 && !code.contains(QLatin1Char('-'))) code.insert(4, QLatin1Char('-'));
  if (!shape.match(code).hasMatch()) return std::nullopt;
  return code;
}

std::optional<QString> DeviceLinks::codeFromText(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  if (trimmed.isEmpty() || trimmed.size() > 600) return std::nullopt;
  const QUrl uri(trimmed, QUrl::TolerantMode);
  // Text without a scheme is taken as a typed code, not as a link.
  if (!uri.isValid() || uri.scheme().isEmpty()) return valid(trimmed);
  const QString scheme = uri.scheme().toLower();
  const QString host = uri.host().toLower();
  const bool web =
      (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && isWebSiteHost(host);
  const bool app = scheme == QLatin1String("tolvanvpn") && host == QLatin1String("link");
  if (!web && !app) return std::nullopt;
  // Empty segments are dropped, so a trailing slash is accepted on both forms; the web form needs
  // exactly "link" and the app form no segment at all.
  QStringList segments = uri.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (web && segments != QStringList{QStringLiteral("link")}) return std::nullopt;
  if (app && !segments.isEmpty()) return std::nullopt;
  const QUrlQuery query(uri);
  if (!query.hasQueryItem(QStringLiteral("code"))) return std::nullopt;
  return valid(query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded));
}

async::Task<bool> DeviceLinks::consider(QString text) {
  const auto code = codeFromText(text);
  if (!code) co_return false;
  co_await setPendingCode(*code);
  co_return true;
}

async::Task<void> DeviceLinks::setPendingCode(QString code) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    // The time is written only once the code has been stored.
    const bool stored =
        co_await prefs->setString(kCodeKey, code) && co_await prefs->setInt(kAtKey, now());
    if (!stored) throw std::runtime_error("write refused");
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("DeviceLinks: не удалось сохранить код: ") +
                              QString::fromUtf8(e.what());
  }
  // The same code again is heard again.
  if (pending.value() == code) pending.setValue(std::nullopt);
  // Reached after a failed write as well, so the code is still announced in this run.
  pending.setValue(code);
}

async::Task<std::optional<QString>> DeviceLinks::pendingCode() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const auto code = prefs->getString(kCodeKey);
    if (!code) co_return std::nullopt;
    // A missing time counts as 0, which makes the entry far too old.
    const qint64 age = now() - prefs->getInt(kAtKey).value_or(0);
    // An age of 300000 ms still passes and 300001 does not. A negative age, after the clock was
    // set back, is refused as well.
    if (age >= 0 && age <= kValidMs) co_return code;
  } catch (...) {
    co_return std::nullopt;
  }
  co_await clearPendingCode();
  co_return std::nullopt;
}

async::Task<void> DeviceLinks::clearPendingCode() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    // The time goes only after the code is gone; a time left alone does no harm, as pendingCode()
    // looks for the code first.
    if (const auto awaited = co_await prefs->remove(kCodeKey); awaited)
      co_await prefs->remove(kAtKey);
  } catch (...) {
  }
  if (pending.value()) pending.setValue(std::nullopt);
}

}  // namespace tolvan::app
