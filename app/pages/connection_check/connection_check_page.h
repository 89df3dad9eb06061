#pragma once

// The step-by-step connection check of one service (or of none, from the
// retention check): it runs the check when it opens and again on request,
// fills the four steps in as they are decided, then shows the verdict, the
// advice, the exit address and the report, with buttons that act on the
// advice, start autofix, hand the report to support or copy it.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/connection_check.h"
#include "platform/async/task.h"

namespace tolvan::app {

using services::ConnectionCheckAdvice;
using services::ConnectionCheckResult;
using services::ConnectionCheckStep;
using services::ConnectionVerdict;
using services::StepResult;

struct ConnectionCheckPageInputs {
  services::ConnectionProbes probes;
  std::string protocol;
  std::string serviceId;
  // The check's values; its `onStep` is the page's own.
  services::ConnectionCheckOptions check;
  // Optional: the page offers no advice button or autofix without them.
  std::function<void(ConnectionCheckAdvice)> onAdvice;
  std::function<void()> onAutofix;
  std::function<void(QString report)> onSendToSupport;
  // Pops the page.
  std::function<void()> close;
  // The system clipboard; tests put their own in place.
  std::function<void(QString)> copy;
};

class ConnectionCheckPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool running READ running NOTIFY changed)
  // [{step, title, mark, note}] in the steps' order; mark is "running",
  // "dash", "passed", "failed" or "skipped".
  Q_PROPERTY(QVariantList steps READ steps NOTIFY changed)
  // Empty while running or before the first result; else {verdict, title,
  // recovery, advice, exitIp, autofix, adviceButton {key, label}, report,
  // supportMain}: support is the main action only when the check found a fault.
  Q_PROPERTY(QVariantMap result READ result NOTIFY changed)
  Q_PROPERTY(bool copied READ copied NOTIFY changed)
  // The report is for support, not for reading: folded until asked for.
  Q_PROPERTY(bool reportShown READ reportShown NOTIFY changed)

 public:
  explicit ConnectionCheckPageModel(ConnectionCheckPageInputs inputs, QObject* parent = nullptr);
  ~ConnectionCheckPageModel() override;

  bool running() const { return running_; }
  QVariantList steps() const;
  QVariantMap result() const;
  bool copied() const { return copied_; }
  bool reportShown() const { return reportShown_; }
  Q_INVOKABLE void toggleReport();
  // The check found the VPN simply off: no connect was tried, so none failed.
  static bool vpnOff(const ConnectionCheckResult& result);
  const QString& report() const { return report_; }
  const std::optional<ConnectionCheckResult>& lastResult() const { return result_; }

  // One check; the page starts it when it opens and on "repeat".
  Q_INVOKABLE void run() { async::detach(runNow()); }
  async::Task<> runNow();
  Q_INVOKABLE void copy();
  Q_INVOKABLE void autofix();
  Q_INVOKABLE void advice();
  Q_INVOKABLE void sendToSupport();
  // The bar's back button.
  Q_INVOKABLE void back() { leave(); }

  // Whether the verdict of `result` is one autofix can help with.
  static bool autofixHelps(const ConnectionCheckResult& result);
  // The advice's button label key; none for advice without a button.
  static std::optional<std::string> adviceAction(ConnectionCheckAdvice advice);
  static std::optional<std::string> adviceText(ConnectionCheckAdvice advice);
  static std::string verdictText(ConnectionVerdict verdict);
  static std::string stepTitle(ConnectionCheckStep step);

 Q_SIGNALS:
  void changed();

 private:
  void leave();
  ConnectionCheckPageInputs in_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  std::map<ConnectionCheckStep, std::optional<StepResult>> results_;
  bool running_ = false;
  std::optional<ConnectionCheckResult> result_;
  QString report_;
  bool copied_ = false;
  bool reportShown_ = false;
};

}  // namespace tolvan::app
