#pragma once

// Whether a candidate server answers from this network, and how fast: a TCP
// connection to its SSH port and a greeting that begins with "SSH-". A
// server silent on its own port is tried at once on a fixed list of fallback
// ports, raced against each other.

#include <QAbstractSocket>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/pick/nopay_pick_budgets.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

struct ProbeTarget {
  QString cid;
  QString kind;  // "single" or "entry"
  QString label;
  QString host;
  int port = 22;
  QString region;
};

struct ProbeResult {
  QString cid;
  bool ok = false;
  std::int64_t ms = 0;
  std::int64_t tries = 0;
  std::optional<QString> errCode;
  int port = 22;
};

class SshBannerProbeRunner {
 public:
  using OnResult = std::function<void(const ProbeResult&)>;

  explicit SshBannerProbeRunner(const NopayClock& clock) : clock_(clock) {}

  // All targets at once; `onResult` hears each as soon as it is known.
  async::Task<std::vector<ProbeResult>> probeAll(std::vector<ProbeTarget> targets,
                                                 NopayProbeSpec spec, OnResult onResult);
  async::Task<ProbeResult> probeOne(ProbeTarget target, NopayProbeSpec spec);

  static constexpr int kFallbackPorts[] = {2083, 2087, 2096, 8880, 24443, 44443};

  // Ends every probe started so far: their sockets close at once and they
  // try nothing more (a finished pick has no use for their answers).
  void stopAll();

  // The probes started under one stop; each wait registers its wake-up here.
  struct Stop {
    bool stopped = false;
    int next = 0;
    std::map<int, std::function<void()>> wakeups;
  };

  // What a failed connect reports, as the error word of a probe.
  struct SocketFailure {
    QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
    QString message, osMessage;
  };
  static QString socketCode(const SocketFailure& failure);

 private:
  async::Task<std::optional<int>> raceFallbackPorts_(ProbeTarget target,
                                                     std::chrono::milliseconds timeout,
                                                     std::shared_ptr<Stop> stop);
  // None on a greeting, else the error word; never fails.
  async::Task<std::optional<QString>> once_(ProbeTarget target, std::chrono::milliseconds timeout,
                                            std::shared_ptr<Stop> stop);
  std::int64_t msSince(Micros start) const;

  const NopayClock& clock_;
  std::shared_ptr<Stop> stop_ = std::make_shared<Stop>();
};

}  // namespace tolvan::nopay
