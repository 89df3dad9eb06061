#pragma once

// The best-location test over the running test's places: it measures the
// places the location source offers, ranks them per city, and moves the
// test's exit to the one the user picks. Every start, end and choice goes to
// the trial's event log; each started run logs exactly one end.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "app/features/best_location/best_location_controller.h"
#include "app/features/nopay/best/nopay_bypass_probe.h"
#include "app/features/nopay/settings/nopay_location_source.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

// What one opening of the page runs on; `open` makes it and ends it.
class NopayBestSession : public QObject {
  Q_OBJECT
 public:
  NopayBestSession(NopayLocationSource& source,
                   std::shared_ptr<best_location::BestLocationController> controller,
                   std::shared_ptr<NopayBypassProbe> probe);
  NopayLocationSource& source() const { return *source_; }
  best_location::BestLocationController& controller() const { return *controller_; }
  const NopayBypassProbe& probe() const { return *probe_; }

 Q_SIGNALS:
  // The route ended: the page's last chance to log, before the run stops.
  void ending();

 private:
  QPointer<NopayLocationSource> source_;
  std::shared_ptr<best_location::BestLocationController> controller_;
  std::shared_ptr<NopayBypassProbe> probe_;
};

class NopayBestLocationState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  explicit NopayBestLocationState(QObject* parent = nullptr);
  ~NopayBestLocationState() override;

  Q_INVOKABLE void start(QQuickItem* page, QObject* session);
  QVariantMap view() const;
  Q_INVOKABLE void setFullCheck(bool on);
  Q_INVOKABLE void startRun() { run(true); }
  Q_INVOKABLE void retry() { run(false); }
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void select(const QString& packageId);
  Q_INVOKABLE void apply();
  Q_INVOKABLE void back();
  // The page leaves: a run still going is logged as cancelled.
  Q_INVOKABLE void dispose();

  // What the page ranks, for the views and the tests.
  std::vector<best_location::LocationLatency> reachableRows() const;
  std::vector<best_location::LocationLatency> unreachableRows() const;
  static std::vector<best_location::LocationLatency> perCity(
      const std::vector<best_location::LocationLatency>& list);
  bool isCurrent(const best_location::LocationLatency& result) const;
  QString via() const;

 Q_SIGNALS:
  void changed();

 private:
  NopayBestSession* session() const { return session_.data(); }
  void controllerChanged();
  void run(bool reuse);
  void finished(const QString& result);
  async::Task<> applyTo(best_location::LocationLatency result, int position);
  void log(const QString& name, const Json& props) const;
  QString label(const best_location::LocationLatency& result) const;
  QString place(const best_location::LocationLatency& result) const;
  QString cityName(const models::VpnPackage& package) const;
  QString countryName(const models::VpnCountry& country) const;
  int places() const;
  int targets() const;
  QVariantMap rowOf(const best_location::LocationLatency& r, bool current, bool fastest,
                    bool selected) const;
  std::optional<best_location::LocationLatency> selected() const;
  void close(bool result);

  QPointer<QQuickItem> page_;
  QPointer<NopayBestSession> session_;
  best_location::BestLocationPhase lastPhase_ = best_location::BestLocationPhase::intro;
  QElapsedTimer stopwatch_;
  std::optional<QString> selectedId_;
  bool busy_ = false;
  std::optional<QString> error_;
  bool running_ = false;
  bool closed_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

class NopayBestLocationPage {
 public:
  // Runs the page over `source`: true after a switch to another place.
  static async::Task<bool> open(QQuickItem* context, NopayLocationSource& source);
};

}  // namespace tolvan::nopay
