#pragma once

// When a speed test runs: the backend's measurement requests (polled at most
// every 15 minutes per account and after each connect, at most 3 runs a
// day), and automatic sampling after a connect on Wi-Fi or Ethernet for a
// sampled device, at most once a day. Everything is bound to the account;
// the best-location test holds all tests off through the gate.

#include <QDateTime>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/quality/speed_test_runner.h"
#include "platform/async/task.h"

namespace tolvan::services {

struct TelemetrySampling {
  static async::Task<QString> deviceHash();
  // Lower-case hex SHA-256 of the device id as it is.
  static QString deviceHashOf(const QString& deviceId);
  static std::uint32_t fnv1a32(const QString& text);
  static int bucket(const QString& deviceHash);
  static bool includes(const QString& deviceHash, int percent);
  static async::Task<> noteTargetedRequest(const QDateTime& at);
};

struct AutoSpeedTestConfig {
  bool enabled = false;
  int samplePercent = 0;
  static AutoSpeedTestConfig decode(const std::optional<QString>& stored);
  QString encode() const;
  static AutoSpeedTestConfig parse(const nlohmann::json& reply);
  bool includes(const QString& deviceHash) const;
};

struct MeasurementRequest {
  qint64 id = 0;
  QDateTime expiresAt;  // UTC
  std::optional<qint64> serviceId;
  static std::vector<MeasurementRequest> parseBody(const nlohmann::json& reply);
  static const nlohmann::json* payload(const nlohmann::json& reply);
};

struct LiveTunnel {
  QString protocol;
  QString serviceId;
};

class SpeedTestScheduler {
 public:
  using Json = SpeedTestRunner::Json;
  struct Ports {
    std::function<async::Task<std::optional<nlohmann::json>>()> fetch;
    std::function<async::Task<QString>()> network;
    std::function<std::optional<LiveTunnel>()> liveTunnel;
    std::function<bool(const QString& serviceId)> liveTunnelUp;
    std::function<async::Task<std::optional<QString>>(QString serviceId)> cachedRegion;
    std::function<async::Task<bool>(QString serviceId)> cachedAutoAllowed;
    std::function<async::Task<QString>()> deviceHash;
    std::function<QDateTime()> clock;
    std::function<async::Task<>(std::chrono::milliseconds)> delay;
    std::function<int(int lowest, int highest)> random;  // both included
    std::function<bool()> signedIn;
    std::function<QString()> accountKey;
  };

  static SpeedTestScheduler& instance();
  // The ports of a running app.
  static Ports defaultPorts();

  SpeedTestScheduler(Ports ports, std::unique_ptr<SpeedTestRunner> runner);

  void install();
  static bool installed() { return instance().installed_; }
  void onConnected(QString serviceId, QString protocol);
  async::Task<> handleConnected(QString serviceId, QString protocol);
  async::Task<std::optional<Json>> pollAndRun(std::optional<LiveTunnel> tunnel = std::nullopt);
  void cancel();
  // An account change as the revision's listener sees it.
  void accountChanged();

  // False under the test runner: nothing runs.
  static inline bool enabled = true;
  static constexpr const char* kAutoConfigKey = "quality.speed.auto_cfg";
  static constexpr const char* kAutoAtKey = "quality.speed.auto_at";
  static constexpr const char* kAgentRunsKey = "quality.speed.agent_runs";
  static constexpr const char* kDoneRequestsKey = "quality.speed.done_requests";
  static constexpr const char* kTargetedAtKey = "quality.measure.targeted_at";
  static constexpr const char* kPollAtPrefix = "quality.measure.poll_at.";
  // The unpadded base64url of the analytics owner, "dW5rbm93bg" without one.
  static QString accountKeyOf(const std::optional<QString>& owner);

 private:
  struct Step {
    QString key;
    int accountGeneration = 0;
    std::optional<int> connectGeneration;
  };
  Step capture(std::optional<int> connectGeneration = std::nullopt) const;
  bool current(const Step& step) const;
  async::Task<std::optional<Json>> runAgent_(LiveTunnel tunnel, Step step);
  async::Task<> armAuto_(LiveTunnel tunnel, int connectGeneration);
  async::Task<std::optional<Json>> runClaimed_(SpeedTestRequest request, Step step);
  bool claim_();
  void releaseClaim_() { claimed_ = false; }
  async::Task<QString> safeNetwork_();
  async::Task<std::optional<QString>> safeRegion_(QString serviceId);
  bool autoDue_(std::optional<qint64> storedMs) const;

  Ports p_;
  std::unique_ptr<SpeedTestRunner> runner_;
  std::vector<MeasurementRequest> pending_;
  bool claimed_ = false;
  int connectGeneration_ = 0;
  int accountGeneration_ = 0;
  bool installed_ = false;
  int lastRevision_ = 0;
};

}  // namespace tolvan::services
