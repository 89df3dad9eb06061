/*
 * Presents the updater's state as one settings row and turns a tap on it into the updater action
 * that fits. updateTileView() is the mapping from state and installed version to subtitle,
 * trailing element and tappability. The model listens to the updater, recomputes that view on each
 * state change and signals it. A tap goes by the updater's phase at that moment, not by the stored
 * view, so the two switches over the phases have to be kept in step.
 */
#include "app/widgets/update/update_settings_tile.h"

#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/client_identity.h"
#include "app/utils/version_label.h"
#include "app/widgets/update/update_status_card.h"

namespace tolvan::app {

UpdateTileView updateTileView(const UpdateState& s, const QString& installed) {
  UpdateTileView v;
  const QString label = versionLabel(installed);
  // Cuts the build part: "1.4.2+87" becomes "1.4.2". An empty result drops the version from the
  // badge, or the whole badge where it would show nothing else.
  const QString shortVersion = installed.section(QLatin1Char('+'), 0, 0).trimmed();
  const QString upToDate = tr(QStringLiteral("settings_badge_up_to_date"));
  const QString badge = shortVersion.isEmpty() ? upToDate : shortVersion + QStringLiteral(" · ") + upToDate;
  // Handled ahead of the switch because it replaces the subtitle of just these two phases and
  // returns without setting tappable. In any other phase a package-source install gets the
  // ordinary row.
  if (s.fromPackageSource && (s.phase == UpdatePhase::idle || s.phase == UpdatePhase::upToDate)) {
    v.subtitle = tr(QStringLiteral("update_settings_package_source"));
    v.trailing = shortVersion.isEmpty() ? QString() : QStringLiteral("badge");
    v.badgeText = shortVersion;
    return v;
  }
  // There is no default case: a phase added to the enum without a case here would show a row with
  // nothing filled in.
  switch (s.phase) {
    case UpdatePhase::idle:
      v.subtitle = label.trimmed().isEmpty()
                       ? tr(QStringLiteral("update_settings_subtitle_empty"))
                       : tr(QStringLiteral("update_settings_version"), {{QStringLiteral("version"), label}});
      // No check has answered in this phase (none ran, or one failed
      // quietly): the badge names the version and claims nothing more.
      v.trailing = shortVersion.isEmpty() ? QString() : QStringLiteral("badge");
      v.badgeText = shortVersion;
      v.tappable = true;
      break;
    // Checking, downloading and installing do not set tappable, matching tap(), which ignores
    // those phases.
    case UpdatePhase::checking:
      v.subtitle = tr(QStringLiteral("update_settings_checking"));
      v.trailing = QStringLiteral("spinner");
      break;
    case UpdatePhase::upToDate:
      v.subtitle = tr(QStringLiteral("update_up_to_date")) + QStringLiteral(" · ") + label;
      v.trailing = QStringLiteral("badge");
      v.badgeText = badge;
      v.tappable = true;
      break;
    case UpdatePhase::available:
      // The phase alone does not guarantee an offer, so its absence gives an empty subtitle rather
      // than a read of an empty value.
      v.subtitle = s.offer ? tr(QStringLiteral("update_available_title"),
                                {{QStringLiteral("version"), s.offer->label(installed)}})
                           : QString();
      v.trailing = QStringLiteral("pill");
      v.pillKey = QStringLiteral("settings-update-now");
      v.pillText = tr(QStringLiteral("update_action_update"));
      v.tappable = true;
      break;
    case UpdatePhase::downloading:
      v.subtitle = tr(QStringLiteral("update_settings_downloading"), {{QStringLiteral("percent"), updatePercent(s)}});
      v.trailing = QStringLiteral("progress");
      v.progress = s.progress();
      break;
    case UpdatePhase::ready:
      v.subtitle = tr(QStringLiteral("update_settings_ready"));
      // With the VPN connected a second sentence joins the subtitle; the restart pill stays the
      // same.
      if (s.vpnConnected) v.subtitle += QStringLiteral(" · ") + tr(QStringLiteral("update_ready_vpn"));
      v.trailing = QStringLiteral("pill");
      v.pillKey = QStringLiteral("settings-update-restart");
      v.pillText = tr(QStringLiteral("update_restart"));
      v.tappable = true;
      break;
    case UpdatePhase::installing:
      v.subtitle = tr(QStringLiteral("update_installing"));
      v.trailing = QStringLiteral("spinner");
      break;
    case UpdatePhase::failed:
      // The title is chosen from the whole state, the explanation from the failure alone.
      v.subtitle = tr(updateFailureTitle(s)) + QStringLiteral(" · ") + tr(updateFailureText(s.failure));
      v.trailing = QStringLiteral("pill");
      v.pillKey = QStringLiteral("settings-update-retry");
      v.pillText = tr(QStringLiteral("update_retry"));
      v.tappable = true;
      break;
  }
  return v;
}

// Delegates to the constructor below with the shared updater. The version is passed as a function
// and read at each rebuild, so a value set later shows up with the next state change.
UpdateSettingsTileModel::UpdateSettingsTileModel(QObject* parent)
    : UpdateSettingsTileModel(&AppUpdater::instance(), [] { return services::ClientIdentity::version; }, parent) {}

UpdateSettingsTileModel::UpdateSettingsTileModel(AppUpdater* updater, std::function<QString()> installedVersion,
                                                 QObject* parent)
    : QObject(parent), updater_(updater), installedVersion_(std::move(installedVersion)) {
  // The listener captures this, so it must be removed before the object goes; the destructor does
  // that through updater_, which therefore has to outlive the model.
  listener_ = updater_->stateNotifier.addListener([this](const UpdateState&) { rebuild(); });
  // The notifier is not relied on for a first call: the view is filled here, so it is complete
  // once construction ends.
  rebuild();
}

UpdateSettingsTileModel::~UpdateSettingsTileModel() { updater_->stateNotifier.removeListener(listener_); }

QString UpdateSettingsTileModel::title() const { return app::tr(QStringLiteral("update_check_title")); }

void UpdateSettingsTileModel::rebuild() {
  view_ = updateTileView(updater_->value(), installedVersion_());
  Q_EMIT changed();
}

void UpdateSettingsTileModel::tap() {
  // A copy, so the phase and the offer read below belong to the same state even if the updater
  // moves on meanwhile.
  const UpdateState s = updater_->value();
  switch (s.phase) {
    case UpdatePhase::idle:
    // Both phases start a fresh check marked as manual, so a row that already says up to date can
    // be tapped to ask again.
    case UpdatePhase::upToDate:
      async::detach(updater_->check(UpdateTrigger::manual));
      break;
    case UpdatePhase::available:
      // The acceptance event needs the offer's version and target, so it is sent only when there
      // is one. Starting the download is a separate decision, taken on canInstallInApp.
      if (s.offer)
        services::AppActionEvents::send("update_prompt_accepted",
                                        {{"version", s.offer->version.toStdString()},
                                         {"target", services::updateTargetName(s.offer->target)},
                                         {"surface", "settings"}},
                                        true);
      // Every offer on this platform installs in the app.
      if (s.canInstallInApp) async::detach(updater_->download());
      break;
    case UpdatePhase::ready:
      async::detach(updater_->restartToUpdate());
      break;
    case UpdatePhase::failed:
      async::detach(updater_->retry());
      break;
    // Work is already under way in these phases, so a tap, for instance one that arrives just
    // after the phase changed, starts nothing.
    case UpdatePhase::checking:
    case UpdatePhase::downloading:
    case UpdatePhase::installing:
      break;
  }
}

}  // namespace tolvan::app
