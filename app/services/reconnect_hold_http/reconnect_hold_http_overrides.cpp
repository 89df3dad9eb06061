/*
 * Puts a gated client around each transport this hook creates, and answers proxy lookups from the
 * hold first. Hooks form a chain: installing keeps the current one as the previous, and both
 * transport creation and proxy choice turn to it.
 */
#include "app/services/reconnect_hold_http/reconnect_hold_http_overrides.h"

#include "app/services/reconnect_hold_http/reconnect_hold_adapter.h"

namespace tolvan::services {

void ReconnectHoldHttpOverrides::install() {
  auto current = http::HttpOverrides::current();
  // Installing twice in a row changes nothing, so a request does not pass two nested gates.
  if (std::dynamic_pointer_cast<ReconnectHoldHttpOverrides>(current)) return;
  http::HttpOverrides::setCurrent(std::make_shared<ReconnectHoldHttpOverrides>(std::move(current)));
}

std::shared_ptr<http::HttpAdapter> ReconnectHoldHttpOverrides::createAdapter(
    const http::QtHttpAdapter::BadCertificateCallback& onBadCertificate) {
  std::shared_ptr<http::HttpAdapter> inner =
      previous_ ? previous_->createAdapter(onBadCertificate) : nullptr;
  // Covers both a missing previous hook and one that returned null.
  if (!inner) inner = std::make_shared<http::QtHttpAdapter>(onBadCertificate);
  return std::make_shared<ReconnectHoldHttpClient>(std::move(inner));
}

std::optional<QString> ReconnectHoldHttpOverrides::findProxy(const QUrl& url) {
  if (auto proxy = ReconnectHold::proxyFor(url)) return proxy;
  return previous_ ? previous_->findProxy(url) : std::nullopt;
}

async::Task<http::Response> ReconnectHoldHttpClient::fetch(http::RequestPtr request) {
  // A cancelled request stops waiting; the transport reports the cancellation.
  co_await gateOrCancel(request->url, request->cancelToken);
  // The pointer is moved only here, after the address and the token have been read from it.
  co_return co_await inner_->fetch(std::move(request));
}

}  // namespace tolvan::services
