#pragma once

// The invitation to the free users' community on home: the messenger
// channel and the user's own referral link. It shows at most once in 7 days
// per account, never within 30 days of a dismissal, and only while the
// tunnel of its own free service is up. A card checks once, when it is
// made; home makes a new one for another service.

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/models/referral.h"
#include "app/services/account_request_scope.h"
#include "app/services/data_or_failure.h"
#include "app/services/vpn_protocol/vpn_protocol.h"
#include "platform/async/task.h"

namespace tolvan::app {

class FreeCommunityCardState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString serviceId READ serviceId WRITE setServiceId NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)

 public:
  using Check = std::function<bool()>;
  struct Ports {
    std::function<qint64()> nowMs;  // epoch milliseconds
    std::function<std::string()> activeServiceId;
    std::function<services::ScopePtr()> captureScope;
    std::function<async::Task<vpn::ConnectionStatus>(Check)> tunnelStatus;
    std::function<async::Task<services::DataOrFailure<models::ReferralSummary>>(
        services::ScopePtr, Check)>
        referralSummary;
    std::function<void(const QString&)> copy;
    std::function<void(const QString&)> open;
    std::function<void(const QString&)> snack;
    std::function<void(const std::string&, nlohmann::ordered_json)> track;
    QString telegramUrl;
    // The service's own web-site domains; each is accepted bare and with "www.".
    QStringList siteDomains;
    static Ports real();
  };
  // What a card made by QML uses; tests replace it.
  static std::function<Ports()>& portsFactory();
  static constexpr qint64 kShowEveryMs = 604'800'000;         // 7 days
  static constexpr qint64 kDismissSnoozeMs = 2'592'000'000LL;  // 30 days

  explicit FreeCommunityCardState(QObject* parent = nullptr);
  FreeCommunityCardState(QString serviceId, Ports ports, QObject* parent = nullptr);
  ~FreeCommunityCardState() override;

  QString serviceId() const { return serviceId_; }
  // Taken once: a card belongs to one service for its life.
  void setServiceId(const QString& id);
  bool shown() const { return visible_ && current(); }
  bool current() const;

  // Starts the one check; QML's card starts it once it is complete.
  void start();
  async::Task<> check();
  async::Task<> invite();
  async::Task<> dismiss();
  Q_INVOKABLE void telegram();
  Q_INVOKABLE void inviteFriends() { async::detach(invite()); }
  Q_INVOKABLE void close() { async::detach(dismiss()); }

  // Whether `link` is a referral link of the service's own sites.
  static bool acceptedInvite(const QString& link, const QStringList& siteDomains);
  static std::string snoozeKey(const QString& owner);
  static std::string shownKey(const QString& owner);

  void classBegin() override {}
  void componentComplete() override { start(); }

 Q_SIGNALS:
  void changed();

 private:
  QString serviceId_;
  Ports ports_;
  services::ScopePtr scope_;
  bool visible_ = false;
  bool started_ = false;
  int revisionListener_ = -1;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
