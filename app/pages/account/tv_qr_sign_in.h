#pragma once

// The QR sign-in panel's state: asks the backend for a device link, shows
// its address as a QR code with a short user code, and polls until another
// device approves, denies or lets the code expire. Stale work is cut off by
// three checks after every wait: the panel is still shown, its generation is
// unchanged, and the sign-in attempt is still in charge.
//
//   TvQrSignIn { layout: "page"; deviceName: ...; onSignedIn: ... }

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQmlParserStatus>
#include <QTimer>
#include <chrono>
#include <optional>

#include "app/services/authentication_attempt.h"
#include "app/services/device_link.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class QrSignInLayout { tv, page };
// "QrSignInLayout.tv", "QrSignInLayout.page".
QString toString(QrSignInLayout layout);

class TvQrSignInState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName NOTIFY changed)
  // "tv" or "page"
  Q_PROPERTY(QString layout READ layoutName WRITE setLayoutName NOTIFY changed)
  // "loading", "showing", "denied" or "failed"
  Q_PROPERTY(QString stage READ stageName NOTIFY changed)
  Q_PROPERTY(QString userCode READ userCode NOTIFY changed)
  Q_PROPERTY(QString verifyUrl READ verifyUrl NOTIFY changed)
  Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
  Q_PROPERTY(QString clock READ clock_ NOTIFY changed)

 public:
  enum class Stage { loading, showing, denied, failed };

  explicit TvQrSignInState(QObject* parent = nullptr);
  ~TvQrSignInState() override;

  QString deviceName() const { return deviceName_; }
  void setDeviceName(const QString& name);
  QrSignInLayout layout() const { return layout_; }
  void setLayout(QrSignInLayout layout);
  QString layoutName() const;
  void setLayoutName(const QString& name);

  Stage stage() const { return stage_; }
  QString stageName() const;
  QString userCode() const { return link_ ? link_->userCode : QString(); }
  QString verifyUrl() const { return link_ ? link_->verifyUrl : QString(); }
  int secondsLeft() const { return secondsLeft_; }
  int generation() const { return generation_; }
  const services::AttemptPtr& attempt() const { return attempt_; }
  bool timersActive() const {
    return poll_.isActive() || expiry_.isActive() || clockTick_.isActive();
  }

  // Begins a new device link. Without an expected attempt (creation, the
  // retry button) always; with one (expiry) only while that very attempt is
  // in charge and current, so that two expiries start one link.
  Q_INVOKABLE void start_() { start_(nullptr); }
  void start_(const services::AttemptPtr& expectedAttempt);
  // One poll for generation `g`; polls never overlap.
  void tick_(int g);
  // The countdown as m:ss, never negative.
  QString clock_() const;

  // The route was really popped: the attempt ends.
  Q_INVOKABLE void routePopped();
  // The panel is gone: the attempt ends, every timer stops, late answers drop.
  Q_INVOKABLE void dispose();

  void classBegin() override {}
  void componentComplete() override;

  // One second of the panel's timers; tests shorten it.
  static inline std::chrono::milliseconds second{1000};

 Q_SIGNALS:
  void changed();
  void signedIn();  // once, on approval

 private:
  async::Task<> startLink(int g, services::AttemptPtr attempt, QString secret);
  async::Task<> poll(int g, services::AttemptPtr attempt, QString linkId, QString secret);
  bool stillOn(int g, const services::AttemptPtr& attempt) const;
  void stopTimers();
  void setStage(Stage stage);

  QString deviceName_;
  QrSignInLayout layout_ = QrSignInLayout::tv;
  Stage stage_ = Stage::loading;
  int timerGeneration_ = 0;  // the generation the running timers belong to
  std::optional<services::DeviceLinkStart> link_;
  QString deviceSecret_;
  QTimer poll_;
  QTimer expiry_;
  QTimer clockTick_;
  int secondsLeft_ = 0;
  std::optional<int> pollInFlight_;
  int generation_ = 0;
  services::AttemptPtr attempt_;
  bool mounted_ = true;
  bool started_ = false;
};

}  // namespace tolvan::app
