/*
 * Runs the location sheet as one awaitable step. The picker's choice and a dismissal both end in
 * finish, which stores the outcome and emits closed, and the awaiting function then reads that
 * outcome from the state object.
 */
#include "app/pages/locations/slot_location_picker.h"

#include <QPointer>
#include <QUrl>

#include "app/localization/translations.h"
#include "app/widgets/checkout/checkout_dialog.h"

namespace tolvan::app {

SlotLocationPickerState::SlotLocationPickerState(std::vector<models::VpnCountry> countries,
                                                 int slotNumber, QObject* parent)
    : QObject(parent), slotNumber_(slotNumber) {
  // A country row gives its default city, a search result its own: either closes the sheet.
  picker_.onSelect = [this](const models::VpnCountry& country, const models::VpnCity& city) {
    // The callback passes the country first, while the struct lists the city first.
    finish(SlotLocationPick{city, country});
  };
  picker_.setCountries(std::move(countries));
}

QString SlotLocationPickerState::title() const {
  return app::tr(QStringLiteral("one_time_slot_picker_title"),
                 {{"n", QString::number(slotNumber_)}});
}

void SlotLocationPickerState::dismiss() {
  finish(std::nullopt);
}

void SlotLocationPickerState::finish(std::optional<SlotLocationPick> result) {
  // The first outcome stands: a dismissal that follows a pick cannot erase it or emit closed
  // twice.
  if (finished_) return;
  finished_ = true;
  result_ = std::move(result);
  Q_EMIT closed();
}

async::Task<std::optional<SlotLocationPick>> showSlotLocationPicker(
    QQuickItem* context, std::vector<models::VpnCountry> countries, int slotNumber) {
  // Becomes null if the state is deleted during the wait.
  QPointer<SlotLocationPickerState> state =
      new SlotLocationPickerState(std::move(countries), slotNumber);
  const bool shown = co_await runDialogAt(
      context, QUrl(QStringLiteral("qrc:/Tolvan/Pages/SlotLocationPicker.qml")), state.data());
  if (!state) co_return std::nullopt;
  std::optional<SlotLocationPick> result = shown ? state->result() : std::nullopt;
  // Without a parent nothing else owns the state; the result was copied out above.
  if (!state->parent()) delete state.data();
  co_return result;
}

}  // namespace tolvan::app
