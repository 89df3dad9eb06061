#pragma once

// The card that turns IPv4 and IPv6 on or off for one service. The node
// applies a change slowly, so an accepted change is read back until it is in
// force; only then is the service's tunnel reconnected (at once when IPv6
// goes off, since the tunnel must not keep an address that is going away).

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/ip_family_preference.h"
#include "app/services/data_or_failure.h"
#include "platform/async/task.h"

namespace tolvan::app {

using IpFamilyResult = services::DataOrFailure<models::IpFamilyPreference>;

struct IpFamilyPorts {
  std::function<async::Task<IpFamilyResult>(QString)> fetch;
  std::function<async::Task<IpFamilyResult>(QString, bool ipv4, bool ipv6)> update;
  std::function<async::Task<>(std::chrono::milliseconds)> sleep;
  // Starts the reconnect of the service's running tunnel; not awaited.
  std::function<void(std::string)> reconnect;
  // The "setting" event of a change the backend accepted.
  std::function<void(std::string setting, bool value, std::string serviceId)> recordSetting;
};

// What the confirmation reads found.
struct IpFamilyConfirmation {
  bool finishedWithoutApplying = false;
  std::optional<models::IpFamilyPreference> latest;
  bool matched = false;
};

// The translation key of a change refused on the shown flags; none when it may be sent.
std::optional<QString> ipFamilyLocalRefusal(const models::IpFamilyPreference& shown, bool ipv4,
                                            bool ipv6);

class IpFamilySectionModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // A shared-tier card whose first read failed shows nothing.
  Q_PROPERTY(bool hidden READ hidden NOTIFY changed)
  Q_PROPERTY(bool sharedOnly READ sharedOnly CONSTANT)
  Q_PROPERTY(QString loadError READ loadError NOTIFY changed)
  Q_PROPERTY(bool hasPreference READ hasPreference NOTIFY changed)
  // {label, value, switchable, busy, hint}
  Q_PROPERTY(QVariantMap ipv4 READ ipv4Tile NOTIFY changed)
  Q_PROPERTY(QVariantMap ipv6 READ ipv6Tile NOTIFY changed)
  // "applying", "applied" or empty.
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString applyStatusText READ applyStatusText NOTIFY changed)
  Q_PROPERTY(QString toggleError READ toggleError NOTIFY changed)

 public:
  IpFamilySectionModel(QString serviceId, bool sharedOnly, IpFamilyPorts ports,
                       int verifyAttempts = 60,
                       std::chrono::milliseconds verifyInterval = std::chrono::seconds(3),
                       std::function<void(const models::IpFamilyPreference&)> onChanged = {});
  ~IpFamilySectionModel() override;

  bool loading() const { return loading_; }
  bool hidden() const { return sharedOnly_ && !loading_ && loadError_.has_value(); }
  bool sharedOnly() const { return sharedOnly_; }
  QString loadError() const { return loadError_.value_or(QString()); }
  bool hasPreference() const { return preference_.has_value(); }
  const std::optional<models::IpFamilyPreference>& preference() const { return preference_; }
  QVariantMap ipv4Tile() const;
  QVariantMap ipv6Tile() const;
  QString phase() const;
  QString applyStatusText() const;
  QString toggleError() const { return toggleError_.value_or(QString()); }
  bool pending() const { return pendingFamily_.has_value(); }

  Q_INVOKABLE void load();
  async::Task<> loadNow();
  Q_INVOKABLE void toggle(bool ipv4, bool value);
  async::Task<> toggleNow(bool ipv4, bool value);

 Q_SIGNALS:
  void changed();

 private:
  async::Task<IpFamilyConfirmation> confirmApplied(bool ipv4, bool ipv6);

  QString serviceId_;
  bool sharedOnly_;
  IpFamilyPorts ports_;
  int verifyAttempts_;
  std::chrono::milliseconds verifyInterval_;
  std::function<void(const models::IpFamilyPreference&)> onChanged_;
  bool loading_ = true;
  std::optional<models::IpFamilyPreference> preference_;
  std::optional<QString> loadError_;
  std::optional<QString> pendingFamily_;
  std::optional<QString> toggleError_;
  enum class Phase { applying, applied };
  std::optional<Phase> phase_;
  QString familyLabel_ = QStringLiteral("IPv6");
  bool enabling_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
