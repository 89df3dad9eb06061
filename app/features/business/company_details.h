#pragma once

// One organization of the signed-in account: the work VPNs it grants, the
// form that writes to its administrators (a slow-speed report when it grants
// a VPN), and the user's requests to it with their replies. A send and the
// opening of replies count separately, so one never drops the other's
// result; a send runs once at a time.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class CompanyDetailsModel : public QObject {
  Q_OBJECT
  // False once the account changed: the page then shows the account-changed card.
  Q_PROPERTY(bool current READ current NOTIFY changed)
  Q_PROPERTY(QString name READ name CONSTANT)
  // {name, from, speedLimit} per grant of this company.
  Q_PROPERTY(QVariantList grants READ grants NOTIFY changed)
  Q_PROPERTY(QString noVpnBody READ noVpnBody CONSTANT)
  Q_PROPERTY(bool grantsVpn READ grantsVpn NOTIFY changed)
  // {title, status} per request to this company.
  Q_PROPERTY(QVariantList requests READ requests NOTIFY changed)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
  Q_PROPERTY(bool diagnosticsConsent READ diagnosticsConsent WRITE setDiagnosticsConsent NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY changed)
  // The texts of the opened request and its replies; empty when none is open.
  Q_PROPERTY(QStringList replies READ replies NOTIFY changed)

 public:
  CompanyDetailsModel(nlohmann::json company, int revision, QObject* parent = nullptr);
  ~CompanyDetailsModel() override;

  bool current() const;
  QString name() const;
  QVariantList grants() const;
  QString noVpnBody() const;
  bool grantsVpn() const;
  QVariantList requests() const;
  QString text() const { return text_; }
  void setText(const QString& text);
  bool diagnosticsConsent() const { return consent_; }
  void setDiagnosticsConsent(bool on);
  bool sending() const { return sending_; }
  QString message() const { return message_.value_or(QString()); }
  bool messageIsError() const { return messageIsError_; }
  QStringList replies() const;

  Q_INVOKABLE void send() { async::detach(sendNow()); }
  Q_INVOKABLE void showReplies(int index) { async::detach(showRepliesNow(index)); }
  Q_INVOKABLE void closeReplies();
  async::Task<> sendNow();
  async::Task<> showRepliesNow(int index);
  async::Task<> loadRequests();

 Q_SIGNALS:
  void changed();

 private:
  void accountChanged();
  QString companyId() const;

  nlohmann::json company_;
  int revision_;
  QString text_;
  bool consent_ = false;
  bool sending_ = false;
  std::optional<QString> message_;
  bool messageIsError_ = false;
  int sendGeneration_ = 0;
  int repliesGeneration_ = 0;
  int requestsGeneration_ = 0;
  std::vector<nlohmann::json> requests_;
  std::optional<QStringList> replies_;
  int revisionListener_ = 0;
  int stateListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
