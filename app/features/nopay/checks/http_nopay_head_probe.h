#pragma once

// One HTTP request per check: a HEAD that says whether a site answers and
// how fast, and a download that says how fast bytes come. Every failure
// becomes an outcome; a probe never throws.

#include <QUrl>
#include <chrono>
#include <optional>

#include "app/features/nopay/state/nopay_clock.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

struct NopayHeadOutcome {
  bool ok = false;
  std::int64_t ms = 0;
  std::optional<QString> err;  // "timeout", "tls", "dns", "refused", "reset", "http_5xx", "other"
};

class HttpNopayHeadProbe {
 public:
  virtual ~HttpNopayHeadProbe() = default;
  virtual async::Task<NopayHeadOutcome> head(QUrl address, std::chrono::milliseconds timeout);
  // Megabits per second, or none.
  virtual async::Task<std::optional<std::int64_t>> speed(QUrl address,
                                                         std::chrono::milliseconds timeout);
  // What a socket failure's texts say, as an error word.
  static QString classify(const QString& message, const QString& osMessage);
};

}  // namespace tolvan::nopay
