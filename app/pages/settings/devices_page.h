#pragma once

// The account's signed-in sessions, one per device and sign-in, with the
// way to end any other one or all others at once. After a revoke the list
// is trimmed at once and then read again from the server.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/account_session.h"
#include "platform/async/task.h"

namespace tolvan::app {

class DevicesPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // Cards: id, current, title, build, ip, login, lastSeen, signedIn, busy.
  Q_PROPERTY(QVariantList sessions READ sessions NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool revokingOthers READ revokingOthers NOTIFY changed)
  Q_PROPERTY(bool anyBusy READ anyBusy NOTIFY changed)
  Q_PROPERTY(int othersCount READ othersCount NOTIFY changed)

 public:
  explicit DevicesPageState(QObject* parent = nullptr);

  static QString loginMethodLabel(const QString& method);
  static QString deviceTitle(const models::AccountSession& session);
  // The non-empty parts of platform, app version and install kind, joined by " · ".
  static QString buildLine(const models::AccountSession& session);
  static QString dateTime(const std::optional<models::DateTime>& at, const QString& language);

  bool loading() const { return loading_; }
  QVariantList sessions() const;
  QString message() const { return message_; }
  QString error() const { return error_; }
  bool revokingOthers() const { return revokingOthers_; }
  bool anyBusy() const { return revokingOthers_ || busy_.has_value(); }
  int othersCount() const;

  Q_INVOKABLE void start();
  Q_INVOKABLE void reload();
  // Run after the user confirmed.
  Q_INVOKABLE void disconnect(qint64 id);
  Q_INVOKABLE void disconnectOthers();
  async::Task<> load_();
  async::Task<> reload_();
  async::Task<> disconnect_(qint64 id);
  async::Task<> disconnectOthers_();
  const std::vector<models::AccountSession>& list() const { return sessions_; }

 Q_SIGNALS:
  void changed();

 private:
  std::vector<models::AccountSession> sessions_;
  bool loading_ = true;
  std::optional<qint64> busy_;
  bool revokingOthers_ = false;
  QString message_;
  QString error_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
