#pragma once

// A start from a cached profile, tried up to four times within a budget.
// It tells a network that was not ready (the physical network changed, went
// away, or a carrier timed out) apart from a profile the node no longer
// takes: only the latter is reported stale, so that the connect enrols
// afresh. Each attempt is torn down before the next, so two tunnels never
// overlap.

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/vpn_protocol/vpn_protocol.h"
#include "platform/async/task.h"

namespace tolvan::orvix {

// The physical network as one text: per interface its addresses (IPv6 as the
// /64 prefix), tunnels and loopback left out. Empty: no usable network; none:
// the interfaces could not be listed.
class OrvixNetworkFingerprint {
 public:
  struct Interface {
    QString name;
    std::vector<QString> addresses;
  };
  static std::optional<QString> read();
  static QString fromInterfaces(const std::vector<Interface>& interfaces);
  // The interface list; tests put their own.
  static inline std::function<std::optional<std::vector<Interface>>()> lister;
};

enum class OrvixCachedFailure { network, profile, terminal };

struct OrvixCachedStartBudget {
  std::chrono::milliseconds whole{36'000};
  std::chrono::milliseconds reserve{5'000};
  int maxAttempts = 4;
  std::chrono::milliseconds networkPoll{500};
  int maxBusyRetries = 2;
  std::chrono::milliseconds busyPause{2'500};
  std::chrono::milliseconds busyMinimumLeft{7'500};
};

struct OrvixCachedStartOutcome {
  std::optional<vpn::ConnectResult> result;  // none: started
  bool stale = false;
  int startAttempts = 0;
  int firstAttemptMs = 0;
  int nativeMs = 0;
  int networkChanges = 0;
  std::optional<std::string> retryCause;
};

class OrvixCachedStart {
 public:
  using StillWanted = std::function<bool()>;
  std::function<async::Task<std::optional<vpn::ConnectResult>>(StillWanted)> start;
  std::function<async::Task<void>()> abort;
  std::function<std::optional<QString>()> fingerprintReader = &OrvixNetworkFingerprint::read;
  std::function<bool()> isCurrent;
  OrvixCachedStartBudget budget;
  bool strictAbort = false;

  async::Task<OrvixCachedStartOutcome> run();

  static OrvixCachedFailure classify(const vpn::ConnectResult& result, bool networkChanged = false,
                                     std::optional<bool> linkUp = std::nullopt, bool cut = false);
  static bool startInterrupted(const std::string& detail);
  static bool windowsAdapterBusy(const std::string& text);
  static bool staleProfileFailure(const vpn::ConnectResult& result);
};

}  // namespace tolvan::orvix
