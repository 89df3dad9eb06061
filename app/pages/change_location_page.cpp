/*
 * Fetches the package list and turns each country in it into a row for the page. load() detaches
 * the coroutine load_(), which keeps one account scope from request to answer and reports progress
 * through `changed`. A flag shared with the coroutine tells it, once the answer is there, whether
 * the object still exists.
 */
#include "app/pages/change_location_page.h"

#include "app/localization/app_locale.h"
#include "app/models/vpn_package_model.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::MyAPI;
using services::ScopePtr;

ChangeLocationPageState::ChangeLocationPageState(QObject* parent) : QObject(parent) {}

ChangeLocationPageState::~ChangeLocationPageState() {
  *life_ = false;
}

QString ChangeLocationPageState::freeRow() const {
  // A position other than "hidden" or "top" counts as the bottom, so "middle" yields "bottom".
  if (!offerFree_ || freePosition_ == QLatin1String("hidden")) return QString();
  return freePosition_ == QLatin1String("top") ? freePosition_ : QStringLiteral("bottom");
}

void ChangeLocationPageState::load() {
  async::detach(load_());
}

async::Task<> ChangeLocationPageState::load_() {
  if (loading_) co_return;
  const std::shared_ptr<bool> life = life_;
  ScopePtr scope = accountScope_.value<ScopePtr>();
  if (!scope) scope = MyAPI::captureAccountRequestScope();
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  const services::Guard current = [life, scope] { return *life && scope->isCurrent(); };
  const auto list = co_await MyAPI::getFullPackageList(scope, current);
  // Comes before the first member access after the wait, because the destructor may have run by
  // then; the locals `life` and `scope` outlive it.
  if (!current()) co_return;
  loading_ = false;
  locations_.clear();
  if (!list.isSuccess() || !list.data) {
    error_ = list.message ? *list.message : QString();
    Q_EMIT changed();
    co_return;
  }
  const std::string lang = AppLocale::code().toStdString();
  for (const auto& country : *list.data) {
    locations_.append(QVariantMap{{"key", QString::fromStdString("location-" + country.id)},
                                  {"name", QString::fromStdString(country.displayName(lang))},
                                  {"flag", QString::fromStdString(country.flag)}});
  }
  Q_EMIT changed();
}

}  // namespace tolvan::app
