/*
 * Holds the search text and matching cities behind a city picker, and hands the awaiting caller
 * one city or none. A changed query rebuilds the hits, the rows shown to QML are made from them,
 * and a row index comes back to choose one. Picking and dismissing meet in one finish step, whose
 * signal tells listeners that the stored result can be read.
 */
#include "app/widgets/checkout/slot_location_picker.h"

#include <QPointer>
#include <QVariantMap>

#include "app/localization/translations.h"
#include "app/models/location_search.h"
#include "app/widgets/checkout/checkout_dialog.h"

namespace tolvan::app {

SlotLocationPickerState::SlotLocationPickerState(std::vector<models::VpnCountry> countries,
                                                 int slotNumber, QString languageCode,
                                                 QObject* parent)
    : QObject(parent),
      countries_(std::move(countries)),
      slotNumber_(slotNumber),
      languageCode_(std::move(languageCode)) {
  search();
}

QString SlotLocationPickerState::title() const {
  return app::tr(QStringLiteral("one_time_slot_picker_title"),
                 {{"n", QString::number(slotNumber_)}});
}

void SlotLocationPickerState::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  search();
  Q_EMIT changed();
}

void SlotLocationPickerState::search() {
  hits_.clear();
  for (auto& hit : utils::searchLocations(countries_, query_, languageCode_.toStdString())) {
    hits_.push_back({std::move(hit.city), std::move(hit.country)});
  }
}

QVariantList SlotLocationPickerState::rows() const {
  QVariantList out;
  const std::string lang = languageCode_.toStdString();
  for (const auto& hit : hits_) {
    out.append(QVariantMap{{"key", QStringLiteral("one-time-slot-picker-city-") +
                                       QString::fromStdString(hit.city.cityId)},
                           {"country", QString::fromStdString(hit.country.displayName(lang))},
                           {"city", QString::fromStdString(hit.city.displayName(lang))},
                           {"flag", QString::fromStdString(hit.country.flag).toLower()}});
  }
  return out;
}

void SlotLocationPickerState::pick(int row) {
  // A row counts into the hits of the latest search: with 3 hits, 0 to 2 are taken, while -1 and 3
  // are ignored and the picker stays open.
  if (row < 0 || row >= static_cast<int>(hits_.size())) return;
  finish(hits_[static_cast<std::size_t>(row)]);
}

void SlotLocationPickerState::dismiss() {
  finish(std::nullopt);
}

void SlotLocationPickerState::finish(std::optional<SlotLocationPick> result) {
  // The first call wins: a dismiss that follows a pick neither clears the result nor emits the
  // signal again.
  if (finished_) return;
  finished_ = true;
  result_ = std::move(result);
  Q_EMIT closed();
}

async::Task<std::optional<SlotLocationPick>> showSlotLocationPicker(
    QQuickItem* context, std::vector<models::VpnCountry> countries, int slotNumber,
    QString languageCode) {
  // The guarded pointer turns null if the state is destroyed while the dialog is awaited.
  QPointer<SlotLocationPickerState> state =
      new SlotLocationPickerState(std::move(countries), slotNumber, std::move(languageCode));
  const bool shown = co_await runCheckoutDialog(context, "SlotLocationPicker.qml", state.data());
  if (!state) co_return std::nullopt;
  std::optional<SlotLocationPick> result = shown ? state->result() : std::nullopt;
  // Without a parent no Qt owner frees the state, so it is deleted here; the result was copied out
  // first because it lives inside the state.
  if (!state->parent()) delete state.data();
  co_return result;
}

}  // namespace tolvan::app
