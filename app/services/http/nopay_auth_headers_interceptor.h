#pragma once

// Adds the trial's binding headers to sign-in, sign-up and OAuth requests,
// without replacing headers already present, once the trial installs its
// binding. Other requests pass unchanged.

#include "app/services/http/http_client.h"

namespace tolvan::nopay {

class NopayAuthHeadersInterceptor : public http::Interceptor {
 public:
  async::Task<void> onRequest(http::RequestOptions& options) override;
};

}  // namespace tolvan::nopay
