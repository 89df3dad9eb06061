#pragma once

// The waiting notice of a service whose server is still being set up: the
// time spent so far, the expected time, the overdue state and a way to ask
// support. A 1 s ticker runs from the first known elapsed time until one
// minute past the overdue limit; when the elapsed time first reaches the
// expected time while it ticks, `onEtaReached` runs once, so the home page
// can ask for a fresh services list.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/models/active_services.h"
#include "app/utils/date_time.h"

namespace tolvan::app {

class VpnProvisioningNotice : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ProvisioningNoticeState)
  QML_UNCREATABLE("made by the page that shows it")
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(bool overdue READ overdue NOTIFY changed)
  // The second line: the overdue text or the expected time; empty when neither.
  Q_PROPERTY(QString waitLine READ waitLine NOTIFY changed)
  Q_PROPERTY(bool elapsedKnown READ elapsedKnown NOTIFY changed)
  // Elapsed over expected in [0, 1]; -1 when the expected time is unknown.
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString elapsedLine READ elapsedLine NOTIFY changed)
  Q_PROPERTY(QString noticeReason READ noticeReason NOTIFY changed)
  Q_PROPERTY(QString noticeSeverity READ noticeSeverity NOTIFY changed)
  Q_PROPERTY(QString serviceId READ serviceIdText NOTIFY changed)

 public:
  using Seconds = std::chrono::seconds;
  using Micros = std::chrono::microseconds;
  static constexpr Seconds defaultEta{900};
  static constexpr Seconds defaultOverdueAfter{1800};

  explicit VpnProvisioningNotice(QObject* parent = nullptr);
  ~VpnProvisioningNotice() override;

  // The inputs; the first call starts the notice. Another service starts
  // over; other provisioning data of the same service synchronises again;
  // identical inputs change nothing.
  void setInputs(std::string serviceId, QString message,
                 std::optional<models::ServiceProvisioning> provisioning,
                 std::function<void()> onEtaReached = {});
  // The notice left the screen: the ticker stops and nothing more is stored.
  void dispose();

  Seconds eta() const { return provisioning_ ? provisioning_->eta : defaultEta; }
  Seconds overdueAfter() const {
    return provisioning_ ? provisioning_->overdueAfter : defaultOverdueAfter;
  }
  std::optional<Micros> elapsed() const { return elapsed_; }
  std::optional<Micros> computeElapsed() const;
  bool tickerRunning() const { return tickerRunning_; }
  bool etaReached() const { return etaReached_; }

  QString message() const { return message_; }
  bool overdue() const;
  QString waitLine() const;
  bool elapsedKnown() const { return elapsed_.has_value(); }
  double progress() const;
  QString elapsedLine() const;
  QString noticeReason() const {
    return overdue() ? QStringLiteral("vpn_provisioning_overdue")
                     : QStringLiteral("vpn_provisioning_pending");
  }
  QString noticeSeverity() const {
    return overdue() ? QStringLiteral("error") : QStringLiteral("warning");
  }
  QString serviceIdText() const { return QString::fromStdString(serviceId_); }

  Q_INVOKABLE void contactSupport();

 Q_SIGNALS:
  void changed();

 private:
  void syncElapsed();
  void applyElapsed();
  void startTicker();
  void tick(int generation);
  bool mounted() const { return *life_; }

  std::string serviceId_;
  QString message_;
  std::optional<models::ServiceProvisioning> provisioning_;
  std::function<void()> onEtaReached_;
  bool started_ = false;
  std::optional<Micros> elapsed_;
  std::optional<models::DateTime> configStartedAt_;
  bool configStartRead_ = false;
  bool etaReached_ = false;
  bool tickerRunning_ = false;
  int tickerGeneration_ = 0;
  int syncGeneration_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
