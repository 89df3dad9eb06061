#pragma once

// The tunnel core's quality figures while a session of the own protocol is
// connected: one sample a minute, turned into "tunnel_quality" (two minutes
// after the connect, then every fifteen, and once at the end) and
// "carrier_rehome" (the core restarted its tunnel, lost carriers or moved
// flows off a stalled one). The same file reads and parses the core's reply;
// the home screen's traffic probe reads the parsed sample too.

#include <QDateTime>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/task.h"

namespace tolvan::services {

// The core's reply as the channel gave it (a JSON text, or already a map);
// a missing handler throws channels::MissingPluginException.
async::Task<nlohmann::json> readOrvixQuality();
// A text of 1 to 327,680 characters decoded as a JSON object; anything but
// text passes as it is; none for everything else.
nlohmann::json decodeOrvixQualityReply(const nlohmann::json& reply);

// The short code of a core error text ("auth", "network", "server_close"…).
std::optional<std::string> orvixLastErrorCode(const std::optional<std::string>& text);
// Nearest rank; none for no values.
std::optional<std::int64_t> percentile(std::vector<std::int64_t> values, double p);

struct OrvixQualitySample {
  QDateTime at;
  bool live = true;
  std::optional<std::string> tunnelGeneration;
  int carriers = 0;
  std::int64_t linkDrops = 0;
  std::optional<std::string> lastError;
  std::vector<std::int64_t> rttSamples;
  std::vector<std::int64_t> jitterSamples;
  std::int64_t stalls = 0;
  std::int64_t stallMaxMs = 0;
  std::int64_t carrierStallMs = 0;
  std::int64_t rehomedFlows = 0;
  std::int64_t tcpRetransmits = 0;
  std::int64_t kernelRetransmits = 0;
  bool kernelRttSeen = false;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  std::optional<bool> batteryOptOn;
  std::map<std::string, std::int64_t> stages;
  // How long ago the carriers last heard from the node (none: nothing
  // since the tunnel came up, or a core that does not say), how long ago
  // the tunnel came up (none: not said) and how often an idle carrier asks
  // the node (0: not said).
  std::optional<std::int64_t> heardMs;
  std::optional<std::int64_t> upMs;
  std::int64_t heardEveryMs = 0;
  // How long ago an outside engine's peer, silent, was asked for an answer
  // it has not given yet (none: no ask open; the core asks by itself).
  std::optional<std::int64_t> askedMs;

  static std::optional<OrvixQualitySample> parse(const nlohmann::json& reply, const QDateTime& at);
  // Both carry a tunnel generation and they differ: the core started a new tunnel.
  bool restartedSince(const OrvixQualitySample& other) const;
};

// The figures of a window of samples over `base`, in the event's order.
nlohmann::ordered_json qualityWindowProps(const OrvixQualitySample& base, bool final,
                                          const std::vector<OrvixQualitySample>& window);

class TunnelQualityMonitor : public std::enable_shared_from_this<TunnelQualityMonitor> {
 public:
  using Json = nlohmann::ordered_json;
  struct Ports {
    std::function<QDateTime()> clock;
    std::function<async::Task<nlohmann::json>()> reader;
    std::function<async::Task<>(std::string name, Json props)> sender;
    std::function<async::Task<std::optional<QString>>()> network;
    // Runs `tick` every interval until the returned handle is dropped;
    // empty: a Qt timer.
    std::function<std::shared_ptr<void>(std::chrono::milliseconds, std::function<void()>)> every;
    // Waits; empty: the event loop's timer.
    std::function<async::Task<>(std::chrono::milliseconds)> sleep;
  };
  struct Result {
    std::optional<bool> batteryOptOn;
    std::optional<std::string> lastErrorCode;
  };

  static std::shared_ptr<TunnelQualityMonitor> create(Ports ports);

  void start(std::string serviceId);
  void stop();
  async::Task<> poll();
  async::Task<std::optional<Result>> finish();
  async::Task<std::map<std::string, std::int64_t>> connectStages();

  const std::optional<std::string>& serviceId() const { return serviceId_; }
  bool running() const { return serviceId_.has_value(); }

  // False under the test runner: no monitor starts.
  static inline bool enabled = true;
  static void resetForTesting();

 private:
  explicit TunnelQualityMonitor(Ports ports) : p_(std::move(ports)) {}
  async::Task<std::optional<OrvixQualitySample>> sample_();
  async::Task<std::optional<QString>> net_();
  void take_(const OrvixQualitySample& s);
  async::Task<> rehome_(OrvixQualitySample s);
  async::Task<> flushRehome_(QDateTime t);
  async::Task<> report_(bool final);
  static bool allowQuality_(const QDateTime& t);
  async::Task<> sleep_(std::chrono::milliseconds d);

  Ports p_;
  std::optional<std::string> serviceId_;
  std::optional<std::string> protocol_;
  std::shared_ptr<void> timer_;
  std::vector<OrvixQualitySample> window_;
  std::optional<OrvixQualitySample> lastReported_;
  std::optional<OrvixQualitySample> lastRehome_;
  std::optional<OrvixQualitySample> lastTaken_;
  std::optional<QDateTime> nextReportAt_;
  bool polling_ = false;
  bool unavailable_ = false;
  std::int64_t sessionRx_ = 0;
  std::int64_t sessionTx_ = 0;
  bool countersMonotonic_ = true;
  int rehomeCount_ = 0;
  std::optional<std::string> rehomeCause_;
  std::int64_t rehomeGapMs_ = 0;
  std::optional<QDateTime> carrierlessSince_;
  std::optional<std::string> carrierlessCause_;
  std::optional<QString> lastNetwork_;
  std::optional<std::string> lastErrorCode_;
  std::optional<bool> batteryOptOn_;

  // Shared by every monitor of the process: the caps of the two events.
  static inline std::deque<QDateTime> qualitySent_;
  static inline std::optional<QDateTime> lastRehomeSent_;
};

}  // namespace tolvan::services
