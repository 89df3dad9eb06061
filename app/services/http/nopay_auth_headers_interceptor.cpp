/*
 * Waits for the binding headers before the request goes on, then adds them.
 */
#include "app/services/http/nopay_auth_headers_interceptor.h"

#include "app/services/http/nopay_auth_binding.h"

namespace tolvan::nopay {

async::Task<void> NopayAuthHeadersInterceptor::onRequest(http::RequestOptions& options) {
  const http::Headers extra = co_await NopayAuthBinding::headersFor(options.url);
  for (const auto& [name, value] : extra.entries()) {
    // Checked per addition, so a name repeated in extra is added once.
    if (!options.headers.contains(name)) options.headers.add(name, value);
  }
}

}  // namespace tolvan::nopay
