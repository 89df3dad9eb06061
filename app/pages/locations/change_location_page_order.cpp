// Ordering from the change-location page: a new paid service through the
// subscription page, a free personal slot or shared seat, several picks at
// once (the first checked out, the rest planned and issued into free slots),
// and the free tier's entry.

#include <QRegularExpression>

#include "app/features/best_location/best_location_plan.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/pages/locations/change_location_page.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/server_config_timer.h"
#include "app/utils/link_pages.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using best_location::BestLocationPlan;
using best_location::PlannedLocation;
using models::VpnPackage;
using services::MyAPI;

namespace {

QString qo(const std::string& s) {
  return QString::fromStdString(s);
}

constexpr std::chrono::milliseconds kQuickWait{350};

// Built outside the coroutines: g++ 12 mis-handles the arrays behind braced
// lists that live in a coroutine frame.
QString slotBody(const char* key, const models::SubscriptionSlots& slots) {
  QString body =
      app::tr(QString::fromLatin1(key), {{"available", static_cast<qlonglong>(slots.available)},
                                         {"quantity", static_cast<qlonglong>(slots.quantity)}});
  const QString described = utils::describeFreeSlots(slots);
  if (!described.isEmpty()) body += QStringLiteral("\n\n") + described;
  return body;
}

QString severalSlotsTitle(int count) {
  return app::tr(QStringLiteral("order_several_slots_title"), {{"count", count}});
}

QVariantMap routeLeg(const QString& city, const QString& country, const std::string& flag) {
  return {{"city", city}, {"country", country}, {"flag", QString::fromStdString(flag).toLower()}};
}

// The split of a pair: the entry and first exit by the service that owns
// them, else by package, and one rule per custom exit that is ordered or owned.
async::Task<bool> commitPair(services::ScopePtr scope, std::map<QString, QString> owned,
                             std::vector<QString> legs, std::vector<QString> packageIds,
                             OrderPlan plan, std::function<bool()> still, bool homeDirect) {
  services::SplitIntent intent;
  intent.homeDirect = homeDirect;
  const auto ownerOf = [&owned](const QString& pkg) -> std::optional<QString> {
    const auto it = owned.find(pkg);
    if (it == owned.end()) return std::nullopt;
    return it->second;
  };
  if (!legs.empty()) {
    if (const auto svc = ownerOf(legs[0]))
      intent.entryServiceId = svc;
    else
      intent.entryPackageId = legs[0];
  }
  if (legs.size() >= 2) {
    if (const auto svc = ownerOf(legs[1]))
      intent.exitServiceId = svc;
    else
      intent.exitPackageId = legs[1];
  }
  for (const auto& exit : plan.customExits) {
    const QString pkg = QString::fromStdString(exit.location.package.id);
    const auto svc = ownerOf(pkg);
    if (!svc && std::find(packageIds.begin(), packageIds.end(), pkg) == packageIds.end()) continue;
    services::SplitIntentRule rule;
    rule.country = exit.country;
    if (svc)
      rule.exitServiceId = svc;
    else
      rule.exitPackageId = pkg;
    intent.rules.push_back(rule);
  }
  co_return co_await MyAPI::setSplitIntent(scope, intent, still);
}

}  // namespace

int ChangeLocationPageState::pricingDurationMonths(const models::Pricing& pricing) {
  const QString period = qo(pricing.period).trimmed().toLower();
  bool whole = false;
  int term = qo(pricing.term).trimmed().toInt(&whole);
  if (whole && period.startsWith(QLatin1String("year"))) return term * 12;
  if (whole && period.startsWith(QLatin1String("month"))) return term;
  const QString joined = (qo(pricing.term) + u' ' + qo(pricing.period)).toLower();
  static const QRegularExpression months(QStringLiteral("(\\d+)\\s*(month|mo\\b|m\\b)"));
  static const QRegularExpression years(QStringLiteral("(\\d+)\\s*(year|yr|y\\b)"));
  if (const auto m = months.match(joined); m.hasMatch()) return m.captured(1).toInt();
  if (const auto m = years.match(joined); m.hasMatch()) return m.captured(1).toInt() * 12;
  return 0;
}

std::optional<models::Pricing> ChangeLocationPageState::defaultPricingForSlotOrder(
    const VpnPackage& p) {
  for (const auto& price : p.pricing)
    if (pricingDurationMonths(price) == 1) return price;
  if (p.pricing.empty()) return std::nullopt;
  return p.pricing.front();
}

std::optional<models::Pricing> ChangeLocationPageState::sharedPricingForSlotOrder(
    const VpnPackage& p) {
  std::optional<models::Pricing> first;
  for (const auto& price : p.pricing) {
    if (!price.sharedVpn || !price.sharedVpn->available) continue;
    if (pricingDurationMonths(price) == 1) return price;
    if (!first) first = price;
  }
  return first;
}

bool ChangeLocationPageState::kitUnchanged() const {
  if (!pendingCityIds_) return false;
  std::vector<QString> now;
  if (planning()) {
    for (const auto& p : picks_) now.push_back(qo(p.city.cityId));
  } else if (selectedCity_) {
    now.push_back(qo(selectedCity_->cityId));
  }
  return now == *pendingCityIds_;
}

bool ChangeLocationPageState::keepServerSplit() const {
  auto order = pendingOrder();
  if (!order) return false;
  if (!order->split) return true;
  return kitUnchanged();
}

std::optional<models::PendingOrderSummary> ChangeLocationPageState::pendingSummary() const {
  auto order = pendingOrder();
  if (!order || !pendingCityIds_) return std::nullopt;
  models::PendingOrderSummary out;
  out.invoiceId = order->invoiceId;
  std::vector<LocationPick> locations;
  if (planning())
    locations = picks_;
  else if (selectedCountry_ && selectedCity_)
    locations.push_back({*selectedCity_, *selectedCountry_});
  for (const auto& l : locations)
    out.locations.push_back(
        {l.country.flag,
         (countryLabel(l.country) + QStringLiteral(" · ") + cityLabel(l.city)).toStdString()});
  if (order->split && kitUnchanged()) {
    const auto& split = *order->split;
    if (split.homeDirect && !split.homeCountryName.empty())
      out.splitLines.push_back(app::tr(QStringLiteral("pending_order_split_direct"),
                                       {{"country", qo(split.homeCountryName)}})
                                   .toStdString());
    for (const auto& rule : split.rules) {
      QString label = rule.countryName.empty() ? qo(rule.country) : qo(rule.countryName);
      std::optional<QString> exitName;
      if (const auto pick = locate(qo(rule.exitPackageId))) exitName = cityLabel(pick->city);
      out.splitLines.push_back(
          (exitName ? app::tr(QStringLiteral("pending_order_split_rule"),
                              {{"label", label}, {"exit", *exitName}})
                    : app::tr(QStringLiteral("pending_order_split_rule_own"), {{"label", label}}))
              .toStdString());
    }
  }
  return out;
}

async::Task<std::map<QString, QString>> ChangeLocationPageState::ownedPackages(Check isCurrent) {
  Token token = actionToken_;
  // A caller may stop waiting (a time limit) while the request runs on: the page may be gone
  // when it answers.
  auto still = [this, life = std::weak_ptr<bool>(life_), token, isCurrent] {
    const auto alive = life.lock();
    return alive && *alive && consumerCurrent() && actionToken_ == token &&
           (!isCurrent || isCurrent());
  };
  std::map<QString, QString> out;
  if (!still()) co_return out;
  auto services = co_await MyAPI::getActiveServices(consumerAccount_, true, still);
  if (!still()) co_return out;
  if (!services.isSuccess() || !services.data) throw services::StateError("Owned VPNs unavailable");
  for (const auto& s : *services.data) {
    if (s.access == "guest") continue;
    const QString flag = qo(s.flag).trimmed().toLower();
    std::set<QString> names;
    for (const auto& n : s.cityNames) {
      const QString name = qo(models::cleanCityName(n.name)).toLower();
      if (!name.isEmpty()) names.insert(name);
    }
    if (flag.isEmpty() || names.empty()) continue;
    for (const auto& c : countries_) {
      if (qo(c.flag).toLower() != flag) continue;
      for (const auto& p : c.packages) {
        bool match = false;
        for (const auto& n : p.cityNames)
          match = match || names.contains(qo(models::cleanCityName(n.name)).toLower());
        if (match && !out.contains(qo(p.id))) out[qo(p.id)] = qo(s.id);
      }
    }
  }
  co_return out;
}

async::Task<> ChangeLocationPageState::onSelectForNewOrder(int quantity) {
  if (busy_) co_return;
  Token token = newActionToken();
  Check still = actionCheck(token);
  if (!still()) co_return;
  if (planning()) {
    co_await orderPicks();
    co_return;
  }
  auto package = selectedCity_ ? selectedCity_->defaultPackage() : std::nullopt;
  if (!package) {
    error_ = app::tr(QStringLiteral("please_select_location_and_package"));
    rebuild();
    co_return;
  }
  busy_ = true;
  error_.reset();
  rebuild();
  recordLocationSelected();
  const auto endBusy = [this, still] {
    if (still() && busy_) {
      busy_ = false;
      rebuild();
    }
  };
  std::optional<SharedTask<bool>> intent;
  if (homeDirectIntent_ && homeDirectIntent_->packageId == qo(package->id)) {
    services::SplitIntent i;
    i.homeDirect = homeDirectIntent_->homeDirect;
    i.entryPackageId = qo(package->id);
    intent = SharedTask<bool>(MyAPI::setSplitIntent(consumerAccount_, i, still));
  }
  if (trialOffer()) {
    if (intent) {
      try {
        co_await async::timeout(intent->get(), kQuickWait);
      } catch (...) {
      }
    }
    if (!still()) co_return;
    busy_ = false;
    rebuild();
    SubscriptionArgs args;
    args.quantity = quantity;
    co_await openSubscriptionPage(*package, std::move(args));
    co_return;
  }
  models::SubscriptionSlots slots;
  if (sharedSlotMode()) {
    if (intent) co_await intent->get();
    if (!still()) co_return;
    co_await orderSharedSlot(*package, still);
    endBusy();
    co_return;
  }
  if (slotOnly_) {
    if (intent) co_await intent->get();
    if (!still()) co_return;
    slots =
        co_await MyAPI::getSubscriptionSlots(consumerAccount_, still, QStringLiteral("personal"));
  } else {
    SharedTask<models::SubscriptionSlots> pending =
        slotsFuture_ ? *slotsFuture_
                     : SharedTask<models::SubscriptionSlots>(MyAPI::getSubscriptionSlots(
                           consumerAccount_, still, QStringLiteral("personal")));
    slotsFuture_.reset();
    try {
      slots = co_await async::timeout(pending.get(), kQuickWait);
    } catch (...) {
      slots = models::SubscriptionSlots::empty();
    }
  }
  if (!still()) co_return;
  if (slots.available >= 1) {
    const bool created = co_await offerFreeSlotOrder(*package, slots, still);
    if (!still()) co_return;
    if (created) {
      co_await markPlannedTaken();
      co_return;
    }
    if (slotOnly_) {
      endBusy();
      co_return;
    }
  } else if (slotOnly_) {
    busy_ = false;
    error_ = app::tr(QStringLiteral("subscription_no_free_slots"));
    rebuild();
    co_return;
  }
  SubscriptionArgs args;
  if (slots.quantity >= 1 && slots.quantity <= 19 && slots.available < 1)
    args.initialUpgradeFromQuantity = static_cast<int>(slots.quantity);
  args.quantity = quantity;
  busy_ = false;
  rebuild();
  co_await openSubscriptionPage(*package, std::move(args));
}

async::Task<bool> ChangeLocationPageState::offerFreeSlotOrder(VpnPackage package,
                                                              models::SubscriptionSlots slots,
                                                              Check still) {
  auto pricing = defaultPricingForSlotOrder(package);
  if (!still() || !pricing) co_return false;
  QString body = slotBody("subscription_use_free_slot_body", slots);
  auto answer =
      co_await confirmDialog(body, app::tr(QStringLiteral("subscription_use_free_slot_confirm")),
                             app::tr(QStringLiteral("subscription_use_free_slot_title")));
  if (answer != true || !still()) co_return false;
  busy_ = true;
  rebuild();
  auto result =
      co_await MyAPI::createSubscriptionSlotOrder(consumerAccount_, qo(selectedCity_->cityId),
                                                  qo(selectedCountry_->id), still, qo(pricing->id));
  if (!still()) co_return false;
  if (result.created()) {
    co_await ServerConfigTimer::saveConfigStartTime(result.serviceId.toStdString());
    if (!still()) co_return false;
    co_await services::ActiveServicesCacheService::instance().requestRefresh(consumerAccount_,
                                                                             still);
    if (still()) close(true);
    co_return true;
  }
  busy_ = false;
  if (!result.noSlots)
    error_ = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  rebuild();
  co_return false;
}

async::Task<> ChangeLocationPageState::orderSharedSlot(VpnPackage package, Check still) {
  if (!still()) co_return;
  if (addSharedSlot_) {
    SubscriptionArgs args;
    args.initialSharedTab = true;
    busy_ = false;
    rebuild();
    co_await openSubscriptionPage(package, std::move(args));
    co_return;
  }
  auto slots =
      co_await MyAPI::getSubscriptionSlots(consumerAccount_, still, QStringLiteral("shared"));
  if (!still()) co_return;
  if (slots.available >= 1) {
    auto pricing = sharedPricingForSlotOrder(package);
    if (!pricing) {
      busy_ = false;
      error_ = app::tr(QStringLiteral("shared_error_location"));
      rebuild();
      co_return;
    }
    QString body = slotBody("shared_use_free_slot_body", slots);
    auto answer =
        co_await confirmDialog(body, app::tr(QStringLiteral("subscription_use_free_slot_confirm")),
                               app::tr(QStringLiteral("shared_use_free_slot_title")));
    if (answer != true || !still()) co_return;
    bool noneLeft = false;
    for (int attempt = 0; attempt < 4 && !noneLeft; ++attempt) {
      busy_ = true;
      error_.reset();
      rebuild();
      auto result = co_await MyAPI::createSubscriptionSlotOrder(
          consumerAccount_, qo(selectedCity_->cityId), qo(selectedCountry_->id), still,
          qo(pricing->id), QStringLiteral("tolvan-orvix"), QStringLiteral("shared"));
      if (!still()) co_return;
      busy_ = false;
      rebuild();
      if (result.created()) {
        co_await ServerConfigTimer::saveConfigStartTime(result.serviceId.toStdString());
        if (!still()) co_return;
        co_await markPlannedTaken();
        if (!still()) co_return;
        co_await services::ActiveServicesCacheService::instance().requestRefresh(consumerAccount_,
                                                                                 still);
        if (still()) close(true);
        co_return;
      }
      if (result.noSlots) {
        noneLeft = true;
        break;
      }
      if (!result.capacity) {
        error_ = result.message.value_or(app::tr(QStringLiteral("unexpected_error")));
        rebuild();
        co_return;
      }
      SharedCapacityResult choice;
      if (capacitySheet)
        choice = co_await capacitySheet(*result.capacity);
      else
        choice = co_await showSharedCapacitySheet(dialogContext_, *result.capacity, false);
      if (!still()) co_return;
      if (choice.choice == SharedCapacityChoice::retry) continue;
      if (choice.choice == SharedCapacityChoice::anotherCity) {
        error_.reset();
        rebuild();
        co_return;
      }
      error_ = app::tr(QStringLiteral("shared_slot_no_seats"));
      rebuild();
      co_return;
    }
    if (!still()) co_return;
  }
  if (!still()) co_return;
  busy_ = false;
  rebuild();
  auto answer = co_await confirmDialog(app::tr(QStringLiteral("shared_no_free_slots_new_body")),
                                       app::tr(QStringLiteral("shared_new_subscription")),
                                       app::tr(QStringLiteral("shared_no_free_slots_title")));
  if (answer == true && still()) {
    SubscriptionArgs args;
    args.initialSharedTab = true;
    co_await openSubscriptionPage(package, std::move(args));
  }
}

async::Task<> ChangeLocationPageState::orderPicks() {
  Token token = newActionToken();
  Check still = actionCheck(token);
  if (!still() || !plan_) co_return;
  OrderPlan plan = *plan_;
  std::vector<LocationPick> picks;
  for (const auto& p : picks_)
    if (p.city.defaultPackage()) picks.push_back(p);
  if (picks.empty()) co_return;
  error_.reset();
  rebuild();
  recordLocationSelected();
  std::map<QString, QString> owned;
  try {
    owned = co_await ownedPackages(still);
  } catch (const services::StateError&) {
    if (still()) {
      error_ = app::tr(QStringLiteral("unexpected_error"));
      rebuild();
    }
    co_return;
  }
  if (!still()) co_return;
  std::vector<QString> packageIds;
  for (const auto& p : picks) packageIds.push_back(qo(p.city.defaultPackage()->id));
  std::vector<QString> legs;
  if (plan.ownedEntry) legs.push_back(*plan.ownedEntry);
  legs.insert(legs.end(), packageIds.begin(), packageIds.end());
  services::ScopePtr s = consumerAccount_;
  const std::function<async::Task<bool>(bool)> commitPairDirect = [s, owned, legs, packageIds, plan,
                                                                   still](bool homeDirect) {
    return commitPair(s, owned, legs, packageIds, plan, still, homeDirect);
  };
  if (!keepServerSplit()) {
    bool committed = co_await commitPairDirect(plan.homeDirect);
    if (!still()) co_return;
    if (!committed) {
      error_ = app::tr(QStringLiteral("unexpected_error"));
      rebuild();
      co_return;
    }
  }
  if (!still()) co_return;
  std::vector<PlannedLocation> rest;
  for (size_t i = 1; i < picks.size(); ++i)
    rest.push_back({qo(picks[i].country.id), qo(picks[i].city.cityId)});
  co_await BestLocationPlan::save(rest, still);
  if (!still()) co_return;
  select(picks[0].country, picks[0].city);
  rebuild();
  auto slots =
      co_await MyAPI::getSubscriptionSlots(consumerAccount_, still, QStringLiteral("personal"));
  if (!still()) co_return;
  int n = static_cast<int>(picks.size());
  if (slots.available >= n) {
    QString body = slotBody("order_several_slots_body", slots);
    QString title = severalSlotsTitle(n);
    auto answer =
        co_await confirmDialog(body, app::tr(QStringLiteral("order_several_slots_confirm")), title);
    if (!still()) co_return;
    if (answer == true) {
      std::vector<PlannedLocation> all;
      for (const auto& p : picks) all.push_back({qo(p.country.id), qo(p.city.cityId)});
      co_await BestLocationPlan::save(all, still);
      if (!still()) co_return;
      int issued = co_await issuePlannedSlots();
      if (!still()) co_return;
      if (issued > 0) {
        close(true);
        co_return;
      }
    }
  }
  if (!still()) co_return;
  SubscriptionArgs args;
  if (slots.quantity >= 1 && slots.available < 1 && slots.quantity + n <= 20)
    args.initialUpgradeFromQuantity = static_cast<int>(slots.quantity);
  args.quantity = n;
  for (const auto& p : picks) args.locations.push_back({qo(p.city.cityId), qo(p.country.id)});
  QStringList labels;
  QVariantList route;
  for (const auto& leg : legs) {
    const auto found = locate(leg);
    if (!found) continue;
    labels << countryLabel(found->country) + QStringLiteral(" · ") + cityLabel(found->city);
    route.append(
        routeLeg(cityLabel(found->city), countryLabel(found->country), found->country.flag));
  }
  args.selectedLocationLabel = labels.join(QStringLiteral(" → "));
  args.selectedRoute = route;
  args.initialHomeDirect = plan.homeDirect;
  args.onHomeDirectCommit = commitPairDirect;
  args.commitGiven = true;
  co_await openSubscriptionPage(*picks[0].city.defaultPackage(), std::move(args));
}

async::Task<> ChangeLocationPageState::openSubscriptionPage(VpnPackage package,
                                                            SubscriptionArgs args) {
  Token token = actionToken_;
  Check still = actionCheck(token);
  if (!still()) co_return;
  QString label = args.selectedLocationLabel.value_or(
      selectedCountry_ && selectedCity_
          ? countryLabel(*selectedCountry_) + QStringLiteral(" · ") + cityLabel(*selectedCity_)
          : QString());
  QVariantList route;
  if (args.selectedRoute) {
    route = *args.selectedRoute;
  } else if (selectedCountry_ && selectedCity_) {
    route.append(routeLeg(cityLabel(*selectedCity_), countryLabel(*selectedCountry_),
                          selectedCountry_->flag));
  }
  bool homeDirect =
      args.initialHomeDirect.value_or(homeDirectIntent_ ? homeDirectIntent_->homeDirect : false);
  bool keep = keepServerSplit();
  services::ScopePtr s = consumerAccount_;
  std::function<async::Task<bool>(bool)> commit;
  if (!keep) {
    if (args.commitGiven) {
      commit = args.onHomeDirectCommit;
    } else {
      const QString pkg = qo(package.id);
      commit = [s, pkg, still](bool direct) {
        services::SplitIntent intent;
        intent.homeDirect = direct;
        intent.entryPackageId = pkg;
        return MyAPI::setSplitIntent(s, intent, still);
      };
    }
  }
  QVariantMap props =
      subscriptionProps(package, args, label, route, homeDirect, static_cast<bool>(commit));
  // The subscription page reports an alternative for a location closed from
  // Russia, and commits the split, through its opener.
  props["opener"] = QVariant::fromValue<QObject*>(this);
  ruAlternative_.reset();
  homeDirectCommit_ = commit;
  // A named page: g++ 12 destroys a braced temporary inside co_await twice.
  PageSpec spec{routes::pageUrl(routes::kSubscription), props};
  const QVariant result = co_await push(routes::kSubscription, std::move(spec));
  if (!still()) co_return;
  bool ok = result.typeId() == QMetaType::Bool && result.toBool();
  auto alternative = std::exchange(ruAlternative_, std::nullopt);
  if (alternative && !ok) {
    if (selectRuAlternative(*alternative) && !planning())
      async::detach(onSelectForNewOrder(args.quantity));
    co_return;
  }
  if (!ok) co_return;
  co_await markPlannedTaken();
  if (!still()) co_return;
  if (args.quantity > 1) co_await issuePlannedSlots();
  if (still()) close(true);
}

QVariantMap ChangeLocationPageState::subscriptionProps(const VpnPackage& package,
                                                       const SubscriptionArgs& args,
                                                       const QString& label,
                                                       const QVariantList& route, bool homeDirect,
                                                       bool hasCommit) const {
  auto order = pendingOrder();
  int term =
      order && order->termMonths >= 1 ? static_cast<int>(order->termMonths) : initialTermMonths_;
  QVariantList locations;
  for (const auto& l : args.locations)
    locations.append(QVariantMap{{"cityId", l.cityId}, {"groupId", l.groupId}});
  QVariantMap props{
      {"accountScope", QVariant::fromValue(consumerAccount_)},
      {"packageId", qo(package.id)},
      {"groupId", selectedCountry_ ? qo(selectedCountry_->id) : QString()},
      {"cityId", selectedCity_ ? qo(selectedCity_->cityId) : QString()},
      {"termMonths", term},
      {"trialOffer", trialOffer() ? trialOfferInput_ : QVariant(false)},
      {"upsell", upsellInput_},
      {"locations", locations},
      {"kitUnchanged", kitUnchanged()},
      {"selectedLocationLabel", label},
      {"selectedRoute", route},
      {"initialHomeDirect", homeDirect},
      {"hasHomeDirectCommit", hasCommit},
      {"initialSharedTab", args.initialSharedTab || sharedTab_},
      {"initialFreeTab", args.initialFreeTab || initialFreeTab_},
      {"freeChoiceAvailable", offerFree_},
      {"initialUseReferral", initialUseReferral_},
  };
  if (args.initialUpgradeFromQuantity)
    props["initialUpgradeFromQuantity"] = *args.initialUpgradeFromQuantity;
  if (args.quantity >= 2) props["quantity"] = args.quantity;
  if (!isChangeLocationMode()) props["countryCount"] = static_cast<int>(countries_.size());
  if (pendingCityIds_ && order) props["pendingInvoiceId"] = qo(order->invoiceId);
  if (const auto summary = pendingSummary()) {
    QStringList lines;
    for (const auto& l : summary->splitLines) lines << qo(l);
    props["pendingSplitLines"] = lines;
    QVariantList places;
    for (const auto& l : summary->locations)
      places << QVariantMap{{"flag", qo(l.flag)}, {"label", qo(l.label)}};
    props["pendingLocations"] = places;
  }
  return props;
}

async::Task<int> ChangeLocationPageState::issuePlannedSlots() {
  Token token = actionToken_;
  Check still = actionCheck(token);
  int count = 0;
  if (!still()) co_return 0;
  auto planned = co_await BestLocationPlan::load(still);
  for (const auto& loc : planned) {
    if (!still()) co_return count;
    std::optional<LocationPick> found;
    for (const auto& c : countries_)
      for (const auto& city : c.cities())
        if (qo(city.cityId) == loc.city) found = LocationPick{city, c};
    if (!found) continue;
    auto package = found->city.defaultPackage();
    if (!package) continue;
    auto pricing = defaultPricingForSlotOrder(*package);
    if (!pricing) continue;
    auto result = co_await MyAPI::createSubscriptionSlotOrder(
        consumerAccount_, loc.city, qo(found->country.id), still, qo(pricing->id));
    if (!still()) co_return count;
    if (result.noSlots) break;
    if (!result.created()) continue;
    co_await ServerConfigTimer::saveConfigStartTime(result.serviceId.toStdString());
    ++count;
    if (!still()) co_return count;
    co_await BestLocationPlan::taken(loc.country, loc.city, still);
  }
  if (count > 0 && still())
    async::detach(
        services::ActiveServicesCacheService::instance().requestRefresh(consumerAccount_, still));
  co_return count;
}

async::Task<> ChangeLocationPageState::markPlannedTaken() {
  if (!consumerCurrent() || !selectedCountry_ || !selectedCity_) co_return;
  Token token = actionToken_;
  co_await BestLocationPlan::taken(qo(selectedCountry_->id), qo(selectedCity_->cityId),
                                   actionCheck(token));
}

void ChangeLocationPageState::openFree() {
  auto package = selectedCity_ ? selectedCity_->defaultPackage() : std::nullopt;
  if (package) {
    newActionToken();
    SubscriptionArgs args;
    args.initialFreeTab = true;
    async::detach(openSubscriptionPage(*package, std::move(args)));
    return;
  }
  async::detach([](ChangeLocationPageState* self, std::weak_ptr<bool> life) -> async::Task<> {
    PageSpec spec = routes::freeVpnPage(QStringLiteral("location_picker"));
    const QVariant result = co_await self->push(routes::kFreeVpn, std::move(spec));
    const auto alive = life.lock();
    if (!alive || !*alive) co_return;
    bool ok = result.typeId() == QMetaType::Bool && result.toBool();
    if (ok || QString::fromStdString(MyVPN::activeServiceId).startsWith(QLatin1String("free:")))
      self->close(true);
  }(this, life_));
}

}  // namespace tolvan::app

namespace tolvan::app {

void ChangeLocationPageState::takeRuClosedAlternative(const QString& groupId,
                                                      const QString& packageId,
                                                      const QString& cityId) {
  models::RuClosedAlternative alt;
  alt.groupId = groupId.toStdString();
  alt.packageId = packageId.toStdString();
  if (!cityId.isEmpty()) alt.cityId = cityId.toStdString();
  ruAlternative_ = std::move(alt);
}

}  // namespace tolvan::app
