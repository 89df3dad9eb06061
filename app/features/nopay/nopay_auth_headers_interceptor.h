#pragma once

// Adds the trial's binding headers to sign-in, sign-up and OAuth requests,
// without replacing headers already present, once the trial installs its
// binding. Other requests pass unchanged.

#include <functional>

#include "app/services/http/http_client.h"

namespace tolvan::nopay {

class NopayAuthHeadersInterceptor : public http::Interceptor {
 public:
  // Installed by the trial's boot; yields the binding headers available now.
  static inline std::function<async::Task<http::Headers>()> binding;

  static bool appliesTo(const QString& path);
  async::Task<void> onRequest(http::RequestOptions& options) override;
};

}  // namespace tolvan::nopay
