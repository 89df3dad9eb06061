/*
 * Turns one UpdateState into everything the card displays and routes the card's taps back out
 * through callbacks. show() computes a fresh UpdateCardView, stores it beside the phase it came
 * from and then announces the change. The tap handlers consult that stored pair, so a tap is
 * judged against the state last shown, not against the updater itself. The failure, size and
 * percentage helpers feed the texts that updateCardView builds.
 */
#include "app/widgets/update/update_status_card.h"

#include <cmath>

#include "app/localization/translations.h"
#include "app/utils/version_label.h"

namespace tolvan::app {

namespace {

// Qt reads eight hex digits as alpha first, so the leading ff means opaque and the colour follows
// it.
const QString kBlue = QStringLiteral("#ffa5bcff");
const QString kGreen = QStringLiteral("#ff78d6a2");
const QString kAmber = QStringLiteral("#ffffc46b");

// Builds the named values that fill a translated text. A name given twice keeps its last value,
// because insert() replaces.
QVariantMap args(std::initializer_list<std::pair<const char*, QVariant>> pairs) {
  QVariantMap map;
  for (const auto& [k, v] : pairs) map.insert(QString::fromLatin1(k), v);
  return map;
}

}  // namespace

// Returns a key, not text, so the caller must pass it through tr(). A step other than "check" or
// "install", an empty one included, counts as a download.
QString updateFailureTitle(const UpdateState& state) {
  if (state.failedStep == QStringLiteral("check")) return QStringLiteral("update_error_check");
  if (state.failedStep == QStringLiteral("install")) return QStringLiteral("update_error_install");
  return QStringLiteral("update_error_download");
}

// The reason is tested before the kind because it is more precise: kind install with reason
// "uac_declined" gives update_error_uac, not update_error_install.
QString updateFailureText(const std::optional<UpdateFailure>& failure) {
  if (failure && failure->reason == QStringLiteral("uac_declined")) return QStringLiteral("update_error_uac");
  if (failure && failure->reason == QStringLiteral("no_release")) return QStringLiteral("update_error_no_release");
  if (failure) {
    switch (failure->kind) {
      case UpdateFailureKind::install:
        return QStringLiteral("update_error_install");
      case UpdateFailureKind::disk:
        return QStringLiteral("update_error_disk");
      case UpdateFailureKind::integrity:
        return QStringLiteral("update_error_integrity");
      // Leaves the switch to share the final return, which also serves a state that carries no
      // failure at all.
      case UpdateFailureKind::network:
        break;
    }
  }
  return QStringLiteral("update_error_network");
}

// One megabyte is 1048576 bytes here: 5767168 gives "5.5" and 157286400 gives "150".
// QString::number ignores the locale, so the decimal mark is a point in each language.
QString updateMb(qint64 bytes) {
  const double mb = static_cast<double>(bytes) / 1048576.0;
  const QString value = mb < 100 ? QString::number(mb, 'f', 1) : QString::number(mb, 'f', 0);
  return tr(QStringLiteral("update_mb"), args({{"value", value}}));
}

int updatePercent(const UpdateState& state) {
  const auto p = state.progress();
  // Rounding down keeps 100 back until the fraction reaches 1: 0.999 shows as 99.
  return p ? static_cast<int>(std::floor(*p * 100)) : 0;
}

// Starts from a default view and fills in just what the phase needs, so nothing of an earlier
// phase can linger. Without an offer the version is empty.
UpdateCardView updateCardView(const UpdateState& s, const QString& installedVersion, bool canClose) {
  UpdateCardView v;
  const QString version = s.offer ? s.offer->label(installedVersion) : QString();
  const auto closeWith = [&](const char* key, const QString& tooltip = {}) {
    // Leaving closeKey empty is what hides the button, and UpdateStatusCardModel::close() tests
    // the same field.
    if (!canClose) return;
    v.closeKey = QString::fromLatin1(key);
    v.closeTooltip = tooltip.isEmpty() ? tr(QStringLiteral("update_available_dismiss")) : tooltip;
  };
  v.shown = s.phase != UpdatePhase::idle;
  switch (s.phase) {
    case UpdatePhase::idle:
      return v;
    case UpdatePhase::checking:
      v.key = QStringLiteral("update-card-checking");
      v.accent = kBlue;
      v.spinner = true;
      v.title = tr(QStringLiteral("update_settings_checking"));
      break;
    case UpdatePhase::upToDate:
      v.key = QStringLiteral("update-card-up-to-date");
      v.accent = kGreen;
      v.badgeIcon = QStringLiteral("check");
      v.title = tr(QStringLiteral("update_up_to_date"));
      v.subtitle = tr(QStringLiteral("update_up_to_date_detail"), args({{"version", versionLabel(installedVersion)}}));
      // Built without the release key: the program makes no updates itself.
      if (s.fromPackageSource) v.subtitle = tr(QStringLiteral("update_settings_package_source"));
      closeWith("update-card-dismiss");
      break;
    case UpdatePhase::available:
      v.key = QStringLiteral("update-card-available");
      v.accent = kBlue;
      v.badgeIcon = QStringLiteral("arrow_down");
      v.title = tr(QStringLiteral("update_available_title"), args({{"version", version}}));
      v.subtitle = tr(QStringLiteral("update_available_inapp_subtitle"));
      v.pillKey = QStringLiteral("update-card-update");
      v.pillText = tr(QStringLiteral("update_action_update"));
      closeWith("update-card-dismiss");
      break;
    case UpdatePhase::downloading: {
      v.key = QStringLiteral("update-card-downloading");
      v.accent = kBlue;
      v.badgeIcon = QStringLiteral("arrow_down");
      v.spinner = true;
      // An empty value here selects the "starting" subtitle below and makes the model report
      // progressKnown() as false with progress() at 0.
      v.progress = s.progress();
      v.title = tr(QStringLiteral("update_downloading_title"), args({{"version", version}}));
      v.subtitle = v.progress ? tr(QStringLiteral("update_downloading_progress"),
                                   args({{"percent", updatePercent(s)},
                                         {"done", updateMb(s.received)},
                                         {"total", updateMb(s.total)}}))
                              : tr(QStringLiteral("update_downloading_starting"));
      // The button gets its own tooltip because in this phase close() cancels the download instead
      // of dismissing the card.
      closeWith("update-card-cancel", tr(QStringLiteral("update_cancel")));
      v.progressBar = true;
      break;
    }
    case UpdatePhase::ready:
      v.key = QStringLiteral("update-card-ready");
      v.accent = kGreen;
      v.badgeIcon = QStringLiteral("restart");
      v.title = tr(QStringLiteral("update_ready_title"), args({{"version", version}}));
      v.subtitle = tr(QStringLiteral("update_ready_subtitle"));
      closeWith("update-card-dismiss");
      // The restart button belongs to this row and calls restart(), so pillKey stays empty in this
      // phase.
      v.actionRow = true;
      v.vpnWarning = s.vpnConnected;
      if (s.vpnConnected) v.vpnWarningText = tr(QStringLiteral("update_ready_vpn"));
      break;
    // Offers neither pill nor close button. The bar is shown with no progress value, so it has no
    // known fraction.
    case UpdatePhase::installing:
      v.key = QStringLiteral("update-card-installing");
      v.accent = kGreen;
      v.spinner = true;
      v.title = tr(QStringLiteral("update_installing"));
      if (s.vpnConnected) v.subtitle = tr(QStringLiteral("update_ready_vpn"));
      v.progressBar = true;
      break;
    case UpdatePhase::failed:
      v.key = QStringLiteral("update-card-failed");
      v.accent = kAmber;
      v.badgeIcon = QStringLiteral("error");
      // Both helpers return keys, hence the tr() around each.
      v.title = tr(updateFailureTitle(s));
      v.subtitle = tr(updateFailureText(s.failure));
      // What the package tool said, in its own words.
      if (s.failure && !s.failure->detail.isEmpty()) v.subtitle += QLatin1Char('\n') + s.failure->detail;
      // The same pill() handles this button and the update one; the stored phase decides which
      // callback runs.
      v.pillKey = QStringLiteral("update-card-retry");
      v.pillText = tr(QStringLiteral("update_retry"));
      v.pillIcon = QStringLiteral("refresh");
      closeWith("update-card-dismiss");
      break;
  }
  return v;
}

// Phase and view are both replaced before changed() is emitted, so a handler that reads properties
// or taps back sees a matching pair.
void UpdateStatusCardModel::show(const UpdateState& state, const QString& installedVersion, bool canClose) {
  phase_ = state.phase;
  view_ = updateCardView(state, installedVersion, canClose);
  Q_EMIT changed();
}

// The qualified name is needed: inside a QObject class a bare tr would find QObject::tr.
QString UpdateStatusCardModel::restartText() const { return app::tr(QStringLiteral("update_restart")); }

// Does nothing in other phases, or when the owner left the callback unset.
void UpdateStatusCardModel::pill() {
  if (phase_ == UpdatePhase::available && onUpdate) onUpdate();
  if (phase_ == UpdatePhase::failed && onRetry) onRetry();
}

void UpdateStatusCardModel::restart() {
  if (phase_ == UpdatePhase::ready && onRestart) onRestart();
}

// An empty closeKey covers the phases without a button and owners that cannot close. While
// downloading just onCancel is considered; an unset one does not fall back to onDismiss.
void UpdateStatusCardModel::close() {
  if (view_.closeKey.isEmpty()) return;
  if (phase_ == UpdatePhase::downloading) {
    if (onCancel) onCancel();
  } else if (onDismiss) {
    onDismiss();
  }
}

}  // namespace tolvan::app
