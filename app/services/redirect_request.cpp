/*
 * Classifies the bytes read so far by size, then by the end of the header, then by the request
 * line, so a caller can pass the growing buffer again after each read.
 */
#include "app/services/redirect_request.h"

#include <QList>
#include <QUrl>
#include <QUrlQuery>

namespace tolvan::services {

RedirectRequest readRedirectRequest(const QByteArray& received, const QString& state) {
  if (received.size() > kMaxRedirectRequestBytes) return {RedirectRequest::Kind::tooLarge, {}};
  if (!received.contains("\r\n\r\n")) return {};
  const QList<QByteArray> line = received.left(received.indexOf("\r\n")).split(' ');
  // A request line with too few parts yields empty values here and ends as other.
  const QUrl target(QString::fromLatin1(line.value(1)));
  const QUrlQuery query(target);
  // Without the check for an empty state, a request lacking the parameter would match it.
  const bool redirect = !state.isEmpty() && line.value(0) == "GET" &&
                        target.path() == QLatin1String("/") &&
                        query.queryItemValue(QStringLiteral("state")) == state;
  // An error wins when a code is present too.
  if (redirect && query.hasQueryItem(QStringLiteral("error")))
    return {RedirectRequest::Kind::denied, {}};
  if (redirect && query.hasQueryItem(QStringLiteral("code")))
    return {RedirectRequest::Kind::code,
            query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded)};
  return {RedirectRequest::Kind::other, {}};
}

}  // namespace tolvan::services
