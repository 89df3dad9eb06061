#pragma once

// Tells whether a connected tunnel still carries traffic and what to do
// about one that does not: reconnect once per stretch, then give up and try
// again after growing gaps (120, 300, 900, 1800 s).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::services {

enum class TunnelHealth { alive, dead, unknown };
enum class TunnelHealthAction { none, reconnect, giveUp };
// "alive", "dead", "unknown"; "none", "reconnect", "give_up".
std::string wordOf(TunnelHealth verdict);
std::string wordOf(TunnelHealthAction action);

class TunnelHealthWatchdog {
 public:
  using Ms = std::chrono::milliseconds;
  struct Settings {
    std::function<async::Task<bool>()> probe;
    std::function<async::Task<bool>()> hasNetwork;
    std::function<bool()> isConnected;
    std::function<bool()> busy;
    int maxProbes = 2;
    int reconnectBudget = 6;
    Ms probeGap{3'000};
    Ms settleDelay{2'000};
    std::vector<Ms> retryGaps{Ms{120'000}, Ms{300'000}, Ms{900'000}, Ms{1'800'000}};
    Ms networkChangeSpacing{600'000};
    std::function<Ms()> now;
    std::function<async::Task<>(Ms)> sleep;
  };

  explicit TunnelHealthWatchdog(Settings settings) : s_(std::move(settings)) {}
  TunnelHealthWatchdog(TunnelHealthWatchdog&&) = default;
  // An inspection still waiting when its watchdog goes ends on its own.
  ~TunnelHealthWatchdog() {
    if (alive_) *alive_ = false;
  }

  async::Task<TunnelHealth> inspect(bool settle = true);
  TunnelHealthAction decide(TunnelHealth verdict);
  void sessionStarted();
  void userConnected();
  void beginRecovery() { recovery_ = true; }
  // A wake or network change buys one reconnect, refused while one is
  // pending or within the spacing of the last recovery it led to.
  bool networkChanged(std::string trigger);
  void noteNetworkChange(std::string word = "network_change") { networkChanged(std::move(word)); }

  const std::string& trigger() const { return trigger_; }
  std::optional<Ms> nextRetryAt() const { return nextRetryAt_; }
  int session() const { return session_; }
  int reconnects() const { return reconnects_; }

 private:
  void resetRetry();

  Settings s_;
  int session_ = 0;
  std::optional<int> inspecting_;
  int reconnects_ = 0;
  bool reconnected_ = false;
  std::optional<std::string> pendingChange_;
  std::optional<Ms> lastNetworkRecoveryAt_;
  std::optional<Ms> nextRetryAt_;
  int backoffIndex_ = 0;
  std::string trigger_ = "dead";
  bool recovery_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::services
