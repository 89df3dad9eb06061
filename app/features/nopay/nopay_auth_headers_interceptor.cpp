/*
 * Waits up to two seconds for the binding on matching paths and merges what it yields; a missing,
 * slow or throwing binding leaves the request as it was.
 */
#include "app/features/nopay/nopay_auth_headers_interceptor.h"

#include <QRegularExpression>

#include "platform/async/timeout.h"

namespace tolvan::nopay {

using namespace std::chrono_literals;

bool NopayAuthHeadersInterceptor::appliesTo(const QString& path) {
  // The closing $ ties the match to the path's end: /oauth/google/mobile matches,
  // /oauth/google/mobile/x does not.
  static const QRegularExpression oauth(QStringLiteral("/oauth/(google|apple)/(mobile|desktop)$"));
  return path.endsWith(QLatin1String("/sign-in")) || path.endsWith(QLatin1String("/signup")) ||
         oauth.match(path).hasMatch();
}

async::Task<void> NopayAuthHeadersInterceptor::onRequest(http::RequestOptions& options) {
  if (!binding || !appliesTo(options.url.path())) co_return;
  http::Headers extra;
  try {
    extra = co_await async::timeout(binding(), 2s);
  } catch (...) {
    co_return;
  }
  for (const auto& [name, value] : extra.entries()) {
    if (!options.headers.contains(name)) options.headers.add(name, value);
  }
}

}  // namespace tolvan::nopay
