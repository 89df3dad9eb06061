/*
 * Names, parses and words speed limit states, and holds the editing state of one limit. Typed text
 * is filtered by edited, checked by fieldError for display and turned into a limit by value.
 * saveNow passes that limit to the save callback and shows the outcome. While a save is running,
 * saving_ blocks edits, mode changes and a second save.
 */
#include "app/widgets/speed_limit/speed_limit_texts.h"

#include <QPointer>

#include "app/localization/translations.h"
#include "app/services/incoming_speed_limits.h"

namespace tolvan::app {

namespace {

// The states parseSpeedLimitState can recognise; one missing here would be read as none.
constexpr SpeedLimitState kStates[] = {SpeedLimitState::applied, SpeedLimitState::pending,
                                       SpeedLimitState::unsupported, SpeedLimitState::failed,
                                       SpeedLimitState::none};

std::optional<models::SpeedLimitMode> modeNamed(const QString& name) {
  for (auto m : {models::SpeedLimitMode::inherit, models::SpeedLimitMode::unlimited,
                 models::SpeedLimitMode::limit})
    if (name == QLatin1String(models::speedLimitModeName(m))) return m;
  return std::nullopt;
}

}  // namespace

// These names serve both for parsing and as the end of the translation key, so changing one
// affects both uses.
const char* speedLimitStateName(SpeedLimitState state) {
  switch (state) {
    case SpeedLimitState::applied:
      return "applied";
    case SpeedLimitState::pending:
      return "pending";
    case SpeedLimitState::unsupported:
      return "unsupported";
    case SpeedLimitState::failed:
      return "failed";
    case SpeedLimitState::none:
      break;
  }
  return "none";
}

SpeedLimitState parseSpeedLimitState(const models::Json* value) {
  // A null pointer, a value that is not a string and an unknown word all give none. Case and outer
  // spaces do not matter: " Applied " is read as applied.
  if (!value || !value->is_string()) return SpeedLimitState::none;
  const QString text = QString::fromStdString(value->get<std::string>()).trimmed().toLower();
  for (SpeedLimitState s : kStates)
    if (text == QLatin1String(speedLimitStateName(s))) return s;
  return SpeedLimitState::none;
}

QString speedLimitStateText(SpeedLimitState state) {
  const QString key = QStringLiteral("speed_limit_state_") + speedLimitStateName(state);
  return app::tr(key);
}

QString speedLimitSummary(const models::SpeedLimit& limit,
                          const std::optional<QString>& inheritLabel) {
  switch (limit.mode) {
    case models::SpeedLimitMode::limit:
      return services::speedLimitValueText(limit.downloadKbps, limit.uploadKbps);
    case models::SpeedLimitMode::inherit:
      // Without a label for the inherited limit, inherit is worded as unlimited.
      if (inheritLabel) return *inheritLabel;
      break;
    case models::SpeedLimitMode::unlimited:
      break;
  }
  return app::tr(QStringLiteral("speed_limit_mode_unlimited"));
}

// mode_ is initialised from the member modes_, as the parameter has been moved from by then. This
// needs modes_ to be declared before mode_ in the class.
SpeedLimitEditorState::SpeedLimitEditorState(models::SpeedLimit initial,
                                             std::vector<models::SpeedLimitMode> modes,
                                             Save onSave, std::optional<QString> inheritLabel,
                                             QObject* parent)
    : QObject(parent),
      modes_(std::move(modes)),
      mode_(modes_.empty() ? initial.mode : modes_.front()),
      onSave_(std::move(onSave)),
      inheritLabel_(std::move(inheritLabel)) {
  // The initial mode is taken only if it is on offer; otherwise the first offered mode stays
  // selected. With an empty list the initial mode is kept as it is.
  for (auto m : modes_)
    if (m == initial.mode) mode_ = m;
  // The rates are filled in whatever the mode, so they are there when the user switches to a
  // limit.
  if (initial.downloadKbps)
    down_ = QString::fromStdString(models::speedLimitKbpsToMbps(*initial.downloadKbps));
  if (initial.uploadKbps)
    up_ = QString::fromStdString(models::speedLimitKbpsToMbps(*initial.uploadKbps));
}

QStringList SpeedLimitEditorState::modes() const {
  QStringList out;
  for (auto m : modes_) out << QString::fromLatin1(models::speedLimitModeName(m));
  return out;
}

QString SpeedLimitEditorState::modeLabel(const QString& mode) const {
  const auto m = modeNamed(mode);
  if (m == models::SpeedLimitMode::limit) return app::tr(QStringLiteral("speed_limit_mode_limit"));
  if (m == models::SpeedLimitMode::unlimited)
    return app::tr(QStringLiteral("speed_limit_mode_unlimited"));
  // An unknown mode name also ends up with the inherit label.
  return inheritLabel_.value_or(app::tr(QStringLiteral("speed_limit_mode_inherit_guest")));
}

QString SpeedLimitEditorState::fieldError(const QString& text) const {
  // A blank field shows no error until a save has been refused, which sets showErrors_.
  if (text.trimmed().isEmpty() && !showErrors_) return {};
  const auto e = models::speedLimitFieldError(text.toStdString());
  if (!e) return {};
  return app::tr(*e == models::SpeedLimitInputError::invalid ? QStringLiteral("speed_limit_err_invalid")
                                                        : QStringLiteral("speed_limit_err_range"));
}

void SpeedLimitEditorState::selectMode(const QString& mode) {
  const auto m = modeNamed(mode);
  // An unknown name is ignored rather than resetting the mode.
  if (saving_ || !m) return;
  mode_ = *m;
  error_.reset();
  saved_.reset();
  Q_EMIT changed();
}

void SpeedLimitEditorState::edited(QString& field, const QString& text) {
  if (saving_) return;
  QString kept;
  // Keeps ASCII digits, dots and commas: "12,5 Mb" becomes "12,5". isDigit alone would also accept
  // the digits of other scripts. Repeated separators pass, since only characters are filtered
  // here.
  for (QChar c : text)
    if (c.isDigit() && c.unicode() < 128) kept += c;
    else if (c == '.' || c == ',') kept += c;
  field = kept;
  saved_.reset();
  // Only the message about two empty fields is cleared by typing; a failure reported by the save
  // stays until the next save or mode change.
  if (error_ == app::tr(QStringLiteral("speed_limit_err_empty"))) error_.reset();
  Q_EMIT changed();
}

void SpeedLimitEditorState::setDownload(const QString& text) {
  edited(down_, text);
}
void SpeedLimitEditorState::setUpload(const QString& text) {
  edited(up_, text);
}

std::optional<models::SpeedLimit> SpeedLimitEditorState::value() const {
  // The other modes carry no rates, even if the fields still hold text.
  if (mode_ != models::SpeedLimitMode::limit) return models::SpeedLimit{mode_, {}, {}};
  if (models::speedLimitFieldError(down_.toStdString()) ||
      models::speedLimitFieldError(up_.toStdString()))
    return std::nullopt;
  const auto down = models::speedLimitMbpsToKbps(down_.toStdString());
  const auto up = models::speedLimitMbpsToKbps(up_.toStdString());
  // One rate may be missing, which limits a single direction; with neither there is nothing to
  // save.
  if (!down && !up) return std::nullopt;
  return models::SpeedLimit{models::SpeedLimitMode::limit, down, up};
}

void SpeedLimitEditorState::save() {
  async::detach(saveNow());
}

async::Task<> SpeedLimitEditorState::saveNow() {
  if (saving_) co_return;
  const std::optional<models::SpeedLimit> limit = value();
  if (!limit) {
    showErrors_ = true;
    saved_.reset();
    // The general message is for two blank fields only. In other cases the errors beside the
    // fields explain the refusal.
    if (mode_ == models::SpeedLimitMode::limit && down_.trimmed().isEmpty() &&
        up_.trimmed().isEmpty())
      error_ = app::tr(QStringLiteral("speed_limit_err_empty"));
    else
      error_.reset();
    Q_EMIT changed();
    co_return;
  }
  saving_ = true;
  error_.reset();
  saved_.reset();
  Q_EMIT changed();
  // The editor may be destroyed while the save is awaited. The pointer then turns null, and no
  // member may be touched after that.
  QPointer<SpeedLimitEditorState> self(this);
  std::optional<QString> failure;
  // No failure text means success, and so does an absent callback.
  if (onSave_) failure = co_await onSave_(*limit);
  if (!self) co_return;
  saving_ = false;
  error_ = failure;
  if (!failure) saved_ = app::tr(QStringLiteral("speed_limit_saved"));
  Q_EMIT changed();
}

}  // namespace tolvan::app
