// The split-exit repair panel of a service's settings and the steps it
// offers: a restart of the server, a new IP address, another location.

#include <QQmlEngine>

#include "app/localization/translations.h"
#include "app/pages/settings/location_split_section.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/services/active_services_cache_service.h"
#include "app/utils/link_pages.h"
#include "app/widgets/split_exit/split_exit_status_panel.h"
#include "app/widgets/split_exit/split_exit_texts.h"

namespace tolvan::app {

namespace {

// The steps are filled with std::string, while translations come as QString, hence the conversion.
std::string text(const char* key) {
  return app::tr(QString::fromLatin1(key)).toStdString();
}

}  // namespace

QObject* ServerSettingsPageModel::splitExitPanel() const {
  return splitExitPanel_.get();
}

void ServerSettingsPageModel::buildSplitExitPanel() {
  // An early return leaves the panel as it was: null if none was built. The check for splitExit
  // must come before the dereference on the next line.
  if (service_.operation || !service_.splitExit || !service_.canManageInTolvan()) return;
  const auto& status = *service_.splitExit;
  const auto& known = services::ActiveServicesCacheService::instance().saved();
  // status.via is looked up among the services held in memory, and the place found is named in the
  // current locale.
  const QString exitName = splitExitPlaceName(splitExitService(known, status.via),
                                              Translations::instance().locale().toStdString());
  // The name, id and othersExit are fixed here; later changes reach the panel as new steps.
  // Assigning over an earlier panel destroys it and ends its connection, because the panel is that
  // connection's context object.
  splitExitPanel_ = std::make_unique<SplitExitStatusPanelModel>(
      exitName, serviceId(), status.othersExit, splitExitSteps());
  QQmlEngine::setObjectOwnership(splitExitPanel_.get(), QQmlEngine::CppOwnership);
  // A change of IP under way takes its step's button away.
  connect(this, &ServerSettingsPageModel::changed, splitExitPanel_.get(),
          [this] { splitExitPanel_->setSteps(splitExitSteps()); });
}

// A step that can't run now stays in the list with an empty callback. The callbacks capture this,
// which holds because the page owns the panel that keeps them.
std::vector<models::SplitExitStep> ServerSettingsPageModel::splitExitSteps() {
  std::vector<models::SplitExitStep> steps;
  const bool sharedTier = this->sharedTier();
  const bool canChangeLocation = this->canChangeLocation();
  if (!sharedTier) {
    std::function<void()> restartStep;
    if (restartEnabled()) restartStep = [this] { restart(); };
    steps.push_back({text("split_exit_step_restart_title"), text("split_exit_step_restart_text"),
                     text(restartBusy() ? "restart_vpn_button_running"
                                        : "split_exit_step_restart_button"),
                     std::move(restartStep), "split-exit-restart"});
  }
  // A new IP and a move share this condition. On a shared tier that can't change location the list
  // comes out empty.
  if (canChangeLocation) {
    std::function<void()> newIp;
    if (!changeIpBlocked() && !changingIp_) newIp = [this] { changeIp(); };
    steps.push_back({text("split_exit_step_ip_title"), text("split_exit_step_ip_text"),
                     text("split_exit_step_ip_button"), std::move(newIp),
                     "split-exit-change-ip"});
    std::function<void()> move;
    if (!busy()) move = [this] { async::detach(openChangeLocation()); };
    steps.push_back({text("split_exit_step_location_title"), text("split_exit_step_location_text"),
                     text("split_exit_step_location_button"), std::move(move),
                     "split-exit-change-location"});
  }
  return steps;
}

async::Task<> ServerSettingsPageModel::openChangeLocation() {
  auto life = life_;
  routes::ChangeLocationInputs in;
  in.scope = QVariant::fromValue(scope_);
  in.serviceId = serviceId();
  QVariant answer;
  try {
    // Both the call and the wait are inside the try, so a throw from either is logged and nothing
    // is marked as changed.
    auto pushed = pushOnAppNavigator(routes::kChangeLocation,
                                     routes::changeLocationPage(routes::kChangeLocation, in));
    answer = co_await std::move(pushed);
  } catch (const std::exception& e) {
    qWarning("[SERVER SETTINGS] change location not opened: %s", e.what());
    co_return;
  }
  // The type is checked first because QVariant converts loosely: the string "yes" would also give
  // true from toBool().
  if (!*life || answer.typeId() != QMetaType::Bool || !answer.toBool()) co_return;
  // Set before the signals, so that their handlers already see the move.
  locationChanged_ = true;
  Q_EMIT changed();
  Q_EMIT done();
}

}  // namespace tolvan::app
