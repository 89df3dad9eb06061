#pragma once

// The running test's places as the location pages read a catalogue: each
// selectable exit becomes a package of a country, so the change-location and
// best-location pages show and switch the test's exit with their own views.
// The source keeps nothing: every answer is read from the engine at the call.

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/ui/nopay_ui_events.h"
#include "app/models/vpn_package_model.h"
#include "app/services/location_rtt_cache.h"
#include "platform/async/task.h"

class QQuickItem;

namespace tolvan::nopay {

class NopayLocationSource : public QObject {
  Q_OBJECT
 public:
  explicit NopayLocationSource(NopayEngine& engine, QObject* parent = nullptr);

  NopayEngine& engine() const;
  std::vector<NopayLocationOption> options() const;
  std::optional<QString> currentId() const;
  std::optional<NopayLocationOption> option(const std::optional<QString>& id) const;
  // None when switches are unlimited.
  std::optional<QString> hint() const;
  std::optional<QString> waitMessage() const;
  QString failureMessage() const;
  bool canSwitch() const;
  bool canFindBest() const;
  std::vector<models::VpnCountry> countries() const;

  static QString countryId(const QString& code);
  static std::optional<std::pair<models::VpnCity, models::VpnCountry>> locate(
      const std::vector<models::VpnCountry>& countries, const std::optional<QString>& packageId);
  std::optional<QString> exitOf(const models::VpnCountry* country,
                                const models::VpnCity* city) const;
  // True when the exit is (now) the place `id`. `context` is the screen the
  // switch was asked from: once it is gone the answer is false and no dialog shows.
  async::Task<bool> apply(QString id, QPointer<QQuickItem> context,
                          NpTarget tap = NpTarget::applyLocation);
  std::optional<services::LocationRtt> rttFor(const models::VpnCountry& country,
                                              const models::VpnCity* city) const;

 private:
  NopayHomeView view() const;
  QPointer<NopayEngine> engine_;
};

}  // namespace tolvan::nopay
