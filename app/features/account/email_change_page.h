#pragma once

// The e-mail change page's state: the new address with the password (or
// after a fresh sign-in with the account's provider), the code mailed to
// the new address, done. The page closes with true once the address
// changed, with false in every other case.
//
//   EmailChangePageState { source: "profile"; onCloseRequested: (r) => ... }

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <memory>
#include <optional>

#include "app/services/email_change_api.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class EmailChangeReauth { ok, cancelled, failed, otherAccount };

class EmailChangePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY changed)
  // "loading", "unavailable", "form", "code" or "done".
  Q_PROPERTY(QString step READ step NOTIFY changed)
  // The form's fields, bound both ways by the page.
  Q_PROPERTY(QString newEmail READ newEmail WRITE setNewEmail NOTIFY fieldsChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY fieldsChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString currentText READ currentText NOTIFY changed)
  Q_PROPERTY(bool needsPassword READ needsPassword NOTIFY changed)
  Q_PROPERTY(bool reauthNeeded READ reauthNeeded NOTIFY changed)
  Q_PROPERTY(QString reauthText READ reauthText NOTIFY changed)
  Q_PROPERTY(QString mainButtonText READ mainButtonText NOTIFY changed)
  Q_PROPERTY(QString hintText READ hintText NOTIFY changed)
  Q_PROPERTY(QString codeSentText READ codeSentText NOTIFY changed)
  Q_PROPERTY(int codeLength READ codeLength NOTIFY changed)
  Q_PROPERTY(QString codeHint READ codeHint NOTIFY changed)
  // The resend pill shows when a code was asked for here; else the link to another address.
  Q_PROPERTY(bool canResend READ canResend NOTIFY changed)
  Q_PROPERTY(int resendLeft READ resendLeft NOTIFY changed)
  Q_PROPERTY(int resendTotal READ resendTotal NOTIFY changed)
  Q_PROPERTY(QString resendText READ resendText NOTIFY changed)
  Q_PROPERTY(QString unavailableText READ unavailableText NOTIFY changed)
  Q_PROPERTY(bool signInNeeded READ signInNeeded NOTIFY changed)
  Q_PROPERTY(bool showRetry READ showRetry NOTIFY changed)
  Q_PROPERTY(QString successText READ successText NOTIFY changed)
  // 0 on the form, 1 on the code step, 3 when done.
  Q_PROPERTY(int stepperPosition READ stepperPosition NOTIFY changed)

 public:
  // A translation key with its named arguments.
  struct Text {
    QString key;
    QVariantMap args;
    bool operator==(const Text&) const = default;
  };

  explicit EmailChangePageState(QObject* parent = nullptr);
  ~EmailChangePageState() override;

  QString source() const { return source_; }
  void setSource(const QString& source);
  QString step() const;
  QString newEmail() const { return newEmail_; }
  void setNewEmail(const QString& text);
  QString password() const { return password_; }
  void setPassword(const QString& text);
  QString code() const { return code_; }
  void setCode(const QString& text);
  bool busy() const { return busy_; }
  QString errorText() const;
  QString currentText() const;
  bool needsPassword() const;
  bool reauthNeeded() const;
  QString reauthText() const;
  QString mainButtonText() const;
  QString hintText() const;
  QString codeSentText() const;
  int codeLength() const;
  QString codeHint() const;
  bool canResend() const { return !requestedAddress_.isEmpty(); }
  int resendLeft() const { return resendLeft_; }
  int resendTotal() const { return resendTotal_; }
  QString resendText() const;
  QString unavailableText() const;
  bool signInNeeded() const { return signInNeeded_; }
  bool showRetry() const;
  QString successText() const;
  int stepperPosition() const;

  // What the page shows, untranslated, for tests and the texts above.
  const std::optional<Text>& error() const { return error_; }
  Text codeSent() const;
  Text unavailable() const;
  const std::optional<services::EmailChangeState>& changeState() const { return state_; }
  const std::optional<services::EmailChangeChallenge>& challenge() const { return challenge_; }
  const QString& requestedAddress() const { return requestedAddress_; }
  bool resendTimerRunning() const { return resendTimer_.isActive(); }
  // A failure code's text, by the state held now.
  Text failureText(const services::EmailChangeFailure& failure) const;
  QString providerName() const;

  // The page was shown; loads the change state once.
  Q_INVOKABLE void shown();
  async::Task<> load_(bool first);
  Q_INVOKABLE void retry();
  Q_INVOKABLE void submitForm();
  async::Task<> submitForm_();
  Q_INVOKABLE void resend();
  async::Task<> start_(bool resend);
  Q_INVOKABLE void confirm();
  async::Task<> confirm_();
  Q_INVOKABLE void toForm();
  Q_INVOKABLE void cancelCode();
  Q_INVOKABLE void signInAgain();
  async::Task<> signInAgain_();
  Q_INVOKABLE void back();
  Q_INVOKABLE void dispose();

  // One tick of the resend countdown (the timer's, or a test's clock).
  void resendTick();
  // The countdown's period, and the server access; tests replace them.
  static inline std::chrono::milliseconds second{1000};
  static inline std::function<services::EmailChangeApiGateway()> makeGateway;

 Q_SIGNALS:
  void changed();
  void fieldsChanged();
  void closeRequested(bool result);

 private:
  enum class Step { loading, unavailable, form, code, done };
  bool validateForm();
  async::Task<> reauthThenStart_();
  async::Task<EmailChangeReauth> runReauth_(QString provider);
  void startResendTimer(long long seconds);
  void stopResendTimer();
  void reportFailure(const services::EmailChangeFailure& failure);
  void logEvent(const std::string& name,
                nlohmann::ordered_json extra = nlohmann::ordered_json::object());
  services::EmailChangeApiGateway& gateway();
  void show(Step step);
  void setErrorText(std::optional<Text> text);

  QString source_;
  Step step_ = Step::loading;
  QString newEmail_, password_, code_;
  std::optional<services::EmailChangeApiGateway> gateway_;
  std::optional<services::EmailChangeState> state_;
  std::optional<services::EmailChangeFailure> failure_;
  std::optional<services::EmailChangeChallenge> challenge_;
  QString requestedAddress_;
  std::optional<QString> confirmedAddress_;
  std::optional<Text> error_;
  bool signInNeeded_ = false;
  bool busy_ = false;
  int resendLeft_ = 0;
  int resendTotal_ = 0;
  QTimer resendTimer_;
  bool closing_ = false;
  bool loaded_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
