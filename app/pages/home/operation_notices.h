#pragma once

// What the backend does to a service, as the home page and the server
// settings page show it: the dismissible card of the selected service, the
// one-line notice inside a location tile and the settings panel. Each tells
// what runs, how long it should take or how late it is; a late one is
// reported as seen once per episode of the operation.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/features/support/support_routes.h"
#include "app/models/active_services.h"
#include "app/models/vpn_activity.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The wall clock of the home notices; tests set `now`.
struct HomeNoticeClock {
  static inline std::function<models::DateTime()> now;
  static models::DateTime current() { return now ? now() : models::DateTime::now(); }
};

// The service's running work now; none when nothing runs.
std::optional<models::VpnActivity> vpnActivityOf(const models::ActiveService& service);

// The service's city in the UI language, else its location text; empty
// when neither is known.
std::string servicePlaceName(const models::ActiveService& service, const std::string& lang);
// The city alone; empty when the service names none.
std::string serviceCityName(const models::ActiveService& service, const std::string& lang);

// "1 d 2 h", "1 h 30 min", "0 min": days, hours and minutes rounded down,
// with the smaller unit left out when it is zero.
QString formatProvisioningWait(std::chrono::microseconds wait);

std::string operationTitleKey(const models::VpnActivity& activity);
std::string operationDetailKey(const models::VpnActivity& activity);
// Remaining, late or elapsed text; none when the elapsed time is unknown.
std::optional<QString> operationTimingLine(const models::VpnActivity& activity);
// The seen-notice reason of a late activity ("operation_restart_late", ...).
std::string lateOperationReason(const models::VpnActivity& activity);
// Whether two records of a service show the same run of its operation.
bool sameOperationEpisode(const models::ActiveService& before, const models::ActiveService& after);

// The support texts and links of a stuck setup. Subject and body travel as
// encoded query values, so user text cannot add mail headers.
QString provisioningSupportMessage(const std::string& serviceId, std::chrono::microseconds wait);
QUrl supportMailLink(const QString& address, const QString& subject, const QString& body);
QUrl supportBotLink(const QString& botUrl, const QString& text);

// The assistant with the message as a draft; without the assistant, the mail link.
void openSupportDraft(const QString& message);
async::Task<> contactSupportWith(QString message);

// One operation component's state: the card (with dismissal), the row notice
// and the settings panel read the same texts. A 15 s tick refreshes them.
class OperationNotice : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(OperationNoticeState)
  QML_UNCREATABLE("made by the page that shows it")
  Q_PROPERTY(bool active READ active NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString timing READ timing NOTIFY changed)
  Q_PROPERTY(QString detail READ detail NOTIFY changed)
  Q_PROPERTY(bool late READ late NOTIFY changed)
  Q_PROPERTY(QString accent READ accent NOTIFY changed)
  Q_PROPERTY(bool offersSupport READ offersSupport NOTIFY changed)
  Q_PROPERTY(QString startedAt READ startedAt NOTIFY changed)
  Q_PROPERTY(QString lateReason READ lateReasonText NOTIFY changed)
  Q_PROPERTY(bool reportLate READ reportLate NOTIFY changed)
  Q_PROPERTY(QVariantList noticeKey READ noticeKey NOTIFY changed)
  Q_PROPERTY(QString serviceId READ serviceId NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds tickInterval{15'000};

  explicit OperationNotice(QObject* parent = nullptr);
  ~OperationNotice() override;

  // New inputs: the service and the account scope it was loaded under.
  // The episode moves on unless the scope and the operation run are the same.
  void setService(const models::ActiveService& service, std::optional<int> accountRevision,
                  std::optional<QString> accountOwner);
  void clear();
  // Recomputes the texts against the clock.
  void refresh();

  const std::optional<models::VpnActivity>& activity() const { return activity_; }
  bool active() const { return activity_.has_value() && !hidden_; }
  // A dismissed card stays hidden until its inputs say otherwise.
  void setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    hidden_ = hidden;
    Q_EMIT changed();
  }
  QString title() const;
  QString timing() const { return timing_.value_or(QString()); }
  QString detail() const;
  bool late() const { return activity_ && activity_->late(); }
  QString accent() const { return late() ? QStringLiteral("#FFA25C") : QStringLiteral("#6F93FF"); }
  bool offersSupport() const { return activity_ && activity_->provisioning && activity_->overdue; }
  QString startedAt() const;
  QString lateReasonText() const {
    return late() ? QString::fromStdString(lateOperationReason(*activity_)) : QString();
  }
  // Late, and the scope it was loaded under is still the signed-in one.
  bool reportLate() const;
  QVariantList noticeKey() const { return {revision_.value_or(0), episode_}; }
  int episode() const { return episode_; }
  QString serviceId() const { return service_ ? QString::fromStdString(service_->id) : QString(); }

  // The settings panel's status line: timing and start time.
  Q_INVOKABLE QString panelStatus() const;
  Q_INVOKABLE void askSupport();
  Q_INVOKABLE void dismiss() { Q_EMIT dismissed(); }

 Q_SIGNALS:
  void changed();
  void dismissed();

 private:
  void scheduleTick();

  std::optional<models::ActiveService> service_;
  std::optional<int> revision_;
  std::optional<QString> owner_;
  std::optional<models::VpnActivity> activity_;
  std::optional<QString> timing_;
  int episode_ = 0;
  int tickGeneration_ = 0;
  bool tickPending_ = false;
  bool hidden_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
