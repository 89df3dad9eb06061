/*
 * Recognises sign-in, sign-up and OAuth requests by the end of their path and fetches headers for
 * those alone. Whatever goes wrong in the source, the caller gets an empty list instead of an
 * exception.
 */
#include "app/services/http/nopay_auth_binding.h"

#include "platform/async/timeout.h"

namespace tolvan::nopay {

using namespace std::chrono_literals;

std::optional<NopayAuthMethod> NopayAuthBinding::methodOf(QString path) {
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  if (path.endsWith(QLatin1String("/sign-in"))) return NopayAuthMethod::emailLogin;
  if (path.endsWith(QLatin1String("/signup"))) return NopayAuthMethod::emailSignup;
  // ".../oauth/<google|apple>/<mobile|desktop>", read from the end.
  const QStringList parts = path.split(QLatin1Char('/'));
  // The leading slash yields an empty first part, so "/oauth/google/mobile" has exactly 4 parts
  // and passes.
  if (parts.size() < 4) return std::nullopt;
  const QString& kind = parts[parts.size() - 1];
  const QString& provider = parts[parts.size() - 2];
  if (parts[parts.size() - 3] != QLatin1String("oauth")) return std::nullopt;
  if (kind != QLatin1String("mobile") && kind != QLatin1String("desktop")) return std::nullopt;
  if (provider == QLatin1String("google")) return NopayAuthMethod::google;
  if (provider == QLatin1String("apple")) return NopayAuthMethod::apple;
  return std::nullopt;
}

async::Task<http::Headers> NopayAuthBinding::headersFor(QUrl uri) {
  // This copy keeps the callable and its captures alive across the wait, even if source is
  // replaced meanwhile.
  const Source installed = source;
  if (!installed || !methodOf(uri.path(QUrl::FullyEncoded))) co_return http::Headers{};
  try {
    co_return co_await async::timeout(installed(), 2s);
  } catch (...) {
    co_return http::Headers{};
  }
}

}  // namespace tolvan::nopay
