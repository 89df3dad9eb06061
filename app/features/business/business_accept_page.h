#pragma once

// The page of a company invitation link: the invitation's preview, joining
// after the user's consent, declining, and "Later". Answering or "Later"
// clears the pending token; a result of an earlier account or load is
// dropped, and a consent given after the account changed claims nothing.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class BusinessAcceptPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString token READ token WRITE setToken NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool hasPreview READ hasPreview NOTIFY changed)
  Q_PROPERTY(QString company READ company NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // The account changed since the consent was asked: the dialog says so.
  Q_PROPERTY(bool consentStale READ consentStale NOTIFY changed)
  Q_PROPERTY(bool russian READ russian CONSTANT)

 public:
  explicit BusinessAcceptPageState(QObject* parent = nullptr);
  ~BusinessAcceptPageState() override;

  QString token() const { return token_; }
  void setToken(const QString& token);
  bool signedIn() const;
  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  bool hasPreview() const { return preview_.has_value(); }
  QString company() const;
  QString error() const { return error_.value_or(QString()); }
  bool consentStale() const;
  bool russian() const { return russian_; }

  // The consent dialog opens: the account it is asked for is remembered.
  Q_INVOKABLE void consentAsked();
  // The dialog's answer; only true, for the same account, claims.
  Q_INVOKABLE void consentAnswered(bool accepted) { async::detach(consentAnsweredNow(accepted)); }
  Q_INVOKABLE void decline() { async::detach(run("decline")); }
  Q_INVOKABLE void later() { async::detach(laterNow()); }
  async::Task<> load();
  async::Task<> consentAnsweredNow(bool accepted);
  async::Task<> laterNow();

 Q_SIGNALS:
  void changed();
  void closeRequested();

 private:
  void accountChanged();
  async::Task<> run(std::string action);
  async::Task<> finish();

  QString token_;
  bool russian_ = false;
  bool loading_ = false, busy_ = false;
  std::optional<nlohmann::json> preview_;
  std::optional<QString> error_;
  int loadGeneration_ = 0;
  std::optional<int> consentRevision_;
  int revisionListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
