/*
 * Takes a promo code out of link text and keeps one code in the shared preferences under a single
 * key. Reading a link and saving directly both pass through the same normalisation, so what gets
 * stored is well formed, and a newer valid code replaces the older one. Storage errors are
 * swallowed, so they do not interrupt the caller.
 */
#include "app/features/checkout/promo_links.h"

#include <QRegularExpression>
#include <QUrl>

#include "app/features/checkout/purchase_links.h"
#include "app/features/links/link_hosts.h"
#include "app/services/api_deployment.h"
#include "app/services/shared_preferences.h"

namespace tolvan::app {

std::optional<QString> PromoLinks::normalize(const std::optional<QString>& code) {
  if (!code) return std::nullopt;
  const QString upper = code->trimmed().toUpper();
  static const QRegularExpression valid(QStringLiteral("^[A-Z0-9][A-Z0-9_-]{2,63}$"));
  if (!valid.match(upper).hasMatch()) return std::nullopt;
  return upper;
}

std::optional<QString> PromoLinks::fromText(const std::optional<QString>& raw) {
  // The limit applies to the raw text, so surrounding spaces count towards it.
  if (!raw || raw->size() > 2048) return std::nullopt;
  QString text = raw->trimmed();
  if (text.startsWith(QLatin1String("promo=")))
    text = QStringLiteral("https://") + services::ApiDeployment::current().siteHost + "/?" + text;
  const QUrl uri(text, QUrl::StrictMode);
  if (!uri.isValid()) return std::nullopt;
  const QString scheme = uri.scheme().toLower();
  const QString host = uri.host().toLower();
  if ((scheme == QLatin1String("https") && !host.isEmpty() && isWebSiteHost(host)) ||
      (scheme == QLatin1String("tolvanvpn") && host == QLatin1String("order")))
    return normalize(linkQueryValue(uri, QStringLiteral("promo")));
  return std::nullopt;
}

async::Task<void> PromoLinks::save(std::optional<QString> code) {
  const auto valid = normalize(code);
  // An invalid or absent code leaves the one stored earlier untouched.
  if (!valid) co_return;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setString(kPendingKey, *valid);
  } catch (...) {
  }
}

async::Task<void> PromoLinks::consider(std::optional<QString> text) {
  const auto code = fromText(text);
  if (code) co_await save(code);
}

async::Task<std::optional<QString>> PromoLinks::pending() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_return prefs->getString(kPendingKey);
  } catch (...) {
  }
  co_return std::nullopt;
}

async::Task<void> PromoLinks::clear() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->remove(kPendingKey);
  } catch (...) {
  }
}

}  // namespace tolvan::app
