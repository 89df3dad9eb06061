/*
 * Drives a page on which a location is chosen for a new order, for moving an existing service, or
 * for a free test's location source. start() picks the loading path; the catalogue lands in
 * countries_ and goes on to picker_, whose taps come back through onSelect(), and mainAction()
 * submits the selection in the way that fits the mode. Coroutines can outlive a tap or the page
 * itself, so after a wait they check shared tokens: life_ for the page, loadToken_ for the load
 * and actionToken_ for the latest action. State is changed first and then shown by rebuild().
 * While a plan is edited, selectedCountry_ and selectedCity_ mirror the pick at pickIndex_.
 */
#include "app/pages/locations/change_location_page.h"

#include <QDebug>
#include <algorithm>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/best_location/best_location_plan.h"
#include "app/features/best_location/https_location_probe.h"
#include "app/features/best_location/location_rtt_label.h"
#include "app/features/best_location/picker_rtt_refresher.h"
#include "app/features/nopay/best/nopay_rtt_label.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/services/account_home_country.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/location_rtt_cache.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/server_config_timer.h"
#include "app/services/start_diagnostics.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

using best_location::BestLocationPlan;
using best_location::LocationRttLabel;
using best_location::PickerRttRefresher;
using models::VpnCity;
using models::VpnCountry;
using models::VpnPackage;
using services::MyAPI;
using services::ScopePtr;

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// Makes ids, flags and names comparable: "  New   York " and "new york" both become "new york",
// since simplified() also collapses the inner spaces.
QString normalized(const QString& text) {
  return text.trimmed().toLower().simplified();
}

// One pricing entry with an available shared offer is enough; an empty pricing list or entries
// without sharedVpn count as not on sale.
bool sharedOnSale(const VpnPackage& p) {
  return std::any_of(p.pricing.begin(), p.pricing.end(), [](const models::Pricing& price) {
    return price.sharedVpn && price.sharedVpn->available;
  });
}

// Reconnects a running tunnel of the moved service, keeping the protocol
// it ran where the new location offers it.
async::Task<bool> reconnectAfterMove(QString serviceId) {
  // Copied before the wait, so the resolver below works from the protocol selected at this moment
  // even if selectedProtocol_ changes during the reconnect.
  const auto current = MyVPN::selectedProtocol_;
  ReconnectOptions options;
  options.resolveProtocol =
      [current](const models::ActiveService& s) -> std::optional<vpn::VPNProtocolType> {
    // With no protocol selected there is nothing to keep, so the service's preferred one is
    // resolved instead.
    if (!current) return vpn::VPNProtocolFactory::resolvePreferredProtocol(s, std::nullopt);
    return vpn::VPNProtocolFactory::resolveProtocolAfterLocationChange(s, *current);
  };
  co_return co_await MyVPN::reconnectIfActive(serviceId.toStdString(), std::move(options));
}

}  // namespace

// Wires up the picker but loads nothing; the catalogue is requested when start() runs.
ChangeLocationPageState::ChangeLocationPageState(QObject* parent) : QObject(parent) {
  picker_.onSelect = [this](const VpnCountry& c, const VpnCity& city) { onSelect(c, city); };
  // The callback holds life_ weakly and tests both pointer and flag: the pointer fails once the
  // page object is gone, the flag once dispose() has run on a page that still exists.
  picker_.onMeasured = [this, life = std::weak_ptr<bool>(life_)] {
    const auto alive = life.lock();
    if (!alive || !*alive) return;
    applyMeasuredSelection();
    rebuild();
  };
  // The label and the probe set here are defaults; loadFromSource() replaces both for a free test.
  picker_.rttLabelFor = [](const VpnCountry& c, const VpnCity* city) {
    return LocationPickerState::labelFor(c, city);
  };
  picker_.probeFactory = [] { return PickerRttRefresher::stockProbe(); };
  connect(&picker_, &LocationPickerState::changed, this, &ChangeLocationPageState::changed);
}

ChangeLocationPageState::~ChangeLocationPageState() {
  dispose();
}

// Ends the page's life once. The destructor calls it too, and the flag makes a repeated call
// return at once. The flag drops first, so callbacks set off by the later steps already see a dead
// page.
void ChangeLocationPageState::dispose() {
  if (!*life_) return;
  *life_ = false;
  dropBest();
  if (rttListener_) services::LocationRttCache::changes().removeListener(rttListener_);
  rttListener_ = 0;
  auto order = pendingOrder();
  // The replaced invoice id lives in MyAPI, outside this page, so it is cleared only while the
  // session is still this page's account and the id still belongs to this page's order. The
  // account is asked directly because consumerCurrent() is already false here, life_ having been
  // dropped.
  if (consumerAccount_ && consumerAccount_->isCurrentNativeSession() && order &&
      MyAPI::replacingInvoiceId() == qs(order->invoiceId))
    MyAPI::setReplacingInvoiceId(std::nullopt);
}

// The order comes in as a QVariant; a value that cannot be converted gives nullopt, which callers
// take as no order to resume.
std::optional<models::PendingOrder> ChangeLocationPageState::pendingOrder() const {
  if (!pendingOrder_.canConvert<models::PendingOrder>()) return std::nullopt;
  return pendingOrder_.value<models::PendingOrder>();
}

// Compares the exact stored type without converting, so an unset input means no trial offer.
bool ChangeLocationPageState::trialOffer() const {
  return trialOfferInput_.metaType() == QMetaType::fromType<TrialOffer>();
}

// Gate for work done in the account's name: the page lives, the captured scope is still the native
// session, and the owner's own liveness input holds. It is false while consumerAccount_ is null.
bool ChangeLocationPageState::consumerCurrent() const {
  return *life_ && consumerAccount_ && consumerAccount_->isCurrentNativeSession() &&
         isCurrentInput_.value<PageLiveness>().holds();
}

// Tokens are compared by pointer, so the stored 0 carries no meaning. A new token makes checks
// built on the earlier one fail, which is how a tap stops a waiting submit from touching the page.
// A check keeps its own token alive, so the address cannot be reused under it.
ChangeLocationPageState::Token ChangeLocationPageState::newActionToken() {
  actionToken_ = std::make_shared<int>(0);
  return actionToken_;
}

// The returned check may be called after the page is destroyed: the weak life is tested first, and
// the short circuit leaves `this` untouched when that fails.
ChangeLocationPageState::Check ChangeLocationPageState::actionCheck(Token token) const {
  std::weak_ptr<bool> life = life_;
  return [this, life, token] {
    const auto alive = life.lock();
    return alive && *alive && consumerCurrent() && actionToken_ == token;
  };
}

// Call it after a state change. The picker receives the selection before changed() reaches the
// listeners, so both show the same location.
void ChangeLocationPageState::rebuild() {
  updateFindBest();
  publishSelection();
  Q_EMIT changed();
}

void ChangeLocationPageState::publishSelection() {
  picker_.setSelection(selectedCountry_ ? std::optional(qs(selectedCountry_->id)) : std::nullopt,
                       selectedCity_ ? std::optional(qs(selectedCity_->cityId)) : std::nullopt);
}

// A disposed page reports no result; a live one tells the onClose callback first and the signal's
// listeners second.
void ChangeLocationPageState::close(QVariant result) {
  if (!*life_) return;
  if (onClose) onClose(result);
  Q_EMIT closeRequested(result);
}

// A pushPage callback replaces the app's navigation completely. Without it and without a navigator
// the caller gets an empty QVariant, as if the page had been left with no result.
async::Task<QVariant> ChangeLocationPageState::push(QString route, PageSpec page) {
  if (pushPage) co_return co_await pushPage(std::move(route), std::move(page));
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (navigator == nullptr) co_return QVariant();
  co_return co_await MyNavigator::pushToRight(navigator, std::move(route), std::move(page));
}

// Takes body, label, title, while the confirm callback takes title, body, label. A swap between
// these strings would still compile, so keep the two orders in mind when editing.
async::Task<std::optional<bool>> ChangeLocationPageState::confirmDialog(QString body,
                                                                        QString confirmLabel,
                                                                        QString title,
                                                                        bool showCancel) {
  if (confirm)
    co_return co_await confirm(std::move(title), std::move(body), std::move(confirmLabel),
                               showCancel);
  ConfirmDialogOptions options;
  options.showCancel = showCancel;
  co_return co_await showAppConfirmDialog(dialogContext_, std::move(body),
                                          QStringLiteral("confirm-dialog-yes"),
                                          std::move(confirmLabel), std::move(title), options);
}

// --- start

void ChangeLocationPageState::start() {
  // A second run would overwrite rttListener_, leaving the first listener with no id to remove it
  // by, and would start another load.
  if (started_) return;
  started_ = true;
  // A scope handed in by the opener wins; otherwise the account current at this moment is
  // captured, and later checks are made against it.
  consumerAccount_ = accountScope_.value<ScopePtr>();
  if (!consumerAccount_) consumerAccount_ = MyAPI::captureAccountRequestScope();
  TrialOfferAnalytics::screenView(QStringLiteral("change_location"));
  std::weak_ptr<bool> life = life_;
  // Times that arrive while the page is open can still move the preselection, until userChose_ is
  // set. The id is kept for dispose().
  rttListener_ = services::LocationRttCache::changes().addListener([this, life](const int&) {
    if (const auto alive = life.lock(); alive && *alive) {
      applyMeasuredSelection();
      rebuild();
    }
  });
  // Started after the listener is in place, so a change reported during the load is not missed.
  async::detach(services::LocationRttCache::load());
  // A free test brings its own list, so neither slots nor packages are requested for it.
  if (sourceMode()) {
    loadFromSource();
    return;
  }
  // Moves, shared slots and trials skip the slot request. It is stored as a shared task instead of
  // being awaited, so the list does not wait for it.
  if (!isChangeLocationMode() && !sharedSlotMode() && !trialOffer()) {
    ScopePtr s = consumerAccount_;
    slotsFuture_ = SharedTask<models::SubscriptionSlots>(MyAPI::getSubscriptionSlots(
        s,
        [this, life] {
          const auto alive = life.lock();
          return alive && *alive && consumerCurrent();
        },
        QStringLiteral("personal")));
  }
  loadPackages();
}

// --- what the page shows

QString ChangeLocationPageState::buttonText() const {
  if (isChangeLocationMode() || sourceMode()) return app::tr(QStringLiteral("change_location")).toUpper();
  // A plan puts its number of picks on the button: with three picks the text is built with count
  // 3.
  if (planning())
    return app::tr(QStringLiteral("order_several_button"),
                   {{"count", static_cast<int>(picks_.size())}})
        .toUpper();
  return app::tr(QStringLiteral("select")).toUpper();
}

// The free entry belongs to a plain new order that is still being browsed. A move, a slot, a
// trial, a resumed order, the shared or free tab and an automatic continue each hide it.
bool ChangeLocationPageState::freeEntryShown() const {
  return offerFree_ && freePosition_ != QLatin1String("hidden") && !isChangeLocationMode() &&
         !sharedSlotMode() && !slotOnly_ && !trialOffer() && !pendingOrder() && !sharedTab_ &&
         !initialFreeTab_ && !continueToOrder_;
}

// Empty hides the row, "top" passes through, and another value, even an unknown one, falls back to
// "bottom".
QString ChangeLocationPageState::freeRow() const {
  if (!freeEntryShown()) return QString();
  return freePosition_ == QLatin1String("top") ? freePosition_ : QStringLiteral("bottom");
}

// The shared slot is tested first, so a page with slotOnly_ set as well shows the shared hint. An
// empty key means no hint.
QString ChangeLocationPageState::hintKey() const {
  if (sharedSlotMode())
    return addSharedSlot_ ? QStringLiteral("shared_add_slot_hint")
                          : QStringLiteral("shared_slot_only_hint");
  if (slotOnly_) return QStringLiteral("subscription_slot_only_hint");
  return {};
}

QString ChangeLocationPageState::hint() const {
  // The source hands over finished text, not a translation key.
  if (sourceMode()) return nopaySource_->hint().value_or(QString());
  const QString key = hintKey();
  return key.isEmpty() ? QString() : app::tr(key);
}

QVariantMap ChangeLocationPageState::planCard() const {
  if (!planning()) return {};
  int n = static_cast<int>(picks_.size());
  QVariantList rows;
  const bool owned = plan_->ownedEntry.has_value();
  for (int i = 0; i < n; ++i) {
    const auto& pick = picks_[i];
    // An owned entry takes role 0 without a row of its own and shifts the picks by one. Without it
    // the rows read entry, main, exit, exit; with it they read main, exit, exit, while the row
    // numbers still start at 1.
    const int role = i + (owned ? 1 : 0);
    const QString roleKey = role == 0   ? QStringLiteral("best_location_plan_entry")
                            : role == 1 ? QStringLiteral("best_location_plan_main")
                                        : QStringLiteral("best_location_plan_exit");
    const QString flag = qs(pick.country.flag);
    // Only a two-character flag is passed on; other text becomes empty. In adding mode no row is
    // marked as selected, because the next tap is not aimed at the pick at pickIndex_.
    rows.append(QVariantMap{
        {"key", QStringLiteral("order-plan-pick-%1").arg(i)},
        {"removeKey", QStringLiteral("order-plan-remove-%1").arg(i)},
        {"number", i + 1},
        {"flag", flag.size() == 2 ? flag.toLower() : QString()},
        {"label", countryLabel(pick.country) + QStringLiteral(" · ") + cityLabel(pick.city)},
        {"role", app::tr(roleKey).toUpper()},
        {"selected", !adding_ && i == pickIndex_}});
  }
  // addShown turns false at 20 picks; with 19 there is room for one more.
  return {{"title", app::tr(QStringLiteral("best_location_plan_title"), {{"count", n}})},
          {"hint", adding_ ? app::tr(QStringLiteral("best_location_plan_adding"))
                           : app::tr(QStringLiteral("best_location_plan_hint"))},
          {"adding", adding_},
          {"addShown", n < 20},
          {"addLabel", adding_ ? app::tr(QStringLiteral("cancel"))
                               : app::tr(QStringLiteral("best_location_plan_add"))},
          {"rows", rows}};
}

// Falls back to the catalogue id, so a row is not blank when no localized name is found.
// cityLabel() does the same with cityId.
QString ChangeLocationPageState::countryLabel(const VpnCountry& c) const {
  const std::string flag = QString::fromStdString(c.flag).toLower().toStdString();
  const auto name = localization::localizedCatalogName(models::catalogNames(c.names),
                                                       AppLocale::code().toStdString(), flag);
  return name ? qs(*name) : qs(c.id);
}

QString ChangeLocationPageState::cityLabel(const VpnCity& c) const {
  const auto name = localization::localizedCatalogName(models::catalogNames(c.names),
                                                       AppLocale::code().toStdString());
  return name ? qs(*name) : qs(c.cityId);
}

// --- picks and the plan

void ChangeLocationPageState::select(const VpnCountry& country, const VpnCity& city) {
  // Copies are stored, so the selection survives when a reload replaces countries_. The caller
  // still has to run rebuild().
  selectedCountry_ = country;
  selectedCity_ = city;
}

void ChangeLocationPageState::onSelect(const VpnCountry& country, const VpnCity& city) {
  // The new token makes a waiting submit return at its next check, before it would reset busy_
  // itself, so busy_ has to be cleared here.
  newActionToken();
  busy_ = false;
  // From here on applyMeasuredSelection() leaves the selection alone.
  userChose_ = true;
  if (planning())
    pickCity(country, city);
  else
    select(country, city);
  error_.reset();
  rebuild();
}

// Applies the first rule that fits: a city already in the plan is edited, a pick in the same
// country is replaced, adding mode appends, and otherwise the pick being edited is replaced. With
// Paris and Tokyo in the plan, tapping Lyon replaces Paris even in adding mode, so a tap does not
// bring in a second city of a country.
void ChangeLocationPageState::pickCity(const VpnCountry& country, const VpnCity& city) {
  int edited = -1;
  for (size_t i = 0; i < picks_.size() && edited < 0; ++i)
    if (picks_[i].city.cityId == city.cityId) edited = static_cast<int>(i);
  if (edited < 0) {
    for (size_t i = 0; i < picks_.size() && edited < 0; ++i)
      if (picks_[i].country.id == country.id) {
        // LocationPick holds the city first, while select() and onSelect() take the country first.
        picks_[i] = {city, country};
        edited = static_cast<int>(i);
      }
  }
  if (edited < 0 && adding_) {
    picks_.push_back({city, country});
    edited = static_cast<int>(picks_.size()) - 1;
  }
  if (edited < 0) {
    // The plan must hold at least one pick here, since std::clamp needs an upper bound that is not
    // below 0. The clamp itself covers an index left over from a longer plan.
    edited = std::clamp(pickIndex_, 0, static_cast<int>(picks_.size()) - 1);
    picks_[edited] = {city, country};
  }
  adding_ = false;
  pickIndex_ = edited;
  select(picks_[edited].country, picks_[edited].city);
}

// Makes a row of the plan card the one being edited and leaves adding mode. An index outside the
// plan is ignored.
void ChangeLocationPageState::selectPick(int index) {
  if (index < 0 || index >= static_cast<int>(picks_.size())) return;
  newActionToken();
  userChose_ = true;
  adding_ = false;
  pickIndex_ = index;
  select(picks_[index].country, picks_[index].city);
  rebuild();
}

// Serves as both add and cancel, since planCard() relabels the same button. The picks stay as they
// are until a location is tapped.
void ChangeLocationPageState::toggleAdd() {
  newActionToken();
  userChose_ = true;
  adding_ = !adding_;
  rebuild();
}

void ChangeLocationPageState::removePick(int index) {
  if (index < 0 || index >= static_cast<int>(picks_.size())) return;
  newActionToken();
  userChose_ = true;
  picks_.erase(picks_.begin() + index);
  if (!picks_.empty()) {
    // Keeps the index inside the shortened plan: when the last of three picks is edited and
    // removed, index 2 becomes 1 and that pick is selected.
    pickIndex_ = std::clamp(pickIndex_, 0, static_cast<int>(picks_.size()) - 1);
    select(picks_[pickIndex_].country, picks_[pickIndex_].city);
  } else {
    // Removing the last pick ends the plan, but the selected country and city stay.
    plan_.reset();
    pickIndex_ = 0;
  }
  rebuild();
}

// Leaves the selected country and city in place and does not announce the change, so the caller
// has to run rebuild().
void ChangeLocationPageState::clearPlan() {
  picks_.clear();
  plan_.reset();
  pickIndex_ = 0;
  adding_ = false;
}

// --- the catalogue helpers

std::vector<VpnCountry> ChangeLocationPageState::sharedSlotCountries(
    const std::vector<VpnCountry>& countries) {
  // Works on copies because the list passed in can be the cached one, whose packages must stay
  // complete. A country with one package on shared sale out of three is returned with that one; a
  // country with none is dropped.
  std::vector<VpnCountry> out;
  for (const auto& c : countries) {
    VpnCountry copy = c;
    copy.packages.clear();
    for (const auto& p : c.packages)
      if (sharedOnSale(p)) copy.packages.push_back(p);
    if (!copy.packages.empty()) out.push_back(std::move(copy));
  }
  return out;
}

// Searches from narrow to wide: the named city in the wanted country, a sold city of that country,
// a recommended country, then the others. The country text is compared with the catalogue's flag,
// not with its names. nullopt means that no city qualifies.
std::optional<LocationPick> ChangeLocationPageState::pickSharedLocation(
    const std::vector<VpnCountry>& countries, const QString& exitCity, const QString& exitCountry,
    bool sharedOnly) {
  const QString cityText = normalized(exitCity);
  const QString countryText = normalized(exitCountry);
  // The city's default package decides. With sharedOnly a shared offer on another package of the
  // same city does not count.
  const auto qualifies = [sharedOnly](const VpnCity& city) {
    const auto p = city.defaultPackage();
    return p && (!sharedOnly || sharedOnSale(*p));
  };
  const auto soldCity = [&](const VpnCountry& c) -> std::optional<LocationPick> {
    // The default city is preferred; if it does not qualify, the first qualifying city in
    // catalogue order is taken.
    if (const auto d = c.defaultCity(); d && qualifies(*d)) return LocationPick{*d, c};
    for (const auto& city : c.cities())
      if (qualifies(city)) return LocationPick{city, c};
    return std::nullopt;
  };
  // The city text is used only inside a matching country. With an empty country it is ignored, and
  // the search starts at the recommended countries.
  if (!countryText.isEmpty()) {
    for (const auto& c : countries) {
      if (normalized(qs(c.flag)) != countryText) continue;
      if (!cityText.isEmpty()) {
        for (const auto& city : c.cities()) {
          if (!qualifies(city)) continue;
          bool match = normalized(qs(city.cityId)) == cityText;
          for (const auto& n : city.names) match = match || normalized(qs(n.name)) == cityText;
          if (match) return LocationPick{city, c};
        }
      }
      if (auto sold = soldCity(c)) return sold;
    }
  }
  // Two passes over the same list put recommended countries first without sorting it.
  for (const bool recommended : {true, false}) {
    for (const auto& c : countries) {
      if (c.recommended != recommended) continue;
      if (auto sold = soldCity(c)) return sold;
    }
  }
  return std::nullopt;
}

// An empty groupId searches all countries, and a nullopt id switches that criterion off. If both
// ids are given, the first city in catalogue order that meets either one is returned.
std::optional<LocationPick> ChangeLocationPageState::findCity(
    const QString& groupId, const std::optional<QString>& cityId,
    const std::optional<QString>& packageId) const {
  for (const auto& c : countries_) {
    if (!groupId.isEmpty() && qs(c.id) != groupId) continue;
    for (const auto& city : c.cities()) {
      if (cityId && qs(city.cityId) == *cityId) return LocationPick{city, c};
      if (packageId)
        for (const auto& p : city.packages)
          if (qs(p.id) == *packageId) return LocationPick{city, c};
    }
  }
  return std::nullopt;
}

std::optional<LocationPick> ChangeLocationPageState::locate(const QString& packageId) const {
  return findCity(QString(), std::nullopt, packageId);
}

// The country and package come from the catalogue and the remaining fields stay empty, as no
// measurement is involved.
std::optional<best_location::LocationLatency> ChangeLocationPageState::exitByPackage(
    const QString& packageId) const {
  for (const auto& c : countries_)
    for (const auto& p : c.packages)
      if (qs(p.id) == packageId) return best_location::LocationLatency{c, p, {}, {}, {}};
  return std::nullopt;
}

// The catalogue's own mark is enough. Otherwise the flag is normalized and compared with the
// account's home country, which must already be in that form.
bool ChangeLocationPageState::isHomeCountry(const VpnCountry& country) {
  if (country.clientCountry) return true;
  const auto home = services::AccountHomeCountry::current();
  return home && normalized(qs(country.flag)) == *home;
}

// Returns true once the offered replacement is selected, and submitChangeLocation() then submits
// again. False leaves the selection untouched and ends the attempt.
bool ChangeLocationPageState::selectRuAlternative(const models::RuClosedAlternative& alt) {
  for (const auto& c : countries_) {
    if (qs(c.id) != qs(alt.groupId)) continue;
    for (const auto& city : c.cities()) {
      // Empty ids are ruled out first, since an empty id in the offer would otherwise equal an
      // empty one in the catalogue.
      bool match = alt.cityId && !alt.cityId->empty() && city.cityId == *alt.cityId;
      for (const auto& p : city.packages)
        match = match || (!alt.packageId.empty() && p.id == alt.packageId);
      if (!match) continue;
      select(c, city);
      error_.reset();
      rebuild();
      return true;
    }
    // Group ids are treated as unique: once the group is found without a matching city, later
    // countries are not searched.
    return false;
  }
  return false;
}

void ChangeLocationPageState::recordLocationSelected() const {
  nlohmann::ordered_json props;
  if (selectedCountry_) {
    props["region"] = QString::fromStdString(selectedCountry_->flag).toLower().toStdString();
    props["group_id"] = selectedCountry_->id;
    props["recommended"] = selectedCountry_->recommended;
  } else {
    // Without a selection the region is sent as null, while the other location fields are left
    // out.
    props["region"] = nullptr;
  }
  if (selectedCity_) props["city_id"] = selectedCity_->cityId;
  // The first matching mode wins, so a trial with slotOnly_ set is reported as "trial".
  props["variant"] = isChangeLocationMode() ? "change"
                     : trialOffer()         ? "trial"
                     : oneTimePurchase_     ? "one_time"
                     : slotOnly_            ? "slot"
                                            : "paid";
  async::detach(TrialOfferAnalytics::recordEvent("location_selected", std::move(props)));
}

// --- measured preselection

void ChangeLocationPageState::applyMeasuredSelection() {
  // Acts only on an untouched new order; a choice, a move, a shared slot, a resumed or preset
  // order and an existing plan are kept. It runs after loads and on RTT changes, so repeated calls
  // must do no harm.
  if (userChose_ || isChangeLocationMode() || sharedSlotMode() || pendingOrder() ||
      !packageId_.isEmpty() || planning() || countries_.empty())
    return;
  bool abroadTarget = false;
  for (const auto& c : countries_) {
    if (isHomeCountry(c)) continue;
    for (const auto& p : c.packages)
      abroadTarget = abroadTarget || best_location::HttpsLocationProbe::targetFor(p);
  }
  // With no measurable package abroad, silence from there would prove nothing, and with hosts
  // still due, the first ones to answer would win by timing alone.
  if (!abroadTarget || !PickerRttRefresher::due(countries_).empty()) return;
  // A host being measured right now still waits for its answer: a home
  // row that came first is no sign that nothing abroad answers.
  for (const auto& c : countries_)
    for (const auto& p : c.packages)
      if (p.location && best_location::HttpsLocationProbe::targetFor(p) &&
          PickerRttRefresher::isRunning(
              services::LocationRttCache::keyOf(QString::fromStdString(*p.location))))
        return;
  // The lowest time is kept separately for each side, because abroad wins even when home is
  // faster: home at 8 ms and abroad at 60 ms select the city abroad.
  std::optional<std::pair<int, LocationPick>> home, abroad;
  const auto now = services::LocationRttCache::clock();
  for (const auto& c : countries_) {
    for (const auto& city : c.cities()) {
      if (!city.defaultPackage()) continue;
      const auto row = LocationRttLabel::ofPackages(city.packages);
      // A row of exactly 600 seconds still counts; an older one is treated as missing.
      if (!row || now - row->at > std::chrono::seconds(600)) continue;
      auto& best = isHomeCountry(c) ? home : abroad;
      // The strict comparison keeps the earlier catalogue entry when two times are equal.
      if (!best || row->ms < best->first) best = std::pair{row->ms, LocationPick{city, c}};
    }
  }
  if (abroad) {
    const auto& pick = abroad->second;
    if (selectedCountry_ && selectedCity_ && selectedCountry_->id == pick.country.id &&
        selectedCity_->cityId == pick.city.cityId)
      return;
    select(pick.country, pick.city);
    return;
  }
  // From here on home has a fresh time and nothing abroad does, so the result is a plan of two
  // picks. With neither side measured the current selection stays.
  if (!home) return;
  std::optional<LocationPick> exit;
  // The second pick is the default city of the first recommended country abroad, or of another
  // country abroad if no recommended one has a default city.
  for (const bool recommended : {true, false}) {
    for (const auto& c : countries_) {
      if (exit) break;
      if (isHomeCountry(c) || c.recommended != recommended) continue;
      if (const auto d = c.defaultCity()) exit = LocationPick{*d, c};
    }
  }
  if (!exit) return;
  picks_ = {home->second, *exit};
  pickIndex_ = 0;
  adding_ = false;
  // No owned entry is set, so planCard() labels the home pick as the entry and the one abroad as
  // the main location.
  plan_ = OrderPlan{true, std::nullopt, {}};
  select(home->second.country, home->second.city);
  qDebug().noquote() << QStringLiteral(
                            "[CHANGE LOCATION] measured plan picks=%1/%2,%3/%4 button=%5")
                            .arg(qs(picks_[0].country.id), qs(picks_[0].city.cityId),
                                 qs(picks_[1].country.id), qs(picks_[1].city.cityId), buttonText());
}

// --- loading

void ChangeLocationPageState::loadPackages() {
  async::detach(loadPackages_());
}

// Shows the cached list if it can, then fetches and settles the selection in a fixed order:
// resumed order, preset package, wanted exit, planned location, first recommended, measured. The
// three steps after the preset are skipped once a city is selected; the measured one has its own
// conditions.
async::Task<> ChangeLocationPageState::loadPackages_() {
  if (!consumerAccount_) co_return;
  // A newer load replaces loadToken_, so an older one still waiting stops at its next check and
  // cannot overwrite the newer list.
  Token token = std::make_shared<int>(0);
  loadToken_ = token;
  std::weak_ptr<bool> life = life_;
  Check current = [this, life, token] {
    const auto alive = life.lock();
    return alive && *alive && consumerCurrent() && loadToken_ == token;
  };
  const auto firstRecommended = [this] {
    for (const auto& c : countries_)
      if (c.recommended)
        if (const auto d = c.defaultCity()) {
          select(c, *d);
          return;
        }
  };
  if (!isChangeLocationMode()) {
    auto cached = MyAPI::peekCachedFullPackageList(consumerAccount_);
    // The cached list fills an empty page while the fetch runs; a list already shown is left
    // alone. A pending order skips the cache because its picks are restored from the fetched list.
    if (cached && !cached->empty() && countries_.empty() && !pendingOrder()) {
      countries_ = sharedSlotMode() ? sharedSlotCountries(*cached) : *cached;
      if (!selectedCity_) firstRecommended();
      applyMeasuredSelection();
      loading_ = false;
      error_.reset();
      picker_.setCountries(countries_);
      rebuild();
    } else {
      loading_ = true;
      error_.reset();
      rebuild();
    }
  } else {
    loading_ = true;
    error_.reset();
    rebuild();
  }
  // Awaited in two statements: g++ 12 mis-destroys the result of a co_await inside ?:.
  services::DataOrFailure<std::vector<VpnCountry>> fetched;
  if (isChangeLocationMode())
    fetched = co_await MyAPI::getAvailableLocations(serviceId_, consumerAccount_, current);
  else
    fetched = co_await MyAPI::getFullPackageList(consumerAccount_, current);
  if (!current()) co_return;
  // countries_ is not touched on failure, so a list shown from the cache stays on the page
  // together with the error.
  if (!fetched.isSuccess() || !fetched.data) {
    error_ = fetched.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  } else {
    countries_ = sharedSlotMode() ? sharedSlotCountries(*fetched.data) : *fetched.data;
    // pendingCityIds_ is set by a successful restore, so a later reload does not restore the order
    // again over the user's changes.
    if (const auto order = pendingOrder(); order && !pendingCityIds_ && !isChangeLocationMode()) {
      bool restored = co_await restorePendingOrder(*order, current);
      if (!current()) co_return;
      if (!restored) {
        // The several-location order cannot be rebuilt without the owned
        // services: end the load with an error and the retry, not a spinner.
        countries_.clear();
        loading_ = false;
        error_ = app::tr(QStringLiteral("unexpected_error"));
        picker_.setCountries(countries_);
        rebuild();
        co_return;
      }
    }
    // packageDone_ keeps a reload from putting the preset back over a later choice.
    if (!packageId_.isEmpty() && !isChangeLocationMode() && !packageDone_) {
      if (const auto pick = findCity(QString(), std::nullopt, packageId_)) {
        presetFound_ = true;
        select(pick->country, pick->city);
      }
    }
    if ((sharedTab_ || !exitCountry_.isEmpty()) && continueToOrder_ && !isChangeLocationMode() &&
        !sharedSlotMode() && !selectedCity_) {
      if (const auto pick = pickSharedLocation(countries_, exitCity_, exitCountry_, sharedTab_)) {
        // Counted as a choice, so applyMeasuredSelection() below does not replace the exit that
        // was asked for.
        userChose_ = true;
        select(pick->country, pick->city);
      }
    }
    if (!isChangeLocationMode() && !selectedCity_) {
      co_await selectPlannedLocation(current);
      if (!current()) co_return;
    }
    if (!isChangeLocationMode() && !selectedCity_) firstRecommended();
    applyMeasuredSelection();
  }
  loading_ = false;
  // The picker gets the list before rebuild() publishes the selection, so the selected ids refer
  // to rows it already has.
  picker_.setCountries(countries_);
  rebuild();
  qDebug().noquote() << QStringLiteral("[CHANGE LOCATION] list shown countries=%1 error=%2")
                            .arg(countries_.size())
                            .arg(error_ ? *error_ : QString());
  // The automatic steps, each once per page, after the frame that shows the list.
  // Only the preset itself is ordered: a location the later steps picked
  // because the preset is not listed is no order the user asked for.
  if (!packageId_.isEmpty() && presetFound_ && !packageDone_ && selectedCity_) {
    // Set before queuing, not inside the callback, so a reload that finishes before the event runs
    // cannot queue a second order.
    packageDone_ = true;
    QMetaObject::invokeMethod(
        this,
        [this, current] {
          if (current()) async::detach(onSelectForNewOrder());
        },
        Qt::QueuedConnection);
  }
  // With no city selected, as after a failed first load, the flag stays unset and a later reload
  // can still continue.
  if ((initialFreeTab_ || continueToOrder_) && !autoContinued_ && !isChangeLocationMode() &&
      selectedCity_) {
    autoContinued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this, current] {
          if (!current()) return;
          if (initialFreeTab_)
            openFree();
          else
            async::detach(onSelectForNewOrder());
        },
        Qt::QueuedConnection);
  }
  if (pendingCityIds_ && !pendingResumed_) {
    pendingResumed_ = true;
    auto order = pendingOrder();
    // A quantity is carried over only for a subscription of two or more: a subscription of 3
    // resumes as 3, while an order without a subscription resumes as 1.
    const int quantity = order && order->subscription && order->quantity >= 2
                             ? static_cast<int>(order->quantity)
                             : 1;
    QMetaObject::invokeMethod(
        this,
        [this, current, quantity] {
          if (current()) async::detach(onSelectForNewOrder(quantity));
        },
        Qt::QueuedConnection);
  }
}

async::Task<> ChangeLocationPageState::selectPlannedLocation(Check isCurrent) {
  // The token is read, not renewed: a tap during the wait replaces it, still() turns false, and
  // the planned location does not override that tap.
  Token token = actionToken_;
  auto still = [this, token, isCurrent] {
    return consumerCurrent() && actionToken_ == token && isCurrent();
  };
  if (!still()) co_return;
  auto planned = co_await BestLocationPlan::load(still);
  if (!still()) co_return;
  // The first planned location that is listed and has a default package wins. If none fits, the
  // selection stays empty and the caller falls back to a recommended country.
  for (const auto& loc : planned) {
    for (const auto& c : countries_) {
      if (qs(c.id) != loc.country) continue;
      for (const auto& city : c.cities()) {
        if (qs(city.cityId) != loc.city || !city.defaultPackage()) continue;
        userChose_ = true;
        select(c, city);
        co_return;
      }
    }
  }
}

// Returns false only when the order needs owned services that cannot be loaded. True also covers a
// missing main location, reported through error_, and a run overtaken by a tap.
async::Task<bool> ChangeLocationPageState::restorePendingOrder(models::PendingOrder order,
                                                               Check isCurrent) {
  Token token = actionToken_;
  auto still = [this, token, isCurrent] {
    return consumerCurrent() && actionToken_ == token && isCurrent();
  };
  auto main = findCity(qs(order.groupId), std::nullopt, qs(order.packageId));
  if (!main) {
    // pendingCityIds_ stays unset here, so the order is not resumed by itself and a reload tries
    // the restore again.
    error_ = app::tr(QStringLiteral("pending_order_location_gone"));
    co_return true;
  }
  std::vector<LocationPick> picks;
  picks.push_back(*main);
  std::vector<QString> cityIds;
  cityIds.push_back(qs(main->city.cityId));
  for (const auto& loc : order.locations) {
    const std::optional<QString> cityId =
        loc.cityId ? std::optional(qs(*loc.cityId)) : std::nullopt;
    // A location that is no longer listed drops out of the picks but keeps its place among the
    // ids: a main location plus two others, one of them gone, gives two picks and three ids.
    if (const auto found = findCity(qs(loc.groupId), cityId, std::nullopt)) picks.push_back(*found);
    cityIds.push_back(cityId.value_or(QString()));
  }
  if (picks.size() >= 2) {
    std::map<QString, QString> owned;
    const auto& split = order.split;
    bool needOwned = false;
    if (split) {
      needOwned = !split->entryServiceId.empty();
      for (const auto& r : split->rules) needOwned = needOwned || !r.exitServiceId.empty();
    }
    // Owned services are loaded only when the split names one as its entry or as the exit of a
    // rule.
    if (needOwned) {
      try {
        owned = co_await ownedPackages(still);
      } catch (const services::StateError&) {
        co_return false;
      }
      if (!still()) co_return true;
    }
    picks_ = picks;
    pickIndex_ = 0;
    adding_ = false;
    // The map leads from package to service, but the order stores service ids, so it is searched
    // by value.
    const auto ownedOf = [&owned](const std::string& serviceId) -> std::optional<QString> {
      if (serviceId.empty()) return std::nullopt;
      for (const auto& [pkg, svc] : owned)
        if (svc == qs(serviceId)) return pkg;
      return std::nullopt;
    };
    OrderPlan plan;
    if (split) {
      plan.homeDirect = split->homeDirect;
      plan.ownedEntry = ownedOf(split->entryServiceId);
      // A rule's exit is taken from its package id or, if that is empty, from the owned service. A
      // rule whose exit is not in the catalogue is left out and the rest of the plan is kept.
      for (const auto& r : split->rules) {
        std::optional<QString> pkg =
            r.exitPackageId.empty() ? ownedOf(r.exitServiceId) : std::optional(qs(r.exitPackageId));
        if (!pkg) continue;
        if (auto loc = exitByPackage(*pkg)) plan.customExits.push_back({qs(r.country), *loc});
      }
    }
    plan_ = std::move(plan);
  } else if (order.split && order.split->homeDirect && !order.split->entryPackageId.empty()) {
    homeDirectIntent_ = HomeDirectIntent{true, qs(order.split->entryPackageId)};
  }
  if (!still()) co_return true;
  // Set only after the main location was found and the last check passed; dispose() clears it
  // again. pendingCityIds_, set next, is what makes loadPackages_() queue the resumed order.
  MyAPI::setReplacingInvoiceId(qs(order.invoiceId));
  pendingCityIds_ = cityIds;
  select(main->country, main->city);
  co_return true;
}

// --- the main button

void ChangeLocationPageState::mainAction() {
  // Source mode is handled first and skips consumerCurrent(), since it depends on no account.
  if (sourceMode()) {
    if (!busy_) async::detach(submitToSource());
    return;
  }
  if (isChangeLocationMode()) {
    async::detach(submitChangeLocation());
    return;
  }
  if (!consumerCurrent() || busy_) return;
  async::detach(onSelectForNewOrder());
}

// The code is looked at before the text. Known messages become one translated sentence, an empty
// one becomes the general error, and other text is shown as received.
QString ChangeLocationPageState::moveFailureText(const std::optional<QString>& message,
                                                 const std::optional<QString>& code) {
  if (code == QStringLiteral("location_price_higher"))
    return app::tr(QStringLiteral("change_location_price_higher"));
  const QString text = message.value_or(QString()).trimmed();
  if (text.isEmpty()) return app::tr(QStringLiteral("unexpected_error"));
  // Compared by prefix and with case, because the end of the message varies: "No package in group
  // 7" is translated, "no package in group 7" is shown as it stands.
  for (const char* prefix : {"No package in group ", "No matching pricing found",
                             "Pricing period mismatch", "Pricing currency mismatch"})
    if (text.startsWith(QLatin1String(prefix), Qt::CaseSensitive))
      return app::tr(QStringLiteral("change_location_no_same_term"));
  return text;
}

// Sends the move, then saves the start time, invalidates the cached service, reconnects and
// closes, in that order. A tap or the end of the page between these steps stops the ones that
// follow, but does not undo a move already made.
async::Task<> ChangeLocationPageState::submitChangeLocation() {
  Token token = newActionToken();
  Check still = actionCheck(token);
  if (!consumerCurrent()) co_return;
  if (!selectedCountry_ || !selectedCity_ || serviceId_.isEmpty()) {
    error_ = app::tr(QStringLiteral("please_select_location_and_package"));
    rebuild();
    co_return;
  }
  // Copied before the waits, so the request keeps to the submitted location whatever is tapped
  // meanwhile.
  QString groupId = qs(selectedCountry_->id);
  QString cityId = qs(selectedCity_->cityId);
  recordLocationSelected();
  error_.reset();
  busy_ = true;
  rebuild();
  ScopePtr s = consumerAccount_;
  QString serviceId = serviceId_;
  // Passed as a callable so that requestAskingRuClosed() supplies acceptClosed; the captured
  // copies stay valid however late it is called.
  std::function<async::Task<services::DataOrFailure<>>(bool)> request =
      [s, cityId, groupId, still, serviceId](bool acceptClosed) {
        return MyAPI::changeLocation(acceptClosed, s, cityId, groupId, still, serviceId);
      };
  auto outcome =
      co_await requestAskingRuClosed<std::monostate>(dialogContext_, request, true, ruAsk);
  if (!still()) co_return;
  // An empty result may carry an alternative location. If that is in the catalogue, it is selected
  // and the whole submit runs again under a new token; otherwise the page goes idle without an
  // error text.
  if (!outcome.result) {
    busy_ = false;
    rebuild();
    if (outcome.alternative && selectRuAlternative(*outcome.alternative))
      co_await submitChangeLocation();
    co_return;
  }
  // The presence of a message is what marks a failed move here.
  if (outcome.result->message) {
    busy_ = false;
    error_ = moveFailureText(outcome.result->message, outcome.result->code);
    rebuild();
    co_return;
  }
  co_await ServerConfigTimer::saveConfigStartTime(serviceId.toStdString());
  if (!still()) co_return;
  // Done before the reconnect, so that it does not start from cached data of the old location.
  co_await services::ActiveServicesCacheService::instance()
      .invalidateAfterReinstallOrChangeLocation(serviceId.toStdString());
  if (!still()) co_return;
  if (reconnect)
    co_await reconnect(serviceId);
  else
    co_await reconnectAfterMove(serviceId);
  if (!still()) co_return;
  close(true);
}

// --- over a free test's location source

void ChangeLocationPageState::loadFromSource() {
  countries_ = nopaySource_->countries();
  // The result holds the city first and the country second, hence the swapped arguments.
  if (const auto at = nopay::NopayLocationSource::locate(countries_, nopaySource_->currentId()))
    select(at->second, at->first);
  // The label callback stays in the picker and may run after the source is deleted; the QPointer
  // then reads null and the label is empty.
  QPointer<nopay::NopayLocationSource> source = nopaySource_;
  picker_.rttLabelFor = [source](const VpnCountry& country, const VpnCity* city) {
    if (!source) return QVariantMap();
    return LocationPickerState::labelView(nopay::NopayRttLabel::of(*source, country, city));
  };
  picker_.probeFactory = [] { return nopay::NopayRttLabel::probe(); };
  // The hint and the test's offer follow the engine.
  connect(&nopaySource_->engine(), &nopay::NopayEngine::changed, this, [this] { rebuild(); });
  loading_ = false;
  error_.reset();
  picker_.setCountries(countries_);
  rebuild();
}

async::Task<> ChangeLocationPageState::submitToSource() {
  if (!nopaySource_ || busy_) co_return;
  // A missing country or city is passed as nullptr. If the source finds no exit for the selection,
  // the tap has no effect and busy_ stays false.
  const std::optional<QString> id =
      nopaySource_->exitOf(selectedCountry_ ? &*selectedCountry_ : nullptr,
                           selectedCity_ ? &*selectedCity_ : nullptr);
  if (!id) co_return;
  Token token = newActionToken();
  // A free test is no account's: the page's life and the action are what count.
  const Check still = [this, life = std::weak_ptr<bool>(life_), token] {
    const auto alive = life.lock();
    return alive && *alive && actionToken_ == token;
  };
  QPointer<nopay::NopayLocationSource> source = nopaySource_;
  busy_ = true;
  error_.reset();
  rebuild();
  const bool ok = co_await source->apply(*id, dialogContext_);
  // The source is tested too, because it can be deleted during the wait and its failure text is
  // read below. A run overtaken by a tap leaves busy_ alone, as onSelect() has already cleared it.
  if (!still() || !source) co_return;
  busy_ = false;
  if (ok) {
    close(true);
    co_return;
  }
  error_ = source->failureMessage();
  rebuild();
}

}  // namespace tolvan::app
