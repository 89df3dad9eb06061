/*
 * Opens the split routes page for one service and takes over what was saved there. The switch and
 * the plain open both run through edit(), which hands the page a prepared config and changes the
 * shown state only when a saved config comes back. A generation counter and the account scope
 * decide whether a returning edit still counts; a new edit or an account change retires the one
 * before.
 */
#include "app/pages/settings/location_split_section.h"

#include "app/features/assistant/qel_navigation.h"
#include "app/services/my_api.h"
#include "app/utils/my_navigator.h"

namespace tolvan::app {

using services::MyAPI;

async::Task<QVariant> pushOnAppNavigator(QString route, PageSpec page) {
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (navigator == nullptr)
    throw services::StateError("No navigator to open " + route.toStdString());
  co_return co_await MyNavigator::pushToRight(navigator, std::move(route), std::move(page));
}

LocationSplitSectionModel::LocationSplitSectionModel(models::ActiveService service,
                                                     std::function<void()> onChanged, PagePush push,
                                                     ServicesRead read)
    : service_(std::move(service)),
      onChanged_(std::move(onChanged)),
      push_(push ? std::move(push) : PagePush(pushOnAppNavigator)),
      read_(std::move(read)),
      enabled_(service_.splitTunneling) {
  revisionListener_ = MyAPI::accountRevision().addListener([this](const int&) {
    retireEdit();
    Q_EMIT changed();
  });
}

LocationSplitSectionModel::~LocationSplitSectionModel() {
  *life_ = false;
  MyAPI::accountRevision().removeListener(revisionListener_);
  delete errorOrigin_.data();
}

// Raising the generation makes a running edit's test false, so its result is dropped when it
// returns.
void LocationSplitSectionModel::retireEdit() {
  ++generation_;
  loading_ = false;
  errorText_.reset();
  delete errorOrigin_.data();
  errorGate_ = nullptr;
}

// The gate is the test of the edit that failed, so the error disappears with an account change or
// the next edit.
bool LocationSplitSectionModel::showError() const {
  return errorText_ && errorOrigin_ && errorOrigin_->isCurrent() && errorGate_ && errorGate_();
}

void LocationSplitSectionModel::setEnabled(bool on) {
  if (!loading_) async::detach(edit(on));
}

void LocationSplitSectionModel::openRoutes() {
  if (!loading_) async::detach(edit(std::nullopt));
}

async::Task<> LocationSplitSectionModel::edit(std::optional<bool> on) {
  auto life = life_;
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  services::NoticeOrigin* origin = services::NoticeOrigin::capture();
  const int generation = ++generation_;
  const std::function<bool()> current = [this, life, scope, generation] {
    return *life && scope->isCurrent() && generation_ == generation;
  };
  if (!current()) {
    delete origin;
    co_return;
  }
  loading_ = true;
  errorText_.reset();
  delete errorOrigin_.data();
  errorGate_ = nullptr;
  Q_EMIT changed();

  const std::string serviceId = service_.id;
  // Off clears the entry only if it is this service; another service's entry stays. Without a
  // value the config is passed on unchanged.
  const std::function<void(models::LocationSplitConfig&)> prepare =
      [on, serviceId](models::LocationSplitConfig& config) {
        if (on && *on) config.entryServiceId = serviceId;
        if (on && !*on && config.entryServiceId == serviceId) config.entryServiceId.clear();
      };
  std::optional<models::LocationSplitConfig> saved;
  std::optional<QString> failed;
  try {
    auto opening = openLocationSplitRoutes(push_, current, scope, read_, prepare);
    saved = co_await std::move(opening);
  } catch (const std::exception& e) {
    failed = locationSplitErrorText(e);
  }
  if (!*life) {
    delete origin;
    co_return;
  }
  if (current()) {
    if (saved) {
      // Follows the saved entry, not the requested switch position: switching on and then saving
      // another entry leaves this false.
      enabled_ = saved->entryServiceId == serviceId;
      if (onChanged_) onChanged_();
    }
    if (failed) {
      errorText_ = failed;
      errorOrigin_ = origin;
      // The notice origin now belongs to errorOrigin_; clearing the local pointer keeps the delete
      // below from destroying it.
      origin = nullptr;
      errorGate_ = current;
    }
  }
  delete origin;
  if (generation_ == generation) loading_ = false;
  Q_EMIT changed();
}

}  // namespace tolvan::app
