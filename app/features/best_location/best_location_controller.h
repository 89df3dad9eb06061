#pragma once

// Runs the best-location test: times every offered location (reusing fresh
// cached round trips), with the full check downloads from the best few,
// ranks them and writes the fresh times back to the round-trip cache. The
// page listens to `changed` and reads the fields.

#include <QElapsedTimer>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/features/best_location/https_download_probe.h"
#include "app/features/best_location/location_latency.h"
#include "app/features/best_location/location_probe.h"
#include "app/models/vpn_package_model.h"
#include "app/services/account_request_scope.h"
#include "app/services/location_rtt_cache.h"
#include "platform/async/task.h"

namespace tolvan::best_location {

enum class BestLocationPhase { intro, measuring, done, failed };
enum class BestLocationMode { single, entryAndExit };

QString phaseName(BestLocationPhase phase);

// A custom exit rule of the pair view: traffic to a country leaves through an exit package.
struct CustomExitRow {
  int id = 0;
  std::optional<std::string> countryCode;
  std::optional<std::string> exitPackageId;
  bool operator==(const CustomExitRow&) const = default;
};

// The ranked outcome of a run.
struct BestLocationResult {
  std::vector<LocationLatency> entries;
  std::optional<std::string> clientCountryId;

  // The entry with a latency and the lowest ms.
  std::optional<LocationLatency> bestEntry() const;
  // Up to three entries with a latency outside the user's country, one per country, in rank
  // order.
  std::vector<LocationLatency> topAbroad() const;
};

class BestLocationController : public QObject {
  Q_OBJECT
 public:
  struct Inputs {
    std::vector<models::VpnCountry> countries;
    std::shared_ptr<DownloadProbe> downloadProbe;
    std::shared_ptr<LocationProbe> probe;
    std::optional<std::string> clientCountryId;
    QString rttSource = QStringLiteral("best_location");
    services::ScopePtr accountScope;  // captured now when none
    std::function<bool()> isCurrent;  // the owner's own condition
  };
  explicit BestLocationController(Inputs inputs);
  ~BestLocationController() override;

  // Starts a run unless one is in progress or the controller is disposed. Ends with the run;
  // a failure that escaped a probe ends the run as failed and is passed on.
  async::Task<void> start(bool reuse = true);
  void cancel();
  void dispose();
  void setFullCheck(bool on);
  void setMode(BestLocationMode mode);

  BestLocationResult outcome() const;
  int reused() const;
  bool isCurrent() const;
  bool running() const { return running_; }

  const std::vector<models::VpnCountry>& countries() const { return in_.countries; }
  const std::optional<std::string>& clientCountryId() const { return in_.clientCountryId; }
  BestLocationPhase phase() const { return phase_; }
  std::optional<BestLocationMode> mode() const { return mode_; }
  bool fullCheck() const { return fullCheck_; }
  const std::vector<LocationLatency>& results() const { return results_; }
  int locations() const { return locations_; }
  int completed() const { return completed_; }
  int downloadTargets() const { return downloadTargets_; }
  int downloadsDone() const { return downloadsDone_; }
  const std::optional<LocationLatency>& measuring() const { return measuring_; }
  std::optional<DownloadStage> stage() const { return stage_; }
  std::int64_t stageBytes() const { return stageBytes_; }
  std::chrono::microseconds stageElapsed() const { return stageElapsed_; }
  const services::RttVantage& vantage() const { return vantage_; }
  int attempt() const { return attempt_; }
  // A fresh object per run: the views key per-run rows with it.
  const void* runToken() const { return runToken_.get(); }
  bool disposed() const { return disposed_; }

  // Choices of the pair view that survive the page's rebuilds.
  std::vector<CustomExitRow> customRows;
  std::optional<std::string> entryId;
  std::optional<std::string> exitId;

 Q_SIGNALS:
  void changed();

 private:
  struct Target {
    models::VpnCountry country;
    models::VpnPackage package;
  };
  async::Task<void> run(bool reuse);
  async::Task<void> worker(int attempt, std::shared_ptr<std::vector<Target>> pending,
                           std::shared_ptr<size_t> next);
  async::Task<void> downloads(int attempt);
  std::vector<Target> targets() const;
  bool stopped(int attempt) const;
  void finished();
  void notify();

  Inputs in_;
  std::function<bool()> isCurrent_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  BestLocationPhase phase_ = BestLocationPhase::intro;
  std::optional<BestLocationMode> mode_;
  bool fullCheck_ = false;
  std::vector<LocationLatency> results_;
  int locations_ = 0;
  int completed_ = 0;
  int downloadTargets_ = 0;
  int downloadsDone_ = 0;
  std::optional<LocationLatency> measuring_;
  std::optional<DownloadStage> stage_;
  std::int64_t stageBytes_ = 0;
  std::chrono::microseconds stageElapsed_{0};
  services::RttVantage vantage_;
  int attempt_ = 0;
  std::shared_ptr<int> runToken_ = std::make_shared<int>(0);
  bool cancelled_ = false;
  bool disposed_ = false;
  bool running_ = false;
  QElapsedTimer stopwatch_;
};

}  // namespace tolvan::best_location
