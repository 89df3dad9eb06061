#pragma once

// The new device's wait for a sign-in approved on another device of the
// account: starts a login approval for the typed address, shows the code
// (or the number to match) with a countdown over the request's lifetime,
// and polls until the request is approved, denied or expired. Stale ticks
// and answers are cut off by a generation counter and the sign-in attempt;
// at most one poll is in flight per generation.
//
//   LoginApprovalWaitState { email: "..."; onCloseRequested: (r) => ... }

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

#include "app/services/authentication_attempt.h"
#include "app/services/device_link.h"
#include "platform/async/task.h"

namespace tolvan::app {

class LoginApprovalWaitState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  // "starting", "waiting", "expired", "denied", "approved" or "failed"
  Q_PROPERTY(QString stage READ stageName NOTIFY changed)
  Q_PROPERTY(QString userCode READ userCode NOTIFY changed)
  Q_PROPERTY(QString matchCode READ matchCode NOTIFY changed)
  Q_PROPERTY(int remaining READ remaining NOTIFY changed)
  Q_PROPERTY(QString clock READ clock NOTIFY changed)

 public:
  enum class Stage { starting, waiting, expired, denied, approved, failed };

  explicit LoginApprovalWaitState(QObject* parent = nullptr);
  ~LoginApprovalWaitState() override;

  QString email() const { return email_; }
  void setEmail(const QString& email);
  Stage stage() const { return stage_; }
  QString stageName() const;
  QString userCode() const { return start_ ? start_->userCode : QString(); }
  QString matchCode() const { return start_ ? start_->matchCode : QString(); }
  int remaining() const { return remaining_; }
  // m:ss, never negative.
  QString clock() const;
  int generation() const { return generation_; }
  const services::AttemptPtr& attempt() const { return attempt_; }

  // Begins an attempt and a login approval; runs once the e-mail is set.
  void start();
  // One poll tick of generation `g`.
  void tick(int g);
  Q_INVOKABLE void resend();
  Q_INVOKABLE void withPassword();
  Q_INVOKABLE void changePassword();
  // Any pop of the route before approval ends the attempt.
  Q_INVOKABLE void routePopped();
  Q_INVOKABLE void dispose();

  // One second of the page's timers; tests shorten it.
  static inline std::chrono::milliseconds second{1000};
  // How long the approved mark shows before the page closes.
  static inline std::chrono::milliseconds approvedPause{900};

 Q_SIGNALS:
  void changed();
  void closeRequested(const QVariant& result);

 private:
  async::Task<> startApproval(int g, services::AttemptPtr attempt, QString secret);
  async::Task<> poll(int g, services::AttemptPtr attempt, QString linkId, QString secret);
  void countdown(int g);
  void stopTimers();
  void show(Stage stage);
  void report(const std::string& name, bool withStage = false);

  QString email_;
  Stage stage_ = Stage::starting;
  std::optional<services::DeviceLinkStart> start_;
  QString secret_;
  QTimer poll_;
  QTimer countdown_;
  int timerGeneration_ = 0;
  int remaining_ = 0;
  int generation_ = 0;
  std::optional<int> polling_;
  services::AttemptPtr attempt_;
  bool mounted_ = true;
  bool started_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
