#pragma once

// The protocols-and-ports page of one service: it loads the server's plan,
// keeps the user's edited plan beside it, reviews the difference in a sheet,
// applies it in one request and follows the rollout until the change is live,
// then drops the service's cached data and reconnects its tunnel. Only the
// page that started following a service's rollout reconnects it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "app/models/protocol_ports.h"
#include "app/models/tolvan_awg_params.h"
#include "app/services/data_or_failure.h"
#include "app/services/my_vpn/my_vpn.h"
#include "platform/async/task.h"

namespace tolvan::app {

using PortsResult = services::DataOrFailure<models::ProtocolPortsState>;
using AwgResult = services::DataOrFailure<models::TolvanAWGParams>;

// The backend and connection operations the ports screens call; `real()`
// gives the app's, tests pass their own.
struct ProtocolPortsOps {
  std::function<async::Task<PortsResult>(QString)> fetch;
  std::function<async::Task<PortsResult>(QString, nlohmann::json)> update;
  std::function<async::Task<AwgResult>(QString)> loadAwg;
  std::function<async::Task<AwgResult>(QString, models::TolvanAWGParams)> saveAwg;
  std::function<async::Task<bool>(std::string, ReconnectOptions)> reconnect;
  std::function<async::Task<>(std::string)> dropCache;
  // Waits between confirmation polls; tests drive it.
  std::function<async::Task<>(std::chrono::milliseconds)> sleep;
  int confirmAttempts = 60;
  std::chrono::milliseconds confirmInterval{3'000};
  static ProtocolPortsOps real();
};

// Drops the service's cached service data; failures are ignored.
async::Task<> dropProtocolPortsServiceCache(std::string serviceId);

// The review of the pending changes, and the apply behind its button.
class ReviewSheetModel : public QObject {
  Q_OBJECT
  // [{kind, name, from (label or ""), added, removed, to {port, proto} or null}]
  Q_PROPERTY(QVariantList lines READ lines CONSTANT)
  Q_PROPERTY(int count READ count CONSTANT)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // {waiting, title, body}, or empty while there is no failure
  Q_PROPERTY(QVariantMap error READ error NOTIFY changed)

 public:
  using Apply = std::function<async::Task<PortsResult>()>;
  ReviewSheetModel(std::vector<models::PortChange> changes, Apply apply);
  ~ReviewSheetModel() override;

  QVariantList lines() const;
  int count() const { return static_cast<int>(changes_.size()); }
  bool busy() const { return busy_; }
  QVariantMap error() const;
  const std::optional<PortsResult>& failure() const { return error_; }

  Q_INVOKABLE void apply() { async::detach(applyNow()); }
  async::Task<> applyNow();
  // The user left the sheet.
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void changed();
  // The sheet closes: with the new state after an apply, or with nothing.
  void closed(const std::optional<models::ProtocolPortsState>& state);
  // The same for QML, which cannot read the state.
  void closeRequested();

 private:
  std::vector<models::PortChange> changes_;
  Apply apply_;
  bool busy_ = false;
  bool shown_ = true;
  std::optional<PortsResult> error_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

enum class ApplyStatus { idle, applying, slow, done };

struct ProtocolDetailArgs {
  models::ProtocolKind kind;
  models::PortPlan plan;
  QString serviceId;
  bool orvixExtraSupported = false;
};

class ProtocolPortsPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString serviceId READ serviceId CONSTANT)
  Q_PROPERTY(QString locationLabel READ locationLabel CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool unavailable READ unavailable NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  // "idle", "applying", "slow" or "done"
  Q_PROPERTY(QString status READ statusName NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(bool reconnected READ reconnected NOTIFY changed)
  Q_PROPERTY(bool editable READ editable NOTIFY changed)
  Q_PROPERTY(int customCount READ customCount NOTIFY changed)
  Q_PROPERTY(int pendingCount READ pendingCount NOTIFY changed)
  // Rows of the two sections: [{kind, name, desc, changed, applying, pills
  // [{port, proto, highlighted, fixed}], only22, tag {text, tone, busy} or null}]
  Q_PROPERTY(QVariantList recommended READ recommended NOTIFY changed)
  Q_PROPERTY(QVariantList others READ others NOTIFY changed)

 public:
  // How the page shows its sheet and opens a protocol; the app's push QML,
  // tests answer directly.
  using ShowReview = std::function<async::Task<std::optional<models::ProtocolPortsState>>(
      std::shared_ptr<ReviewSheetModel>)>;
  using OpenDetail =
      std::function<async::Task<std::optional<models::PortPlan>>(ProtocolDetailArgs)>;

  ProtocolPortsPageModel(QString serviceId, QString locationLabel, ProtocolPortsOps ops,
                         ShowReview showReview = {}, OpenDetail openDetail = {});
  ~ProtocolPortsPageModel() override;

  // Sends the opening event, loads the core's port choice and the ports.
  void start();

  QString serviceId() const { return serviceId_; }
  QString locationLabel() const { return locationLabel_; }
  bool loading() const { return loading_; }
  QString error() const { return error_.value_or(QString()); }
  bool unavailable() const { return unavailable_; }
  bool loaded() const { return !loading_ && !error_ && edited_.has_value(); }
  ApplyStatus status() const { return status_; }
  QString statusName() const;
  double progress() const;
  int attempt() const { return attempt_; }
  bool reconnected() const { return reconnected_; }
  bool editable() const { return status_ != ApplyStatus::applying; }
  int customCount() const;
  int pendingCount() const;
  QVariantList recommended() const { return rows(true); }
  QVariantList others() const { return rows(false); }
  const std::optional<models::PortPlan>& serverPlan() const { return server_; }
  const std::optional<models::PortPlan>& editedPlan() const { return edited_; }
  bool orvixExtraSupported() const { return orvixExtraSupported_; }
  std::vector<models::PortChange> changes() const;

  Q_INVOKABLE void load() { async::detach(loadNow()); }
  async::Task<> loadNow();
  Q_INVOKABLE void review() { async::detach(reviewNow()); }
  async::Task<> reviewNow();
  Q_INVOKABLE void openProtocol(const QString& kind);
  async::Task<> openProtocolNow(models::ProtocolKind kind);
  Q_INVOKABLE void resetAll();

  // The rollout of these services is being followed by some page.
  static std::set<std::string>& confirming();

 Q_SIGNALS:
  void changed();
  // The list goes back to its top after an apply.
  void scrollToTop();

 private:
  void take(const models::ProtocolPortsState& state);
  async::Task<> confirm();
  async::Task<> finish(models::ProtocolPortsState state, bool owner);
  QVariantList rows(bool recommended) const;

  QString serviceId_;
  QString locationLabel_;
  ProtocolPortsOps ops_;
  ShowReview showReview_;
  OpenDetail openDetail_;
  bool loading_ = true;
  std::optional<QString> error_;
  bool unavailable_ = false;
  std::optional<models::PortPlan> server_;
  std::optional<models::PortPlan> edited_;
  bool orvixExtraSupported_ = false;
  ApplyStatus status_ = ApplyStatus::idle;
  std::set<models::ProtocolKind> applyingKinds_;
  int attempt_ = 0;
  bool reconnected_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// The page's QML and its inputs, for the service with `serviceId`.
async::Task<> openProtocolPortsPage(QString serviceId, QString locationLabel);

}  // namespace tolvan::app
