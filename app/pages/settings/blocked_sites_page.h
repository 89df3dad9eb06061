#pragma once

// The history of sites the split rules of the running VPN blocked, newest as
// the history gives them, read again every 3 s; its clear, the switch of the
// blocked-site notices and the way to the rules. Results that arrive after
// an account change or a change of core start are dropped.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/models/blocked_site.h"
#include "app/services/my_vpn/my_vpn.h"
#include "platform/async/task.h"

namespace tolvan::app {

class BlockedSitesPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // {host, rule, time, pageShown, count} per entry, in history order.
  Q_PROPERTY(QVariantList sites READ siteRows NOTIFY changed)
  Q_PROPERTY(QString availability READ availability NOTIFY changed)
  Q_PROPERTY(bool notify READ notify NOTIFY changed)
  // The line shown instead of the list while the history cannot be read.
  Q_PROPERTY(QString historyText READ historyText NOTIFY changed)
  Q_PROPERTY(QString switchSubtitle READ switchSubtitle CONSTANT)
  Q_PROPERTY(bool permissionDenied READ permissionDenied NOTIFY changed)

 public:
  struct Ports {
    VpnClock clock;
    // The wall clock for the entries' relative times.
    std::function<models::DateTime()> now;
    // The edit-rules action of the opener; empty: open the location split editor.
    std::function<void()> editRules;
    std::function<void()> openLocationSplitEditor;
    static Ports real();
  };
  static constexpr std::chrono::milliseconds kRefresh{3'000};

  explicit BlockedSitesPageModel(Ports ports = Ports::real());
  ~BlockedSitesPageModel() override;

  bool loading() const { return loading_; }
  QVariantList siteRows() const;
  const std::vector<models::BlockedSite>& sites() const { return sites_; }
  QString availability() const { return QString::fromStdString(availability_); }
  bool notify() const { return notify_; }
  QString historyText() const;
  QString switchSubtitle() const;
  bool permissionDenied() const;
  // "just now", minutes or hours ago, else the date in the UI language.
  QString relativeTime(const models::DateTime& at) const;

  void setEditRules(std::function<void()> action) { ports_.editRules = std::move(action); }
  Q_INVOKABLE void setNotify(bool on);
  Q_INVOKABLE void clearHistory();
  Q_INVOKABLE void editRules();
  async::Task<> refresh();
  async::Task<> switchNotifications(bool on);
  async::Task<> clear();

 Q_SIGNALS:
  void changed();
  void closeRequested();

 private:
  void scheduleRefresh();
  void onAccountChange();

  Ports ports_;
  std::vector<models::BlockedSite> sites_;
  QStringList listedHosts_;  // what the trace last said the page lists
  bool loading_ = true;
  bool notify_ = true;
  std::string availability_ = "pending";
  int revisionListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// Pushes the blocked sites page on the app's navigator; `closesForRules`:
// its edit-rules action only closes it again.
async::Task<> openBlockedSitesPage(bool closesForRules);

// Loads what the location split page needs and opens it on the app's
// navigator; a failure shows as a snack bar.
async::Task<> openLocationSplitEditor();

}  // namespace tolvan::app
