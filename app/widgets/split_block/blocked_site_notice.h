#pragma once

// The banner laid over the whole app when a split rule of the running VPN
// blocked a new site. While the app is in front and a service is active, the
// history is read every 3 s; a new host shows for 6 s, never one that was in
// the history before the watch began, and the same host at most once per
// 600 s. A change of core start or account starts the watch afresh.

#include <QDateTime>
#include <QObject>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/blocked_site.h"
#include "app/services/my_vpn/my_vpn.h"
#include "platform/async/task.h"

namespace tolvan::app {

// Chooses the site the banner shows from one history read.
class BlockedSiteNoticeGate {
 public:
  using Clock = std::function<std::chrono::milliseconds()>;
  explicit BlockedSiteNoticeGate(Clock clock) : clock_(std::move(clock)) {}
  std::optional<models::BlockedSite> next(const std::vector<models::BlockedSite>& sites);
  static constexpr std::chrono::milliseconds kHostQuiet{600'000};

 private:
  Clock clock_;
  std::int64_t lastSeen_ = -1;
  std::map<std::string, std::chrono::milliseconds> hostTimes_;
};

class BlockedSiteNoticeState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString host READ host NOTIFY changed)
  Q_PROPERTY(int sequence READ sequence NOTIFY changed)
  Q_PROPERTY(QString serviceId READ serviceId NOTIFY changed)
  Q_PROPERTY(bool resumed READ resumed WRITE setResumed NOTIFY changed)

 public:
  // What the notice asks of the rest of the app; tests replace them.
  struct Ports {
    VpnClock clock;
    std::function<std::string()> activeServiceId;
    std::function<void()> openBlockedSites;
    static Ports real();
  };
  static constexpr std::chrono::milliseconds kPoll{3'000};
  static constexpr std::chrono::milliseconds kShown{6'000};

  explicit BlockedSiteNoticeState(QObject* parent = nullptr);
  BlockedSiteNoticeState(Ports ports, QObject* parent);
  ~BlockedSiteNoticeState() override;

  bool shown() const { return site_.has_value(); }
  QString host() const { return site_ ? QString::fromStdString(site_->host) : QString(); }
  int sequence() const { return site_ ? static_cast<int>(site_->seq) : -1; }
  QString serviceId() const { return QString::fromStdString(ports_.activeServiceId()); }
  bool resumed() const { return resumed_; }
  void setResumed(bool resumed);

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  async::Task<> check();
  // The hook the app's root sets: opens the blocked sites page.
  static inline std::function<void()> openPageHook;

 Q_SIGNALS:
  void changed();

 private:
  void start();
  void schedulePoll();
  void hide();
  void withdrawStale();

  Ports ports_;
  std::unique_ptr<BlockedSiteNoticeGate> gate_;
  std::shared_ptr<const void> watched_;
  bool hasWatched_ = false;
  std::optional<models::BlockedSite> site_;
  int hideGeneration_ = 0;
  bool resumed_ = true;
  bool checking_ = false;
  int revisionListener_ = 0;
  int availabilityListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
