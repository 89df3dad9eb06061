#pragma once

// The sheet that picks the location of one extra slot of a one-time order:
// the change-location page's picker over the given countries (rows with
// their badges, the search), without the best-location card, round-trip
// labels or measurement. It closes with the picked city or with nothing.

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <optional>
#include <vector>

#include "app/models/vpn_package_model.h"
#include "app/features/best_location/location_picker.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct SlotLocationPick {
  models::VpnCity city;
  models::VpnCountry country;
};

class SlotLocationPickerState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(LocationPickerState* picker READ picker CONSTANT)
  Q_PROPERTY(bool finished READ finished NOTIFY closed)

 public:
  SlotLocationPickerState(std::vector<models::VpnCountry> countries, int slotNumber,
                          QObject* parent = nullptr);

  QString title() const;
  LocationPickerState* picker() { return &picker_; }
  bool finished() const { return finished_; }
  const std::optional<SlotLocationPick>& result() const { return result_; }

  // The close button, a tap outside or Escape.
  Q_INVOKABLE void dismiss();

 Q_SIGNALS:
  void closed();

 private:
  void finish(std::optional<SlotLocationPick> result);

  LocationPickerState picker_;
  int slotNumber_;
  bool finished_ = false;
  std::optional<SlotLocationPick> result_;
};

// Opens the picker over `context`'s window for slot `slotNumber` (counted
// from 1); none when closed without a city or when the page went.
async::Task<std::optional<SlotLocationPick>> showSlotLocationPicker(
    QQuickItem* context, std::vector<models::VpnCountry> countries, int slotNumber);

}  // namespace tolvan::app
