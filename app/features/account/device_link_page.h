#pragma once

// The device-link page's state, on a signed-in device: the facts of another
// device's waiting sign-in request (a login approval or a scanned QR link),
// the user's decision taken to the server, and its outcome. A request that
// offers numbers is approved only with the number the other device shows,
// whatever the server says about matching; any other request only once the
// user typed the code the other device shows, so a link someone else sent
// cannot be approved with one tap. A guest is offered to sign in first.
//
//   DeviceLinkPageState { code: "ABCD-EFGH"; onCloseRequested: (r) => ... }

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/device_link_info.h"
#include "platform/async/task.h"

namespace tolvan::app {

class DeviceLinkPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // "loading", "outcome", "signIn", "confirm" or "error"
  Q_PROPERTY(QString view READ view NOTIFY changed)
  // "approved", "denied", "mismatch" or ""
  Q_PROPERTY(QString outcome READ outcomeName NOTIFY changed)
  Q_PROPERTY(bool isLogin READ isLogin NOTIFY changed)
  Q_PROPERTY(bool needsMatch READ needsMatch NOTIFY changed)
  Q_PROPERTY(QStringList matchOptions READ matchOptions NOTIFY changed)
  // What the user typed from the other device's screen; `typedMatches` once
  // approving is allowed, `typesNumber` when the number is typed, not the code.
  Q_PROPERTY(QString typedCode READ typedCode WRITE setTypedCode NOTIFY changed)
  Q_PROPERTY(bool typedMatches READ typedMatches NOTIFY changed)
  Q_PROPERTY(bool typesNumber READ typesNumber NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
  Q_PROPERTY(QString platformLine READ platformLine NOTIFY changed)
  Q_PROPERTY(QString place READ place NOTIFY changed)
  Q_PROPERTY(bool hasCity READ hasCity NOTIFY changed)
  Q_PROPERTY(QString ip READ ip NOTIFY changed)
  Q_PROPERTY(QString time READ timeText NOTIFY changed)

 public:
  enum class Outcome { approved, denied, mismatch };

  explicit DeviceLinkPageState(QObject* parent = nullptr);
  ~DeviceLinkPageState() override;

  QString code() const { return code_; }
  void setCode(const QString& code);
  bool loading() const { return loading_; }
  bool busy() const { return busy_; }
  QString view() const;
  const std::optional<Outcome>& outcome() const { return outcome_; }
  QString outcomeName() const;
  const std::optional<models::DeviceLinkInfo>& info() const { return info_; }
  bool isLogin() const { return info_ && info_->kind == "login"; }
  // The picker stands whenever the server offers numbers to pick from.
  bool needsMatch() const {
    return info_ && info_->kind == "login" && info_->matchOptions.size() >= 2;
  }
  // A single number cannot be picked without showing it: it is typed.
  bool typesNumber() const {
    return info_ && info_->kind == "login" && info_->matchOptions.size() == 1;
  }
  QStringList matchOptions() const;
  QString typedCode() const { return typedCode_; }
  void setTypedCode(const QString& text);
  bool typedMatches() const;
  QString errorText() const { return error_.value_or(QString()); }
  QString deviceName() const;
  QString platformLine() const;
  QString place() const;
  bool hasCity() const { return info_ && !info_->city.empty(); }
  QString ip() const;
  QString timeText() const;

  // Fetches the facts (nothing while signed out). Runs once the code is set.
  Q_INVOKABLE void load();
  async::Task<> load_();
  // Approves (false) or denies (true) a request without number matching; an
  // approval only with the typed code or number.
  Q_INVOKABLE void decide(bool deny);
  async::Task<> decide_(bool deny);
  // Approves with the picked match option.
  Q_INVOKABLE void decideMatch(const QString& option);
  async::Task<> decideMatch_(QString option);
  // Opens the sign-in page; fetches again once signed in.
  Q_INVOKABLE void signIn();
  async::Task<> signIn_();
  // Clears the pending code and closes the page (true when approved here).
  Q_INVOKABLE void close();
  async::Task<> close_();
  Q_INVOKABLE void changePassword();
  // The system back action: the page goes, the pending code stays.
  Q_INVOKABLE void dispose() { *life_ = false; }

  // When the request was made, in the local time of `now`: today's and
  // yesterday's by hour and minute, others by day and month. Days are
  // calendar days, so a clock change in between does not move a date.
  static QString when(const QDateTime& time, const QDateTime& now);
  static inline std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

 Q_SIGNALS:
  void changed();
  void codeChanged();
  void closeRequested(const QVariant& result);

 private:
  QString code_;
  bool loading_ = true;
  bool busy_ = false;
  std::optional<models::DeviceLinkInfo> info_;
  std::optional<Outcome> outcome_;
  std::optional<QString> error_;
  QString typedCode_;
  bool loaded_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
