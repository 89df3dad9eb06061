#pragma once

// One pending invitation of the signed-in account on the accounts page:
// joining after the consent dialog, or declining. The card belongs to the
// account it was built for; after an account change it does nothing, and a
// consent given meanwhile claims nothing.

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/async/task.h"

namespace tolvan::app {

class CompanyInvitationCardState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The id of an invitation of the company data.
  Q_PROPERTY(QString invitationId READ invitationId WRITE setInvitationId NOTIFY changed)
  Q_PROPERTY(QString company READ company NOTIFY changed)
  Q_PROPERTY(bool current READ current NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool russian READ russian CONSTANT)

 public:
  explicit CompanyInvitationCardState(QObject* parent = nullptr);
  ~CompanyInvitationCardState() override;

  QString invitationId() const { return invitationId_; }
  void setInvitationId(const QString& id);
  QString company() const;
  bool current() const;
  bool busy() const { return busy_; }
  QString error() const { return error_.value_or(QString()); }
  // The account changed since the card was built.
  bool consentStale() const;
  bool russian() const { return russian_; }

  // Asks for consent in a dialog over `context`, then joins when given.
  Q_INVOKABLE void accept(QQuickItem* context) { async::detach(acceptNow(context)); }
  Q_INVOKABLE void decline() { async::detach(run("decline")); }
  async::Task<> acceptNow(QQuickItem* context);
  // The consent dialog's two ends: it opens, and it is answered.
  void consentAsked();
  async::Task<> consentAnsweredNow(bool accepted);
  async::Task<> run(std::string action);

 Q_SIGNALS:
  void changed();

 private:
  std::optional<nlohmann::json> invitation() const;

  const int revision_;
  const bool russian_;
  QString invitationId_;
  bool busy_ = false;
  std::optional<QString> error_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  int revisionListener_ = 0;
  int stateListener_ = 0;
};

}  // namespace tolvan::app
