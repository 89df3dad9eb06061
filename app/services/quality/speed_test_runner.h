#pragma once

// One speed test of the live tunnel from the inside: a leased measurement
// point, a few pings over TLS, a download of a fixed budget, the lease given
// back, and one "speed_test_completed" event. A test is capped at 15 s from
// its start; it never throws, every way out is a result and a reason.

#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/account_request_scope.h"
#include "platform/async/task.h"

class QNetworkAccessManager;
class QNetworkReply;
class QSslSocket;

namespace tolvan::http {
class CancelToken;
}

namespace tolvan::services {

enum class SpeedTestTrigger { automatic, agent };
// "auto", "agent".
std::string triggerName(SpeedTestTrigger trigger);

struct SpeedTestBudget {
  std::int64_t bytes = 0;
  std::chrono::milliseconds time{15'000};
  static std::optional<SpeedTestBudget> forTrigger(SpeedTestTrigger trigger, const QString& network);
};

struct SpeedTestRequest {
  SpeedTestTrigger trigger = SpeedTestTrigger::automatic;
  QString serviceId;
  QString protocol;
  QString network;
  std::optional<QString> region;
  SpeedTestBudget budget;
  std::optional<qint64> requestId;  // agent tests only
};

struct SpeedGrant {
  QString id;
  QString token;
  QUrl url;
  QString certificatePem;
  // A lease reply that names an IPv4 point on 19443 with the fixed byte cap and time left
  // (`hasTime` of its "expires"; it may throw when the server clock is stale).
  static std::optional<SpeedGrant> parse(const nlohmann::json& reply,
                                         const std::function<bool(qint64)>& hasTime);
};

struct SpeedDownload {
  std::int64_t total = 0;
  std::int64_t measured = 0;  // without the first chunk
  std::chrono::milliseconds measuredTime{0};
  bool timeCapped = false;
};

// Stopped from outside: "cancelled", "vpn_down".
class SpeedAbort : public std::runtime_error {
 public:
  explicit SpeedAbort(std::string reason) : std::runtime_error(reason), reason(std::move(reason)) {}
  std::string reason;
};
// The download broke a rule: "budget_exceeded", "invalid_download".
class SpeedFailure : public std::runtime_error {
 public:
  explicit SpeedFailure(std::string reason) : std::runtime_error(reason), reason(std::move(reason)) {}
  std::string reason;
};
// The point's TLS or its connection failed.
class SpeedTransportError : public std::runtime_error {
 public:
  SpeedTransportError(bool tls, const std::string& what) : std::runtime_error(what), tls(tls) {}
  bool tls;
};

// Talks to one measurement point for one test; `close` cuts everything open.
class TunnelSpeedTransport {
 public:
  TunnelSpeedTransport();
  virtual ~TunnelSpeedTransport();
  // Whole milliseconds of one request on an established connection; none on any failure.
  virtual async::Task<std::optional<std::int64_t>> ping(SpeedGrant grant,
                                                        std::chrono::milliseconds timeout);
  virtual async::Task<SpeedDownload> download(SpeedGrant grant, std::int64_t bytes,
                                              std::chrono::milliseconds timeout,
                                              std::function<bool()> alive);
  virtual void close();

 private:
  bool closed_ = false;
  std::shared_ptr<QNetworkAccessManager> manager_;
  QNetworkReply* reply_ = nullptr;
  QSet<QSslSocket*> sockets_;
};

class SpeedTestRunner {
 public:
  using Json = nlohmann::ordered_json;
  struct Ports {
    std::function<async::Task<QString>()> deviceId;
    std::function<std::shared_ptr<TunnelSpeedTransport>()> transport;
    std::function<async::Task<>(Json props)> record;
    // Milliseconds of a monotonic clock.
    std::function<qint64()> monotonicMs;
    std::function<async::Task<>(std::chrono::milliseconds)> sleep;
    std::function<ScopePtr()> captureScope;
    std::function<async::Task<nlohmann::json>(QString deviceId, QString region,
                                              std::shared_ptr<http::CancelToken> token,
                                              ScopePtr scope, std::function<bool()> guard)>
        reserve;
    std::function<async::Task<void>(QString id, QString token, ScopePtr scope)> release;
    std::function<bool(qint64 expires)> hasTime;
  };
  // The ports of a running app: the API client's leases and the recorder.
  static Ports defaultPorts();

  explicit SpeedTestRunner(Ports ports) : p_(std::move(ports)) {}

  // The recorded properties, or none when the account changed or the test is no longer wanted.
  async::Task<std::optional<Json>> run(SpeedTestRequest request, std::function<bool()> stillWanted,
                                       std::function<bool()> tunnelAlive);
  void cancel();

  static Json buildProps(const std::optional<SpeedDownload>& download, std::int64_t elapsedMs,
                         int pingsLost, int pingsSent, const std::optional<std::string>& reason,
                         const SpeedTestRequest& request, const std::string& result,
                         const std::vector<std::int64_t>& rtts);
  static std::string leaseReason(std::exception_ptr error);
  // "^[a-z][a-z0-9-]{1,24}$"
  static bool regionMatches(const QString& region);

  static constexpr int kMaxPings = 8;
  static constexpr std::chrono::milliseconds kLeaseGrace{30'000};

 private:
  Ports p_;
  bool cancelled_ = false;
  std::shared_ptr<TunnelSpeedTransport> transport_;
  std::shared_ptr<http::CancelToken> token_;
};

}  // namespace tolvan::services
