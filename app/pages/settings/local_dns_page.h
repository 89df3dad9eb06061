#pragma once

// The account's local DNS rules on this computer: domains whose lookups go
// to resolvers of the local network while the core's tunnel runs. The page
// edits the account it opened under; after an account change it stays
// disabled. Saved rules reach the core at its next start.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "app/services/account_request_scope.h"
#include "platform/async/task.h"

namespace tolvan::app {

class LocalDnsPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString rules READ rules WRITE setRules NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // The field and the save button: not busy, and still the page's account.
  Q_PROPERTY(bool editable READ editable NOTIFY changed)
  // Under the field: "local_dns_invalid" after a refused save, else empty.
  Q_PROPERTY(QString fieldError READ fieldError NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)

 public:
  explicit LocalDnsPageState(QObject* parent = nullptr);
  ~LocalDnsPageState() override;

  // The field's validator: none when the text parses.
  static std::optional<QString> validate(const QString& text);

  QString rules() const { return rules_; }
  void setRules(const QString& text);
  bool busy() const { return busy_; }
  bool editable() const;
  QString fieldError() const { return fieldError_; }
  QString message() const { return message_; }

  Q_INVOKABLE void start();
  async::Task<> load_();
  Q_INVOKABLE void save();
  async::Task<> save_();

 Q_SIGNALS:
  void changed();

 private:
  void accountChanged();

  services::ScopePtr scope_;
  QString rules_;
  bool busy_ = true;
  QString fieldError_;
  QString message_;
  int revisionListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
