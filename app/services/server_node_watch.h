#pragma once

// Follows the server node behind the connected service: the backend can
// move a service to another node while its tunnel is up. A changed node is
// followed only once a second, fresh answer 20 s later confirms it, at most
// three times per node; while the tunnel is down the service's cached
// profile is dropped instead, so the next connect fetches one for the new
// node. The last accepted node is kept in "server_node_watch.v1".

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "platform/async/task.h"

namespace tolvan::services {

class ServerNodeWatch {
 public:
  static constexpr const char* kPreferenceKey = "server_node_watch.v1";
  static constexpr std::chrono::seconds kTickEvery{120};
  static constexpr std::chrono::seconds kMinCheckAge{120};
  static constexpr std::chrono::seconds kIdleCheckAge{600};
  static constexpr std::chrono::seconds kConfirmAfter{20};
  static constexpr std::chrono::seconds kBackoff{1800};
  static constexpr int kMaxFollows = 3;

  struct Ports {
    // The owner of the current access token.
    std::function<QString()> owner;
    // The host of the service's cached signed profile when it is the
    // current owner's; none otherwise.
    std::function<std::optional<QString>(const std::string& serviceId)> runningHost;
    std::function<async::Task<>(std::string serviceId)> invalidateProfile;
    std::function<async::Task<OrvixNodeRevisionAnswer>(std::string serviceId, bool fresh)>
        nodeRevision;
    // The connection manager's follow (in place or by reconnecting) and its
    // test that the service's tunnel is up or coming up.
    std::function<async::Task<bool>(std::string serviceId)> follow;
    std::function<async::Task<bool>(std::string serviceId)> live;
    std::function<bool()> holdingAppTraffic;
    std::function<bool()> foreground;
  };

  ServerNodeWatch(Ports ports, app::VpnClock clock);
  ~ServerNodeWatch();
  ServerNodeWatch(const ServerNodeWatch&) = delete;
  ServerNodeWatch& operator=(const ServerNodeWatch&) = delete;

  // Off: noteConnected, tick and observe do nothing.
  static inline bool enabled = true;

  // After a connect that is not a split-tunnel one: forgets the remembered
  // node, restarts the 120 s ticks and takes a new baseline.
  async::Task<> noteConnected(std::string serviceId);
  async::Task<> tick();
  // A fresh service list; an empty id: no service is active.
  async::Task<> observe(std::string serviceId);
  async::Task<> check(std::string serviceId, bool force = false, bool atConnect = false);

  struct Remembered {
    std::string service;
    std::string node;
  };
  // The remembered node when the current owner wrote it.
  async::Task<std::optional<Remembered>> remembered() const;

  std::optional<std::string> pendingNode() const { return pendingNode_; }
  int followCount() const { return followCount_; }
  bool busy() const { return busy_; }

  // The app counts as in the foreground without a known state, or when active.
  static bool appInForeground();

 private:
  async::Task<> checkBody_(std::string serviceId, bool atConnect);
  async::Task<> remember_(std::string serviceId, std::string node);
  void startTicks_();
  void scheduleTick_(int generation);
  std::chrono::milliseconds now_() const { return clock_.now(); }
  async::Task<> sleep_(std::chrono::milliseconds delay);

  Ports ports_;
  app::VpnClock clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<std::string> current_;
  int tickGeneration_ = 0;
  bool busy_ = false;
  std::map<std::string, std::chrono::milliseconds> backoffUntil_;
  std::set<std::string> hostCompared_;
  std::optional<std::chrono::milliseconds> lastCheck_;
  std::optional<std::string> pendingNode_;
  int followCount_ = 0;
};

}  // namespace tolvan::services
