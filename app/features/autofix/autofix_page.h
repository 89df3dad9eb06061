#pragma once

// The repair wizard of one service: a view over its controller. It starts
// the run when it opens, shows the checks and one body for the phase, and
// turns taps into the controller's operations. It owns the controller and
// disposes it when the page goes away.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "app/features/autofix/autofix_controller.h"

namespace tolvan::app {

class AutofixPageModel : public QObject {
  Q_OBJECT
  // Everything the page draws: {phase, header, progress, steps, summary,
  // showSteps, bodyKey, body, notice}.
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  struct Hosts {
    // The assistant with a draft message.
    std::function<void(QString)> askQel;
    // The connection check of the same service.
    std::function<void()> openConnectionCheck;
    // Pops the page when the navigator can.
    std::function<void()> close;
    // The UI language; empty: the app's.
    QString language;
  };

  AutofixPageModel(std::shared_ptr<AutofixController> controller, QString serviceLabel,
                   Hosts hosts);
  ~AutofixPageModel() override;

  // The page is shown: listens to the controller and starts an idle run.
  void opened();
  // The page went away: restores a paused VPN, records "autofix_closed"
  // when nothing was done, and disposes the controller. Once.
  void closed();

  QVariantMap view() const;
  AutofixController& controller() { return *controller_; }

  // A tap: "start", "apply" (index), "connect", "stopReconnect", "close",
  // "askQel", "openCheck", "alternatives", "expandSteps", "hideSteps",
  // "recommended" (index), "alternative" (index), "openApplications" (index).
  Q_INVOKABLE void act(const QString& action, int index = 0);
  // The impression's gate: nothing is reported for an earlier account.
  Q_INVOKABLE bool isCurrentAccount() const { return controller_->isCurrentAccount(); }

  // What the page shows and acts on for option `index`.
  const AutofixSolution* shownOption(int index) const;
  bool fromRussia() const;

 Q_SIGNALS:
  void changed();

 private:
  QString placeName(const AutofixPlace& place) const;
  QString language() const;
  std::optional<AutofixSolution> guided() const;
  QVariantMap body() const;
  QVariantMap noticeBody() const;
  QVariantMap solutionSection() const;
  QVariantMap solutionCard(const AutofixSolution& s) const;
  QVariantList steps() const;
  QVariantList summary() const;
  void askQel();
  void openCheck();

  std::shared_ptr<AutofixController> controller_;
  QString serviceLabel_;
  Hosts hosts_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  int listener_ = -1;
  bool closed_ = false;
  bool showAlternatives_ = false;
  bool showSteps_ = false;
  bool leavingForCheck_ = false;
};

}  // namespace tolvan::app
