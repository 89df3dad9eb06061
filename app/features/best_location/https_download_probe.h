#pragma once

// Measures a location's download speed: leases a measurement point for the
// location, downloads a warm-up and then a timed amount from it over TLS that
// trusts the point's own certificate and nothing else, and gives the lease
// back on every way out. A point that stalls or cannot be reached is tried
// once more on an alternative lease. Ordinary failures end as the result's
// failure word, never as an error.

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/best_location/location_latency.h"
#include "app/services/account_request_scope.h"
#include "app/services/http/http_types.h"
#include "platform/async/task.h"

namespace tolvan::best_location {

enum class DownloadStage { waiting, warming, downloading, releasing };
// The text key of a stage: "speed_" and the stage's name.
QString stageKey(DownloadStage stage);

using DownloadProgress =
    std::function<void(DownloadStage stage, std::int64_t bytes, std::chrono::microseconds elapsed)>;

// What the best-location test measures downloads through.
class DownloadProbe {
 public:
  virtual ~DownloadProbe() = default;
  virtual async::Task<DownloadMeasurement> measure(models::VpnPackage package,
                                                   DownloadProgress onProgress) = 0;
  virtual void cancel() = 0;
};

class HttpsDownloadProbe : public DownloadProbe {
 public:
  using Json = http::Json;
  // The lease operations and the facts the probe asks of the app.
  struct Operations {
    std::function<async::Task<Json>(QString deviceId, QString region,
                                    std::shared_ptr<http::CancelToken> cancel)>
        reserve;
    std::function<async::Task<Json>(QString deviceId, QString region,
                                    std::shared_ptr<http::CancelToken> cancel, QString previousId,
                                    QString previousToken)>
        reserveAlternative;
    std::function<async::Task<void>(QString id, QString token)> release;
    std::function<async::Task<QString>()> deviceId;
    // Whether a lease ending at `expires` (whole seconds, the service's clock) has time left.
    std::function<bool(qint64 expires)> hasTime;
  };

  static constexpr std::int64_t leaseBytes = 67'108'864;  // warm-up and timed transfer
  static constexpr std::int64_t warmupBytes = 2'097'152;
  static constexpr std::int64_t timedBytes = 65'011'712;
  static constexpr int pointPort = 19443;

  // Bound to the account API through `accountScope` (captured now when none).
  explicit HttpsDownloadProbe(services::ScopePtr accountScope = nullptr,
                              std::function<bool()> isCurrent = {});
  HttpsDownloadProbe(Operations operations, std::function<bool()> isCurrent);
  ~HttpsDownloadProbe() override;
  HttpsDownloadProbe(const HttpsDownloadProbe&) = delete;
  HttpsDownloadProbe& operator=(const HttpsDownloadProbe&) = delete;

  async::Task<DownloadMeasurement> measure(models::VpnPackage package,
                                           DownloadProgress onProgress = {}) override;
  // Ends the running measurement: it gives its lease back and ends "cancelled".
  void cancel() override;

  bool isCurrent() const;
  bool busy() const { return busy_; }
  bool hasPendingRelease() const { return pendingRelease_.has_value(); }

  // Limits of one transfer; tests of the cut-off shorten them.
  std::chrono::milliseconds transferCap{15'000};
  std::chrono::milliseconds idleLimit{5'000};

 private:
  struct PointClient;
  struct PointOutcome {
    DownloadMeasurement measurement;
    std::optional<Json> grant;
    bool retry = false;
  };
  struct PointRun;

  async::Task<PointOutcome> measurePoint(models::VpnPackage package, DownloadProgress onProgress,
                                         std::optional<Json> previous, int attempt);
  async::Task<void> download(PointRun& run, std::int64_t count, bool timed);
  async::Task<Json> reservePoint(QString deviceId, QString region, std::optional<Json> previous);
  void requireCurrent() const;
  QString failureCode(std::exception_ptr error) const;
  void closePointClient();
  void sendEvent(const models::VpnPackage& package, const std::optional<QString>& reason,
                 const QString& stage, std::int64_t bytes, std::chrono::microseconds elapsed,
                 const std::optional<Json>& grant, int attempt) const;

  Operations ops_;
  std::function<bool()> isCurrent_;
  bool cancelled_ = false;
  bool busy_ = false;
  std::shared_ptr<PointClient> pointClient_;
  std::shared_ptr<http::CancelToken> cancelToken_;
  std::optional<Json> pendingRelease_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::best_location
