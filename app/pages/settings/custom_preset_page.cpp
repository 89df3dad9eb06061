/*
 * Seeds the form from an optional existing preset and turns the two typed fields into a preset by
 * way of checkCustomPreset and buildCustomPreset. The opener reads result() once save() has
 * returned true.
 */
#include "app/pages/settings/custom_preset_page.h"

#include <QStringList>

#include "app/pages/settings/custom_preset_entries.h"

namespace tolvan::app {

CustomPresetPageModel::CustomPresetPageModel(std::optional<models::TrafficPreset> existing,
                                             std::function<long long()> nowMicros)
    : existing_(std::move(existing)), nowMicros_(std::move(nowMicros)) {}

QString CustomPresetPageModel::initialName() const {
  return existing_ ? QString::fromStdString(existing_->name) : QString();
}

QString CustomPresetPageModel::initialEntries() const {
  if (!existing_) return {};
  QStringList lines;
  // Networks come before domains, one entry per line, so an edit does not bring back the order in
  // which they were typed.
  for (const auto& n : existing_->networks) lines.append(QString::fromStdString(n));
  for (const auto& d : existing_->domains) lines.append(QString::fromStdString(d));
  return lines.join('\n');
}

bool CustomPresetPageModel::save(const QString& name, const QString& entries) {
  const split::CustomPresetCheck check = split::checkCustomPreset(name, entries);
  nameError_ = check.nameError.value_or(QString());
  entriesError_ = check.entriesError.value_or(QString());
  Q_EMIT changed();
  // The signal is out before this return, so a refused save shows its error texts and a passing
  // one clears the old ones.
  if (!check.ok()) return false;
  result_ = split::buildCustomPreset(
      name, entries, existing_ ? std::optional<std::string>(existing_->id) : std::nullopt,
      nowMicros_());
  return true;
}

}  // namespace tolvan::app
