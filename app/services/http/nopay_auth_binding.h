#pragma once

// Which account requests carry the trial's binding headers, and the headers
// themselves from the source the trial's boot installs.

#include <QUrl>
#include <functional>
#include <optional>

#include "app/services/http/http_types.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

enum class NopayAuthMethod { emailLogin, emailSignup, google, apple };

class NopayAuthBinding {
 public:
  using Source = std::function<async::Task<http::Headers>()>;
  // None until the trial's boot installs it.
  static inline Source source;

  static std::optional<NopayAuthMethod> methodOf(QString path);
  // Empty for other requests, without a source, on failure and after 2 s.
  static async::Task<http::Headers> headersFor(QUrl uri);
};

}  // namespace tolvan::nopay
