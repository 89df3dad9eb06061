/*
 * Turns invitation links into one stored and announced token. A generation number is raised by
 * each accepted link and each clear that passes its first check, before either waits for its turn
 * in the queue. After waiting, a call compares its own number with the current one to learn
 * whether a later call has overtaken it.
 */
#include "app/features/links/business_links.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include "app/services/outbound_links.h"
#include "app/services/shared_preferences.h"
#include "app/utils/app_errors.h"

namespace tolvan::app {

std::optional<QString> BusinessLinks::tokenFromUri(const std::optional<QUrl>& uri) {
  if (!uri || !uri->isValid()) return std::nullopt;
  const QString scheme = uri->scheme().toLower();
  const QString host = uri->host().toLower();
  // Splitting the encoded path keeps "%2F" from acting as a separator, and skipping empty parts
  // lets "/business/join/" match "business/join".
  const QString path = uri->path(QUrl::FullyEncoded).split('/', Qt::SkipEmptyParts).join('/');
  bool accepted = false;
  if (scheme == QLatin1String("tolvanvpn"))
    accepted = host == QLatin1String("business") && path == QLatin1String("join");
  else if (scheme == QLatin1String("https"))
    accepted = TolvanOutboundLinks::isWebsite(*uri) &&
               (path == QLatin1String("business/join") || path == QLatin1String("ru/business/join"));
  if (!accepted) return std::nullopt;
  // Decoded as the server will read it, so "+" and "%2B" are not letters of a token.
  const QString token = QUrlQuery(*uri).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
  static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
  if (!form.match(token).hasMatch()) return std::nullopt;
  return token;
}

async::Task<bool> BusinessLinks::consider(QUrl uri) {
  const std::optional<QString> token = tokenFromUri(uri);
  if (!token) co_return false;
  // Taken before the first wait, so call order decides. If links A and B get 1 and 2, A still
  // stores its token but is not announced; B then overwrites it and is.
  const int mine = ++generation_;
  lastToken_ = token;
  auto turn = co_await tail_.enter();
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  const bool stored = co_await prefs->setString(kPendingKey, *token);
  if (!stored) throw FormatException("Could not persist company invitation");
  if (generation_ == mine) publish(*token);
  co_return true;
}

async::Task<std::optional<QString>> BusinessLinks::pending() {
  // Waiting for a turn makes the read see the writes queued before it.
  auto turn = co_await tail_.enter();
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  co_return prefs->getString(kPendingKey);
}

async::Task<bool> BusinessLinks::clear(int generation, QString token) {
  // After a restart lastToken_ is empty, so the token is then judged only against the stored and
  // announced values below.
  if (generation != generation_ || (lastToken_ && *lastToken_ != token)) co_return false;
  const int mine = ++generation_;
  auto turn = co_await tail_.enter();
  if (generation_ != mine) co_return false;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  const std::optional<QString> stored = prefs->getString(kPendingKey);
  if (generation_ != mine) co_return false;
  const auto& announced = pendingValue.value();
  // A missing stored or announced value is no conflict; a different one belongs to another
  // invitation and must stay.
  if ((stored && *stored != token) || (announced && *announced != token)) co_return false;
  if (!stored) {
    lastToken_.reset();
    forget();
    co_return true;
  }
  const bool removed = co_await prefs->remove(kPendingKey);
  if (!removed) throw FormatException("Could not clear company invitation");
  // A link that arrived during the removal writes its token only after this turn, so its entry
  // survives; its lastToken_ must be left alone too.
  if (generation_ != mine) co_return false;
  lastToken_.reset();
  if (pendingValue.value() == token) forget();
  co_return true;
}

}  // namespace tolvan::app
