#pragma once

// The split tunnelling page: the account's domain and address rules, each
// sent direct or out through another own service, a built-in preset of
// domains written in one step, and a connect that starts the split tunnel
// with the rules in force. Every write goes to the backend first and the list
// is then read again; nothing is changed locally.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/relay_routing_rule.h"
#include "app/services/data_or_failure.h"
#include "app/services/my_api.h"
#include "app/services/split_tunnel_xray_config_builder.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The backend and the connection manager as the page uses them.
struct SplitTunnelApi {
  std::function<async::Task<services::DataOrFailure<std::vector<models::ActiveService>>>()>
      getActiveServices;
  std::function<async::Task<services::DataOrFailure<std::vector<models::RelayRoutingRule>>>()>
      getRoutingRules;
  std::function<async::Task<services::DataOrFailure<models::RelayRoutingRule>>(
      services::RelayRuleChange)>
      addRule;
  std::function<async::Task<services::DataOrFailure<models::RelayRoutingRule>>(
      QString, services::RelayRuleChange)>
      updateRule;
  std::function<async::Task<services::DataOrFailure<>>(QString, QString)> deleteRule;
  std::function<async::Task<bool>(std::vector<models::ActiveService>,
                                  std::vector<models::RelayRoutingRule>)>
      connectSplitTunnel;
  // None while the split tunnel runs, else the selected protocol.
  std::function<std::optional<vpn::VPNProtocolType>()> currentProtocol;
  std::function<std::optional<std::string>()> exclusionServiceId;
  static SplitTunnelApi real();
};

class SplitTunnelingPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  // "shared", "rules" or "none": which block the body shows.
  Q_PROPERTY(QString block READ block NOTIFY changed)
  Q_PROPERTY(bool oneService READ oneService NOTIFY changed)
  // {id, target, destination, direct} per site rule.
  Q_PROPERTY(QVariantList rules READ ruleRows NOTIFY changed)
  Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)
  // {kind, title, body} of the question waiting for the user; empty when none.
  Q_PROPERTY(QVariantMap question READ question NOTIFY changed)

 public:
  explicit SplitTunnelingPageModel(SplitTunnelApi api = SplitTunnelApi::real());
  ~SplitTunnelingPageModel() override;

  bool loading() const { return loading_; }
  QString errorText() const { return errorText_.value_or(QString()); }
  QString block() const;
  bool oneService() const { return owned().size() == 1; }
  QVariantList ruleRows() const;
  bool connecting() const { return connecting_; }
  QString statusText() const { return statusText_.value_or(QString()); }
  bool canConnect() const { return !connecting_ && !rules_.empty(); }
  QVariantMap question() const { return question_; }

  std::vector<const models::ActiveService*> owned() const;
  std::vector<models::RelayRoutingRule> siteRules() const;
  const std::vector<models::RelayRoutingRule>& rules() const { return rules_; }
  // The exit label of a rule: its service's label when that service is
  // loaded; a missing one when it is not; else direct.
  QString destinationLabel(const models::RelayRoutingRule& rule) const;

  // {id, label} of the owned services other than the rule's source.
  Q_INVOKABLE QVariantList destinationsFor(const QString& ruleId) const;
  // The validator's error key for the text, or "" when it passes.
  Q_INVOKABLE QString checkTarget(const QString& text) const;
  Q_INVOKABLE void submitRule(const QString& ruleId, const QString& text,
                              const QString& destinationId);
  Q_INVOKABLE void removeRule(const QString& ruleId);
  Q_INVOKABLE void applyPresetAsync(const QString& presetId, const QString& destinationId);
  Q_INVOKABLE QVariantList presets() const;
  Q_INVOKABLE void connect();
  Q_INVOKABLE void reload();
  Q_INVOKABLE void answer(bool yes);

  async::Task<> load();
  async::Task<> saveRule(std::optional<std::string> ruleId, std::string text,
                         std::optional<std::string> destinationId);
  // After the user confirmed the delete.
  async::Task<> performDelete(models::RelayRoutingRule rule);
  async::Task<> deleteRule(std::string ruleId);
  async::Task<> applyPreset(std::string presetId, std::optional<std::string> destinationId);
  async::Task<> connectNow();
  vpn::SplitTunnelProtocolPlan protocolPlan() const;
  QString lastSnack() const { return lastSnack_; }

 Q_SIGNALS:
  void changed();
  void snack(const QString& text, const QString& severity, const QString& reason);

 private:
  // Asks the user; none when the page went away first.
  async::Task<std::optional<bool>> ask(QString kind, QString title, QString body);
  void showSnack(const QString& text, const QString& severity, const QString& reason);
  QString serviceLabel(const models::ActiveService& service) const;
  const models::ActiveService* serviceById(const std::string& id) const;

  SplitTunnelApi api_;
  bool loading_ = true;
  std::vector<models::ActiveService> services_;
  std::vector<models::RelayRoutingRule> rules_;
  bool servicesFailed_ = false;
  std::optional<QString> errorText_;
  bool connecting_ = false;
  std::optional<QString> statusText_;
  QVariantMap question_;
  int questionSerial_ = 0;
  std::shared_ptr<async::Completer<bool>> answer_;
  QString lastSnack_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// Pushes the page on the app's navigator (the assistant's way to it).
inline const QString kSplitTunnelingRoute = QStringLiteral("Split Tunneling Page");
async::Task<> openSplitTunnelingPage();

QString splitTunnelUnavailableText();
QString splitTunnelProtocolSwitchText(const vpn::SplitTunnelProtocolPlan& plan);

}  // namespace tolvan::app
