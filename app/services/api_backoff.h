#pragma once

// Advises periodic background work to pause while API requests keep failing
// at the connection level: 30, 60, 120, 300, then 600 s, each ±20 %. Any
// answer from the server ends it; a network change, a wake or a return to
// the foreground resets it and tells the listeners the network may be back.
// Requests the user makes are never refused by it.

#include <QString>
#include <functional>
#include <optional>
#include <random>

#include "app/services/http/http_types.h"
#include "app/utils/value_notifier.h"

namespace tolvan::services {

class ApiBackoff {
 public:
  static ApiBackoff& instance();

  // The error of a finished API request, or nothing when it got a response.
  void observe(const http::HttpError* error);
  bool allow() const;
  void reset(const QString& reason);

  ValueNotifier<int> revision{0};

  static std::optional<QString> networkErrorCode(const http::HttpError& error);
  static std::optional<QString> errnoClass(int number);
  static bool isCountedFailure(const http::HttpError& error);

  // For tests: the clock (monotonic ms) and the jitter draw in [0, 1).
  std::function<qint64()> clock;
  std::function<double()> random;
  int failureStep() const { return step_; }
  std::optional<qint64> blockedUntil() const { return blockedUntil_; }

  ApiBackoff();

 private:
  static qint64 monotonicMs();
  int step_ = 0;
  std::optional<qint64> blockedUntil_;
  std::mt19937_64 engine_;
};

}  // namespace tolvan::services
