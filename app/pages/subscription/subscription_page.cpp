/*
 * Runs the purchase page: it loads what the form needs, keeps the user's choices and carries an
 * order from the pay button to the payment page and its outcome. start comes first and launches
 * the loads; the getters then compute plans, totals and labels from the current state, and changed
 * tells QML to read them again. pay leads to performWebCheckout, which creates or reuses an order
 * and hands its link to openWebPayment. Store, trial, tariff, slots, gateway and free tier live in
 * helper objects that work on this same state. Because waits may outlast the page, the account or
 * the attempt, coroutines test life_, consumer_, checkoutGeneration_ and checkoutToken_ before
 * they go on.
 */
#include "app/pages/subscription/subscription_page.h"

#include "app/pages/subscription/subscription_page_free.h"
#include "app/pages/subscription/subscription_page_gateway.h"
#include "app/pages/subscription/subscription_page_slots.h"
#include "app/pages/subscription/subscription_page_store.h"
#include "app/pages/subscription/subscription_page_tariff.h"
#include "app/pages/subscription/subscription_page_trial.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QUuid>
#include <algorithm>
#include <cmath>

#include "app/features/best_location/best_location_plan.h"
#include "app/features/checkout/checkout_limit.h"
#include "app/features/checkout/checkout_open_policy.h"
#include "app/features/checkout/order_handoff.h"
#include "app/features/checkout/pending_order_lookup.h"
#include "app/features/checkout/promo_links.h"
#include "app/features/links/referral_links.h"
#include "app/features/notifications/checkout_breadcrumb.h"
#include "app/features/notifications/reminder_plan.h"
#include "app/features/notifications/reminder_scheduler.h"
#include "app/localization/app_language.h"
#include "app/localization/app_locale.h"
#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/models/checkout_failure_details.h"
#include "app/models/checkout_money.h"
#include "app/models/gateway_unavailable.h"
#include "app/pages/locations/change_location_page.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/outbound_links.h"
#include "app/services/site_endpoint.h"
#include "app/services/trial_offer_analytics.h"
#include "app/utils/promo_terms.h"
#include "app/utils/store_product_mapping.h"
#include "app/widgets/app_dialogs.h"
#include "app/widgets/checkout/checkout_kit.h"
#include "app/widgets/checkout/checkout_total_rows.h"
#include "app/widgets/store/store_unavailable_sheet_state.h"
#include "platform/async/when_all.h"

namespace tolvan::app {

using services::DataOrFailure;
using services::MyAPI;
using Json = nlohmann::ordered_json;
using OrderResult = DataOrFailure<models::OrderResponse>;

namespace {

QString qsOf(const std::string& s) {
  return QString::fromStdString(s);
}
std::string stdOf(const QString& s) {
  return s.toStdString();
}

// Tries the wanted language, then English, then falls back to the bare id, so a city without a
// fitting name still gets a label.
QString slotCityName(const models::VpnCity& city, const QString& lang) {
  for (const auto& n : city.names)
    if (qsOf(n.lang) == lang) return qsOf(n.name);
  for (const auto& n : city.names)
    if (n.lang == "en") return qsOf(n.name);
  return qsOf(city.cityId);
}

// Same order of fallbacks as slotCityName, over the country's names.
QString slotCountryName(const models::VpnCountry& country, const QString& lang) {
  for (const auto& n : country.names)
    if (qsOf(n.lang) == lang) return qsOf(n.name);
  for (const auto& n : country.names)
    if (n.lang == "en") return qsOf(n.name);
  return qsOf(country.id);
}

void recordAttempt(const char* name, Json fields) {
  services::ClientDiagnostics::record(name, std::move(fields));
}

// Takes the host item as a QPointer and the rest by value, and knows nothing of the page. The
// picker may therefore stay open after the page is gone. Without a host the answer is the same as
// when nothing was picked.
async::Task<std::optional<SlotLocationPick>> pickSlotOver(QPointer<QQuickItem> host,
                                                          std::vector<models::VpnCountry> countries,
                                                          int slotNumber) {
  if (!host) co_return std::nullopt;
  auto picking = showSlotLocationPicker(host, std::move(countries), slotNumber);
  co_return co_await std::move(picking);
}

async::Task<std::optional<std::vector<Json>>> loadPromoOffersFor(services::ScopePtr scope,
                                                                 std::function<bool()> current,
                                                                 QString method, QString pricingId,
                                                                 int quantity, bool subscribe,
                                                                 int months) {
  // The arguments are copies made when the promo field was filled, so the offers belong to that
  // cart even if the form has changed since. The answer is then reduced to the offers visible for
  // the plan's number of months.
  auto loading = MyAPI::promoOffers(scope, current, method, pricingId, quantity, subscribe);
  const auto offers = co_await std::move(loading);
  co_return utils::visiblePromoOffers(offers, months, std::string());
}

}  // namespace

// The helpers receive a reference to a page that is still being constructed. Their constructors
// may keep it, but must not rely on page members that are initialised later.
SubscriptionPageState::SubscriptionPageState(QObject* parent)
    : QObject(parent),
      store_(std::make_unique<SubscriptionStoreRoad>(*this)),
      trial_(std::make_unique<SubscriptionTrialRoad>(*this)),
      tariff_(std::make_unique<SubscriptionTariffRoad>(*this)),
      freeSlots_(std::make_unique<SubscriptionSlotsRoad>(*this)),
      gateway_(std::make_unique<SubscriptionGatewayRoad>(*this)),
      freeTier_(std::make_unique<SubscriptionFreeRoad>(*this)) {}

SubscriptionPageState::~SubscriptionPageState() {
  // Both flags drop before the rescue waits below are completed. In the other order a coroutine
  // resumed by complete would still take the page for alive and use it.
  mounted_ = false;
  *life_ = false;
  if (gateway_->externalListener_)
    services::BindingRescue::externalUnfinished().removeListener(gateway_->externalListener_);
  // A polling wait ends its task, which finds the page gone and touches nothing.
  for (auto& [id, done] : gateway_->rescueTimers_) {
    // The clock entry is cancelled before its waiter is completed, so the timer does not fire
    // later for a wait that has already ended.
    if (rescueClock_) rescueClock_->cancel(id);
    done->complete(false);
  }
  gateway_->rescueTimers_.clear();
  if (store_->sharedQuoteTimer_ && rescueClock_) rescueClock_->cancel(*store_->sharedQuoteTimer_);
}

// --- start

void SubscriptionPageState::startWith(const QVariantMap& p) {
  // QML passes a loose map in which a missing key reads as an empty string, 0 or false. Fields
  // that must tell "not given" from a value are set only when the key carries one. A termMonths of
  // 0, for example, leaves initialTermMonths empty, and selectedWebPlan then looks for the
  // 12-month plan.
  Inputs in;
  if (p.value("accountScope").canConvert<services::ScopePtr>())
    in.accountScope = p.value("accountScope").value<services::ScopePtr>();
  in.packageId = p.value("packageId").toString();
  in.groupId = p.value("groupId").toString();
  in.cityId = p.value("cityId").toString();
  if (p.value("termMonths").toInt() > 0) in.initialTermMonths = p.value("termMonths").toInt();
  if (p.value("quantity").toInt() > 0) in.quantity = p.value("quantity").toInt();
  if (p.value("initialUpgradeFromQuantity").toInt() > 0)
    in.initialUpgradeFromQuantity = p.value("initialUpgradeFromQuantity").toInt();
  in.initialSharedTab = p.value("initialSharedTab").toBool();
  in.initialFreeTab = p.value("initialFreeTab").toBool();
  in.freeChoiceAvailable = p.value("freeChoiceAvailable").toBool();
  // The key comes in two shapes: a finished TrialOffer, or a bool. With true the offer still has
  // to be fetched, and start keeps the page in its loading view until then.
  if (p.value("trialOffer").metaType() == QMetaType::fromType<TrialOffer>())
    in.trialOffer = p.value("trialOffer").value<TrialOffer>();
  else
    in.trialOfferRequested = p.value("trialOffer").toBool();
  if (p.value("upsell").metaType() == QMetaType::fromType<models::FreeUpsell>())
    in.upsell = p.value("upsell").value<models::FreeUpsell>();
  for (const QVariant& v : p.value("locations").toList()) {
    const QVariantMap l = v.toMap();
    in.locations.push_back({l.value("cityId").toString(), l.value("groupId").toString()});
  }
  if (!p.value("selectedLocationLabel").toString().isEmpty())
    in.selectedLocationLabel = p.value("selectedLocationLabel").toString();
  in.selectedRoute = p.value("selectedRoute").toList();
  in.initialUseReferral = p.value("initialUseReferral").toBool();
  in.kitUnchanged = p.value("kitUnchanged").toBool();
  if (!p.value("pendingInvoiceId").toString().isEmpty())
    in.pendingInvoiceId = p.value("pendingInvoiceId").toString();
  // A given false is a choice of its own, so the test is for the key's presence and not for its
  // value.
  if (p.contains("initialHomeDirect")) in.initialHomeDirect = p.value("initialHomeDirect").toBool();
  if (p.value("nopayCheckout").canConvert<NopayCheckoutContextPtr>())
    in.nopayCheckout = p.value("nopayCheckout").value<NopayCheckoutContextPtr>();
  in.preferTrial = p.value("preferTrial").toBool();
  // The opener saves the direct-sites choice and takes another location; it outlives this page.
  if (auto* opener = qobject_cast<ChangeLocationPageState*>(p.value("opener").value<QObject*>())) {
    if (p.value("hasHomeDirectCommit").toBool())
      in.onHomeDirectCommit = opener->homeDirectCommitter();
    // The callback runs after an order's answer has come back, so it asks through a QPointer
    // whether the opener still exists at that moment.
    QPointer<ChangeLocationPageState> taker(opener);
    in.onRuClosedAlternative = [taker](const models::RuClosedAlternative& alt) {
      if (taker)
        taker->takeRuClosedAlternative(qsOf(alt.groupId), qsOf(alt.packageId),
                                       alt.cityId ? qsOf(*alt.cityId) : QString());
    };
  }
  start(std::move(in));
}

void SubscriptionPageState::start(Inputs inputs, Ports ports) {
  // A second call is ignored. It would register the listener twice, replace the inputs under
  // running coroutines and launch the loads again.
  if (started_) return;
  started_ = true;
  in_ = std::move(inputs);
  ports_ = std::move(ports);
  // Ports the caller left empty get their default behaviour here, before any load can need them.
  if (!ports_.openPayment)
    ports_.openPayment = [](QString url) {
      return CheckoutWindow::openPayment(std::move(url), QStringLiteral("purchase"),
                                         app::tr(QStringLiteral("checkout_window_title")));
    };
  if (!ports_.pickSlotLocation)
    ports_.pickSlotLocation = [this](std::vector<models::VpnCountry> countries, int slotNumber) {
      // host_ is read when the picker opens, not when the lambda is made, so an item handed over
      // by a later setHost is used.
      return pickSlotOver(host_, std::move(countries), slotNumber);
    };
  // The account scope is settled once here, and the page's requests go out under it. signInThenPay
  // later puts another in its place when the user signs in from this page.
  consumer_ = in_.accountScope ? in_.accountScope : MyAPI::captureAccountRequestScope();
  rescueClock_ = ports_.clock ? ports_.clock : checkoutClock();
  gateway_->externalListener_ = services::BindingRescue::externalUnfinished().addListener(
      [this](const std::optional<services::BindingRescue::Unfinished>& v) {
        gateway_->onExternalUnfinished(v);
      });
  // The account revision at the start is the reference for revisionCurrent: once the live value
  // differs from it, the page's checkout context counts as stale.
  pageRevision_ = MyAPI::accountRevision().value();
  useReferral_ = in_.initialUseReferral;
  homeDirect_ = in_.initialHomeDirect;
  package_ = in_.package;
  if (in_.trialOffer)
    trial_->inputTrialOffer_ = std::make_shared<const TrialOffer>(*in_.trialOffer);
  trial_->requestedTrialLoading_ = in_.trialOfferRequested && !in_.trialOffer;
  slotCountries_ = in_.slotCountries;
  upgradeFromQuantity_ = slotUpgradeFromQuantity_ = in_.initialUpgradeFromQuantity;
  // Whether the shared tier sells here is known once the package is; see sharedTabAtStart.
  sharedTariff_ = in_.initialSharedTab;
  // A start on the shared tab begins without renewal. sharedTabAtStart decides it again when the
  // package shows what the location sells.
  if (sharedTariff_) webAutoRenew_ = false;
  // Several chosen locations set the starting count: three of them give a quantity of 3.
  if (locationCount() >= 2) webQuantity_ = locationCount();
  // An upgrade raises the count to the tariff's minimum. std::clamp needs its lower bound to be no
  // greater than the upper one, so that minimum must not exceed 20.
  if (in_.initialUpgradeFromQuantity)
    webQuantity_ = std::clamp(webQuantity_, tariff_->webMinimumQuantity(), 20);
  // The default method is put in place once, before the first view.
  if (!in_.pendingInvoiceId) {
    // A page opened for a pending invoice skips this step, and loadPendingOrder may set the method
    // from the order instead. front() relies on webMethods() holding at least one entry.
    gatewayMethodInitialized_ = true;
    webMethod_ = webMethods().front().id;
  }

  promoController_ = std::make_unique<PromoCodeFieldController>();
  connect(promoController_.get(), &PromoCodeFieldController::busyChanged, this,
          &SubscriptionPageState::changed);
  // The field is first made with empty props because refreshPromoField does nothing while
  // promoField_ is missing. The call below then fills it from the real state.
  PromoCodeFieldState::Props props;
  promoField_ = std::make_unique<PromoCodeFieldState>(std::move(props));
  refreshPromoField();

  // Every change of the page is a build, at which the invite plan may be switched to.
  connect(this, &SubscriptionPageState::changed, this,
          [this] { freeSlots_->scheduleInvitePlan(); });
  connect(this, &SubscriptionPageState::changed, this, [this] { trial_->recordTrialCardShown(); });
  // Completed by settleStart once the loads listed below have ended; started() waits on it.
  startLoads_ = async::Completer<>::create();
  std::vector<async::Task<>> loads;
  loads.push_back(loadStart());
  // Detached and kept out of the list, so started() does not wait for the home country.
  async::detach(loadPurchaseHomeCountry());
  loads.push_back(freeSlots_->loadSlots());
  loads.push_back(freeSlots_->loadSharedSlots());
  loads.push_back(freeSlots_->loadRecurringSubscription());
  async::detach(settleStart(std::move(loads), startLoads_, life_));
  Q_EMIT changed();
}

// The start counts as ended once every load it began has answered or given up: a
// load still running holds its time limit on the checkout clock meanwhile.
async::Task<> SubscriptionPageState::settleStart(std::vector<async::Task<>> loads,
                                                 std::shared_ptr<async::Completer<>> done,
                                                 std::shared_ptr<bool> life) {
  try {
    auto all = async::whenAll(std::move(loads));
    co_await std::move(all);
  } catch (...) {
    // Each load fails quietly; the start still ends.
  }
  // The flag and the completer come in as parameters, so this coroutine can run to its end without
  // reading anything from a page that may be gone.
  if (*life) done->complete();
}

async::Task<> SubscriptionPageState::started() {
  // Called before start there is nothing to wait for. Otherwise a local copy of the pointer keeps
  // the completer alive during the wait.
  if (!startLoads_) co_return;
  const std::shared_ptr<async::Completer<>> done = startLoads_;
  co_await *done;
}

async::Task<> SubscriptionPageState::loadStart() {
  const std::shared_ptr<bool> life = life_;
  // The pending order is read before the package on purpose. It sets webModeChosen_, and that
  // makes sharedTabAtStart leave the order's own tier and renewal alone when the package arrives.
  auto pending = loadPendingOrder();
  co_await std::move(pending);
  if (!*life) co_return;
  auto referral = loadReferralBonus();
  co_await std::move(referral);
  if (!*life) co_return;
  auto package = loadPackage();
  co_await std::move(package);
  if (!*life) co_return;
  if (freeSlots_->invitePlanContextFree()) {
    auto reading = ReferralLinks::pendingPlan();
    freeSlots_->invitePlan_ = co_await std::move(reading);
    if (!*life) co_return;
  }
  auto requested = trial_->loadRequestedTrialOffer();
  co_await std::move(requested);
  if (!*life) co_return;
  // From here on there is no early return. The two tasks taken here are awaited at the end even if
  // the country's answer is stale or the page has closed, which is why the check below wraps its
  // work in an if.
  auto trialOffer = trial_->loadInlineTrialOffer();
  auto freeCapabilities = freeTier_->loadFreeCapabilities();
  if (in_.initialFreeTab) freeTier_->selectFreeTariff();
  // Noted before the wait, because resumed may raise the generation meanwhile. An answer for the
  // older one must then not withdraw a trial.
  const int generation = checkoutGeneration_;
  auto country = checkoutCountryFor(generation);
  const std::optional<bool> allowed = co_await std::move(country);
  if (*life && allowed && contextCurrent(generation)) {
    withdrawTrialForCrypto();
    Q_EMIT changed();
  }
  co_await std::move(trialOffer);
  co_await std::move(freeCapabilities);
}

async::Task<> SubscriptionPageState::loadPackage() {
  if (package_) {
    sharedTabAtStart();
    co_return;
  }
  const std::shared_ptr<bool> life = life_;
  // Without a group id the first country that holds the package id wins; with one, the country has
  // to match as well.
  const auto find = [this](const std::vector<models::VpnCountry>& countries) {
    for (const auto& c : countries)
      for (const auto& p : c.packages)
        if (qsOf(p.id) == in_.packageId && (in_.groupId.isEmpty() || qsOf(c.id) == in_.groupId))
          return std::optional<models::VpnPackage>(p);
    return std::optional<models::VpnPackage>();
  };
  // A cached list spares the loading view. If it lacks the package, the search goes on with a
  // request instead of giving up.
  if (const auto cached = MyAPI::peekCachedFullPackageList(consumer_)) {
    package_ = find(*cached);
    if (package_) {
      sharedTabAtStart();
      co_return;
    }
  }
  packageLoading_ = true;
  Q_EMIT changed();
  const Check current = [this, life] { return *life && consumerCurrent(); };
  auto loading = MyAPI::getFullPackageList(consumer_, current);
  const auto list = co_await std::move(loading);
  // Just the page's existence is tested here, not the account, because packageLoading_ has to be
  // cleared even when the answer no longer counts.
  if (!*life) co_return;
  packageLoading_ = false;
  if (list.data) package_ = find(*list.data);
  // This also covers a list that arrived without the wanted package. view() then leaves "loading"
  // and, with no trial to show, gives "website".
  packageFailed_ = !package_;
  // The full list is the slot picker's catalogue too, so keeping it saves pickSlot a request of
  // its own.
  if (list.data && !slotCountries_) slotCountries_ = list.data;
  sharedTabAtStart();
  Q_EMIT changed();
}

void SubscriptionPageState::sharedTabAtStart() {
  // A mode set by the user or by a pending order stands, and the defaults below are not applied to
  // it.
  if (!sharedTariff_ || webModeChosen_) return;
  // A tab the location does not sell would leave the page without plans.
  if (!tariff_->sharedSelectable()) {
    sharedTariff_ = false;
    // Back on the personal tier, renewal is switched on again after start had turned it off for
    // the shared tab. Where cryptoOnly() holds it stays off.
    webAutoRenew_ = !cryptoOnly();
    webQuantity_ = std::clamp(webQuantity_, tariff_->webMinimumQuantity(), 20);
    return;
  }
  webAutoRenew_ = tariff_->sharedAutoRenew() && !cryptoOnly();
}

async::Task<> SubscriptionPageState::loadReferralBonus() {
  const std::shared_ptr<bool> life = life_;
  const Check current = [this, life] { return *life && consumerCurrent(); };
  if (!current()) co_return;
  auto reading = MyAPI::getReferralSummary(consumer_, current);
  const auto summary = co_await std::move(reading);
  // A failed read keeps the balance known so far instead of setting it to 0.
  if (!current() || !summary.data) co_return;
  // A balance the account may not spend counts as 0, so referralApplied offers nothing from it.
  referralBalance_ = summary.data->canSpend ? summary.data->balance : 0;
  Q_EMIT changed();
}

async::Task<> SubscriptionPageState::loadPendingOrder() {
  if (!in_.pendingInvoiceId) co_return;
  const std::shared_ptr<bool> life = life_;
  auto reading = MyAPI::getPendingOrders(pageRevision_, languageCode());
  const auto orders = co_await std::move(reading);
  if (!*life || !consumerCurrent() || !orders.data) co_return;
  for (const auto& o : *orders.data) {
    if (qsOf(o.invoiceId) != *in_.pendingInvoiceId) continue;
    // The order's own terms are put into the form: tier, renewal and, for a subscription, the
    // first recurring method. webModeChosen_ marks them as decided, so later defaults do not
    // overwrite them.
    pendingOrder_ = o;
    if (o.vpnTier == "shared") sharedTariff_ = true;
    webAutoRenew_ = o.subscription;
    webModeChosen_ = true;
    if (o.subscription) webMethod_ = availableWebMethods(subscriptionWebMethods()).front().id;
    // Without a package at this point there are no prices to match, and selectedWebPlan goes by
    // the term.
    for (const auto& p : package_ ? package_->pricing : std::vector<models::Pricing>{})
      if (p.pricingId == o.pricingId) webPricingId_ = qsOf(p.pricingId);
  }
  Q_EMIT changed();
}

async::Task<> SubscriptionPageState::loadPurchaseHomeCountry() {
  // The country is fetched just when the opener can save the direct-sites choice. Otherwise
  // homeCountry() gives an invalid value.
  if (!consumerCurrent() || !in_.onHomeDirectCommit) co_return;
  const std::shared_ptr<bool> life = life_;
  const Check current = [this, life] { return *life && consumerCurrent(); };
  auto reading = MyAPI::getSplitHome(languageCode(), consumer_, current);
  const auto answer = co_await std::move(reading);
  if (!current()) co_return;
  purchaseHomeCountry_ = DirectCountry::fromResponse(answer);
  Q_EMIT changed();
}

QVariant SubscriptionPageState::homeCountry() const {
  if (!purchaseHomeCountry_ || !in_.onHomeDirectCommit) return {};
  return QVariantMap{{"code", purchaseHomeCountry_->code}, {"name", purchaseHomeCountry_->name}};
}

void SubscriptionPageState::setHomeDirect(bool on) {
  if (webBusy_ || store_->purchasing_) return;
  homeDirect_ = on;
  // homeDirectCommitted_ is true while a changed choice still waits to be saved.
  // commitPurchaseDirect returns at once when it is false and clears it after a successful save.
  homeDirectCommitted_ = true;
  Q_EMIT changed();
}

// The direct-sites choice the user changed is saved before anything is ordered.
async::Task<bool> SubscriptionPageState::commitPurchaseDirect() {
  if (!consumerCurrent()) co_return false;
  if (!homeDirectCommitted_) co_return true;
  // A changed choice that cannot be saved stops the order, since performWebCheckout takes false as
  // a failure.
  if (!in_.onHomeDirectCommit || !purchaseHomeCountry_) co_return false;
  const std::shared_ptr<bool> life = life_;
  bool saved = false;
  try {
    auto committing = in_.onHomeDirectCommit(homeDirect_.value_or(false));
    saved = co_await std::move(committing);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[SUBSCRIPTION] direct sites not saved: ") +
                              QString::fromUtf8(e.what());
    co_return false;
  }
  if (!*life || !consumerCurrent()) co_return false;
  // After a failed save the mark stays, so the next attempt tries to save the choice again.
  if (saved) homeDirectCommitted_ = false;
  co_return saved;
}

// --- currency of the checkout

bool SubscriptionPageState::consumerCurrent() const {
  // Asks whether the page still speaks for the session it was opened in, and lets the opener add a
  // test of its own. It does not look at the account revision; contextCurrent joins the two.
  if (!mounted_ || !consumer_ || !consumer_->isCurrentNativeSession()) return false;
  return !in_.isCurrent || in_.isCurrent();
}

bool SubscriptionPageState::revisionCurrent() const {
  return MyAPI::accountRevision().value() == pageRevision_;
}

bool SubscriptionPageState::contextCurrent(int generation) const {
  // The generation ties an answer to the moment it was asked for. A check made with generation 4
  // fails as soon as resumed or signInThenPay has moved the counter to 5.
  return consumerCurrent() && revisionCurrent() && generation == checkoutGeneration_;
}

SubscriptionPageState::Check SubscriptionPageState::attemptCheck(const Token& token) const {
  const std::shared_ptr<bool> life = life_;
  // The life flag comes first and the && stops there, so nothing is read from a page that is gone.
  // Tokens compare by pointer, so a newer startWebCheckout makes the checks of older attempts
  // fail.
  return [this, life, token] { return *life && consumerCurrent() && checkoutToken_ == token; };
}

SubscriptionPageState::Check SubscriptionPageState::stayCheck(const Token& token,
                                                              int generation) const {
  // Stricter than attemptCheck: it also fails when the account revision or the checkout generation
  // moves. performWebCheckout uses it from the moment the country is known.
  const Check attempt = attemptCheck(token);
  const std::shared_ptr<bool> life = life_;
  return [this, life, attempt, generation] {
    return attempt() && *life && contextCurrent(generation);
  };
}

QString SubscriptionPageState::languageCode() const {
  if (!ports_.languageCode.isEmpty()) return ports_.languageCode;
  return AppLocale::code();
}

async::Task<std::optional<bool>> SubscriptionPageState::checkoutCountryFor(int generation) {
  // Callers with the same generation share one request: the first starts it, later ones queue a
  // waiter. An empty answer means that the context is stale; false means that gateway checkout is
  // not allowed or that no account data came in time; true means that it is allowed.
  if (!contextCurrent(generation)) co_return std::nullopt;
  if (!countryLoad_ || countryLoad_->generation != generation) {
    // The older read's answer is dropped once it lands: its waiters get a
    // stale context's answer now instead of waiting for ever.
    if (countryLoad_ && !countryLoad_->done)
      for (const auto& w : std::exchange(countryLoad_->waiters, {})) w->complete(std::nullopt);
    // The record is in place before the load starts, because loadCheckoutCountry looks it up by
    // generation when it ends.
    countryLoad_ = CountryLoad{generation, false, std::nullopt, {}};
    // Until the new answer lands there is no account data: degradedMethods() is empty, and the
    // catalogue price shows no rouble estimate beside the amount.
    checkoutAccount_.reset();
    async::detach(loadCheckoutCountry(generation));
  }
  // Tested before a waiter is queued. Waiters are completed once, when the load ends, so one added
  // after that would wait for ever.
  if (countryLoad_->done) co_return countryLoad_->result;
  auto waiter = async::Completer<std::optional<bool>>::create();
  countryLoad_->waiters.push_back(waiter);
  const std::optional<bool> result = co_await *waiter;
  co_return result;
}

async::Task<> SubscriptionPageState::loadCheckoutCountry(int generation) {
  const std::shared_ptr<bool> life = life_;
  const Check current = [this, life, generation] { return *life && contextCurrent(generation); };
  // The limit bounds the wait. Without an answer in time the result becomes false, not empty, so
  // callers can still tell a slow server from a stale context.
  auto reading = withinLimit(MyAPI::getAccountInfo(consumer_, true, current),
                             std::chrono::duration_cast<CheckoutClock::Ms>(kCountryLimit));
  const auto answer = co_await std::move(reading);
  if (!*life) co_return;
  std::optional<bool> result;
  if (current()) {
    result = false;
    if (answer) {
      // Taken before the account is stored, because webMethods() orders by that account. Comparing
      // the method with the old first entry shows whether the page was still on its default.
      const QString oldFirst = webMethods().front().id;
      checkoutAccount_ = *answer;
      const auto* data = answer->data ? &*answer->data : nullptr;
      gatewayAllowed_ = data && data->allowsGatewayCheckout();
      avoidDegradedDefault();
      const QString country = data ? qsOf(data->checkoutCountry).trimmed().toUpper() : QString();
      if (!country.isEmpty()) {
        const bool countryChanged = country != checkoutCountry_;
        checkoutCountry_ = country;
        const QString first = webMethods().front().id;
        // Two cases call for a new default. If the country changed, the method moves along only
        // when it was the old first entry. If the country stayed the same, it moves whenever it is
        // not the first one now. Going from DE to RU on the old default thus takes the first
        // method of the RU order.
        const bool redefault =
            (countryChanged && webMethod_ == oldFirst) || (!countryChanged && webMethod_ != first);
        // A method the user picked is left alone. A running checkout keeps its method too, except
        // when the country turns out to be IR, where cryptoOnly() holds.
        if (!webMethodPicked_ && redefault && (!webBusy_ || country == QLatin1String("IR")))
          webMethod_ = first;
        if (cryptoOnly() && !webAutoRenew_ && !webMethodPicked_) webMethod_ = first;
      }
      result = gatewayAllowed_;
      refreshPromoField();
      Q_EMIT changed();
    }
  }
  // A newer read may have replaced the record during the wait. The waiters in it belong to that
  // read, and those of this one have already been answered.
  if (!countryLoad_ || countryLoad_->generation != generation) co_return;
  countryLoad_->done = true;
  countryLoad_->result = result;
  // The list is taken out of the record before the waiters are completed, because a resumed waiter
  // may call checkoutCountryFor and change the vector during the loop.
  for (const auto& w : std::exchange(countryLoad_->waiters, {})) w->complete(result);
}

void SubscriptionPageState::resumed() {
  // Raises the generation so that answers still on their way are dropped, then reads the account
  // again. A busy checkout is left in peace: a raised generation would make its stayCheck fail in
  // the middle of an order.
  if (!mounted_ || webBusy_ || contextRefreshing_ || !revisionCurrent() || !consumerCurrent())
    return;
  contextRefreshing_ = true;
  ++checkoutGeneration_;
  const int generation = checkoutGeneration_;
  const std::shared_ptr<bool> life = life_;
  // The values are passed as parameters, which the coroutine copies into its frame. Captures would
  // stay in the lambda object, which is gone when this method returns, before the wait is over.
  auto refresh = [](SubscriptionPageState* self, std::shared_ptr<bool> life,
                    int generation) -> async::Task<> {
    auto load = self->checkoutCountryFor(generation);
    const std::optional<bool> result = co_await std::move(load);
    if (!*life) co_return;
    // Cleared before the result is looked at, so a stale answer does not block later refreshes.
    self->contextRefreshing_ = false;
    if (result && self->contextCurrent(generation)) {
      self->withdrawTrialForCrypto();
      Q_EMIT self->changed();
    }
  };
  async::detach(refresh(this, life, generation));
}

// --- methods

WebMethods SubscriptionPageState::orderedWebMethods() const {
  const auto* data =
      checkoutAccount_ && checkoutAccount_->data ? &*checkoutAccount_->data : nullptr;
  const QString home = data ? qsOf(data->homeCountry).trimmed().toUpper() : QString();
  // A home country of RU counts even when the checkout country is another: home RU with checkout
  // DE still gives the RU order.
  const QString country = checkoutCountry_ == QLatin1String("RU") || home == QLatin1String("RU")
                              ? QStringLiteral("RU")
                              : checkoutCountry_;
  const WebMethods candidates =
      availableWebMethods(webAutoRenew_ ? subscriptionWebMethods() : oneTimeWebMethods());
  return orderCheckoutWebMethods(candidates, country, false, languageCode());
}

QStringList SubscriptionPageState::degradedMethods() const {
  QStringList out;
  if (!checkoutAccount_ || !checkoutAccount_->data) return out;
  const auto& data = *checkoutAccount_->data;
  // The account reports the unavailable methods apart for subscriptions and one-time payments, so
  // the answer changes with webAutoRenew_.
  for (const auto& m :
       webAutoRenew_ ? data.unavailableSubscriptionMethods : data.unavailableMethods)
    out << qsOf(m);
  return out;
}

WebMethods SubscriptionPageState::webMethods() const {
  // Unavailable methods move to the end instead of vanishing, and both groups keep their order.
  // With a, b and c in that order and a unavailable, the result is b, c, a. The first entry is
  // therefore a usable default unless the whole list is unavailable.
  const WebMethods ordered = orderedWebMethods();
  const QStringList degraded = degradedMethods();
  if (degraded.isEmpty()) return ordered;
  WebMethods out;
  for (const auto& m : ordered)
    if (!degraded.contains(m.id)) out.push_back(m);
  for (const auto& m : ordered)
    if (degraded.contains(m.id)) out.push_back(m);
  return out;
}

QVariantList SubscriptionPageState::methods() const {
  QVariantList out;
  for (const auto& m : webMethods())
    out.append(QVariantMap{{"id", m.id}, {"label", webMethodLabel(m)}});
  return out;
}

bool SubscriptionPageState::cryptoOnly() const {
  return checkoutCountry_ == QLatin1String("IR");
}

void SubscriptionPageState::avoidDegradedDefault() {
  // Just a default is moved. A picked method stays, and so does the one a running order uses.
  if (webMethodPicked_ || webBusy_) return;
  if (degradedMethods().contains(webMethod_)) webMethod_ = webMethods().front().id;
}

void SubscriptionPageState::withdrawTrialForCrypto() {
  // In a crypto-only country the trial and the renewal are dropped, unless the mode was chosen
  // expressly. webAutoRenew_ has to be cleared before the method is tested, because webMethods()
  // then lists the one-time methods. A picked method survives if that list has it.
  if (!cryptoOnly() || webModeChosen_) return;
  trial_->trialOn_ = false;
  webAutoRenew_ = false;
  if (!(webMethodPicked_ && offersMethod(webMethods(), webMethod_))) webMethod_ = kCryptoMethod;
  refreshPromoField();
}

// --- plans and counts

std::vector<models::Pricing> SubscriptionPageState::webPlans() const {
  if (!package_) return {};
  std::vector<models::Pricing> plans;
  if (sharedTariff_) {
    for (const auto& p : package_->pricing) {
      // A shared price that is no longer on sale stays in the list when the pending order is for
      // it and it still carries a price, so the opened order keeps its plan.
      const bool pendingShared = pendingOrder_ && pendingOrder_->vpnTier == "shared" &&
                                 pendingOrder_->pricingId == p.pricingId && p.sharedVpn &&
                                 !p.sharedVpn->price.empty();
      if ((p.sharedVpn && p.sharedVpn->available) || pendingShared)
        plans.push_back(p.forSharedVpn());
    }
  } else {
    plans = package_->pricing;
  }
  // selectedWebPlan relies on this order when it falls back to the first entry. The sort is
  // stable, so plans of equal length keep the catalogue's order.
  std::stable_sort(plans.begin(), plans.end(), [](const auto& a, const auto& b) {
    return pricingMonths(a) < pricingMonths(b);
  });
  return plans;
}

// Looks for the picked id, then for the wanted term, then takes the shortest plan. With plans of
// 1, 6 and 24 months, no pick and no initial term, the search for 12 months fails and the 1-month
// plan is used. A picked id that the current tier lacks falls through in the same way.
std::optional<models::Pricing> SubscriptionPageState::selectedWebPlan() const {
  const auto plans = webPlans();
  if (plans.empty()) return std::nullopt;
  if (webPricingId_)
    for (const auto& p : plans)
      if (qsOf(p.pricingId) == *webPricingId_) return p;
  const int months = in_.initialTermMonths.value_or(12);
  for (const auto& p : plans)
    if (pricingMonths(p) == months) return p;
  return plans.front();
}

int SubscriptionPageState::oneTimeCount() const {
  const int base = baseCount();
  const int most = sharedTariff_ ? tariff_->sharedWebMaxQuantity() : 20;
  // The count stays between the base and the tier's maximum. With a base of 2 and a maximum of 20,
  // asking for 30 gives 20 and asking for 1 gives 2. Should the base exceed the maximum, the base
  // wins.
  return std::max(base, std::min(most, oneTimeQuantity_.value_or(base)));
}

// Lists one place for each VPN of the count: the chosen locations first, then the extra slots,
// empty where nothing is picked. Two locations, a count of 4 and just the first extra slot picked
// give two places, the picked one and an empty one. A count of one gives an empty list, as the
// order's own group and city describe it.
std::vector<std::optional<SubscriptionPageState::Place>> SubscriptionPageState::oneTimePlaces(
    int count) const {
  std::vector<std::optional<Place>> out;
  if (count <= 1) return out;
  const std::vector<Place> base =
      in_.locations.empty() ? std::vector<Place>{{in_.cityId, in_.groupId}} : in_.locations;
  const int fixed = std::min<int>(count, static_cast<int>(base.size()));
  for (int i = 0; i < fixed; ++i) out.push_back(base[i]);
  for (int e = 0; e < count - static_cast<int>(base.size()); ++e) {
    if (e < static_cast<int>(slotLocations_.size()) && slotLocations_[e])
      out.push_back(
          Place{qsOf(slotLocations_[e]->city.cityId), qsOf(slotLocations_[e]->country.id)});
    else
      out.push_back(std::nullopt);
  }
  return out;
}

int SubscriptionPageState::oneTimeSlotsMissing(int count) const {
  const auto places = oneTimePlaces(count);
  return static_cast<int>(std::count(places.begin(), places.end(), std::nullopt));
}

std::vector<services::OrderLocation> SubscriptionPageState::oneTimeLocations(int count) const {
  std::vector<services::OrderLocation> out;
  for (const auto& p : oneTimePlaces(count)) {
    // One slot without a place empties the whole list, so a partial set of places is not sent.
    // performWebCheckout stops at missing slots before it gets this far.
    if (!p) return {};
    out.push_back({p->groupId, p->cityId.isEmpty() ? std::nullopt : std::optional(p->cityId)});
  }
  return out;
}

std::optional<QString> SubscriptionPageState::slotNotice(int count) {
  const int missing = oneTimeSlotsMissing(count);
  // The text is remembered so that refreshSlotNotice can tell this notice from another message.
  slotNoticeText_ = missing > 0 ? std::optional(app::tr(QStringLiteral("one_time_slots_missing"),
                                                        {{"count", QString::number(missing)}}))
                                : std::nullopt;
  return slotNoticeText_;
}

void SubscriptionPageState::refreshSlotNotice() {
  if (!slotNoticeText_) return;
  // Replaced just while the slot notice is what the user sees; another message put up since then
  // stays. When the last slot is filled, slotNotice gives nothing and the message goes away.
  if (webMessage_ == slotNoticeText_) setWebMessage(slotNotice(oneTimeCount()));
}

bool SubscriptionPageState::stopForMissingSlots(int count) {
  if (oneTimeSlotsMissing(count) == 0) return false;
  const auto notice = slotNotice(count);
  // Freed before the picker is opened, because pickSlot refuses to run while webBusy_ is set. The
  // loop below opens it for the first empty place and leaves the others to the user.
  webBusy_ = false;
  setWebMessage(notice);
  Q_EMIT changed();
  const auto places = oneTimePlaces(count);
  for (std::size_t i = 0; i < places.size(); ++i)
    if (!places[i]) {
      async::detach(pickSlot(static_cast<int>(i)));
      break;
    }
  return true;
}

async::Task<> SubscriptionPageState::pickSlot(int index) {
  // index counts over the VPNs of the order, e over the extra slots. With a base of 2, index 3 is
  // extra slot 1, while indexes 0 and 1 belong to the chosen locations and are turned away.
  const int e = index - baseCount();
  if (e < 0 || slotPicking_ || webBusy_) co_return;
  const std::shared_ptr<bool> life = life_;
  if (!slotCountries_) {
    slotPicking_ = true;
    Q_EMIT changed();
    const Check current = [this, life] { return *life && consumerCurrent(); };
    auto loading = MyAPI::getFullPackageList(consumer_, current);
    const auto list = co_await std::move(loading);
    // When the account has changed, the load ends here without a message, as its list belongs to a
    // page that no longer counts.
    if (!current()) co_return;
    slotPicking_ = false;
    if (list.data) slotCountries_ = list.data;
    if (!slotCountries_) {
      // The web form has no store notice: the failure shows where the user looks.
      setWebMessage(app::tr(QStringLiteral("one_time_slots_catalog_failed")));
      Q_EMIT changed();
      co_return;
    }
  }
  // The picker is given a number that counts from 1, so index 2 is passed as 3.
  auto picking = ports_.pickSlotLocation(*slotCountries_, index + 1);
  const std::optional<SlotLocationPick> pick = co_await std::move(picking);
  if (!*life || !pick || !consumerCurrent()) co_return;
  while (static_cast<int>(slotLocations_.size()) <= e) slotLocations_.push_back(std::nullopt);
  // The list has been padded with empty slots up to e, because a later slot can be picked before
  // an earlier one.
  slotLocations_[e] = *pick;
  refreshSlotNotice();
  Q_EMIT changed();
  async::detach(services::TrialOfferAnalytics::recordEvent("location_selected",
                                                           {{"placement", "subscription_page_slot"},
                                                            {"group_id", pick->country.id},
                                                            {"city_id", pick->city.cityId},
                                                            {"slot", index + 1}}));
}

void SubscriptionPageState::removeSlotLocation(int index) {
  if (webBusy_) return;
  const int e = index - baseCount();
  if (e < 0 || e >= static_cast<int>(slotLocations_.size())) return;
  // The slot is emptied, not erased, so the slots after it keep their numbers.
  slotLocations_[e].reset();
  refreshSlotNotice();
  Q_EMIT changed();
}

bool SubscriptionPageState::oneTimeShown() const {
  return !webAutoRenew_ && !paysPendingInvoice() && selectedWebPlan();
}

int SubscriptionPageState::oneTimeMaximum() const {
  return sharedTariff_ ? tariff_->sharedWebMaxQuantity() : 20;
}

QString SubscriptionPageState::oneTimeTotal() const {
  const auto plan = selectedWebPlan();
  const int c = oneTimeCount();
  if (!plan || c <= 1) return {};
  const QString price = webTotal(*plan, c) + QStringLiteral(" ") + qsOf(plan->currency);
  // A count made up of just the chosen locations has its own wording. Three locations with a count
  // of 3 use it; a count of 4 adds an extra VPN and takes the general one.
  const bool several = c >= 2 && c == locationCount();
  return app::tr(several ? QStringLiteral("order_several_one_time_total")
                         : QStringLiteral("one_time_quantity_total"),
                 {{"quantity", c}, {"price", price}});
}

QString SubscriptionPageState::oneTimeWhere() const {
  const int c = oneTimeCount();
  const bool several = c >= 2 && c == locationCount();
  if (c <= 1 || several || !oneTimeLegs().isEmpty()) return {};
  if (locationCount() < 2) return app::tr(QStringLiteral("one_time_same_location"), {{"count", c}});
  return app::tr(QStringLiteral("one_time_extra_same_location"), {{"extra", c - locationCount()}});
}

QVariantList SubscriptionPageState::oneTimeLegs() const {
  QVariantList out;
  const int c = oneTimeCount();
  const auto places = oneTimePlaces(c);
  const int base = baseCount();
  const QString lang = languageCode();
  for (int i = 0; i < static_cast<int>(places.size()); ++i) {
    if (i < base) {
      QVariantMap leg{{"city", QString()}, {"country", routeLabel()}, {"flag", QString()}};
      // The route's entries are used when there is one for each base location. Otherwise the base
      // legs carry the route's label without a flag.
      if (in_.selectedRoute.size() == base) leg = in_.selectedRoute.value(i).toMap();
      out.append(leg);
      continue;
    }
    const int e = i - base;
    if (e >= static_cast<int>(slotLocations_.size()) || !slotLocations_[e]) {
      // An invalid value marks a slot without a place. It keeps the positions equal to the indexes
      // that pickSlot and removeSlotLocation expect.
      out.append(QVariant());
      continue;
    }
    const auto& pick = *slotLocations_[e];
    out.append(QVariantMap{{"city", slotCityName(pick.city, lang)},
                           {"country", slotCountryName(pick.country, lang)},
                           {"flag", qsOf(pick.country.flag).toLower()}});
  }
  return out;
}

QString SubscriptionPageState::subscriptionTotal() const {
  const auto plan = selectedWebPlan();
  if (!plan) return {};
  return app::tr(
      QStringLiteral("subscription_quantity_price"),
      {{"quantity", webQuantity_},
       {"price", webTotal(*plan, webQuantity_) + QStringLiteral(" ") + qsOf(plan->currency)}});
}

QString SubscriptionPageState::subscriptionHint() const {
  const auto plan = selectedWebPlan();
  const int months = plan ? pricingMonths(*plan) : 1;
  return app::trPlural(QStringLiteral("checkout_subscription_hint"), months,
                       {{"months", months}});
}

bool SubscriptionPageState::sharedGatewayAnother() const {
  return sharedTariff_ && store_->webCheckoutRoute_ && webAutoRenew_ &&
         tariff_->sharedAutoRenew() && freeSlots_->sharedGatewaySubscription_.has_value();
}

QString SubscriptionPageState::sharedGatewayAnotherNote() const {
  if (!sharedGatewayAnother() || freeTariff_) return {};
  return app::tr(QStringLiteral("shared_gateway_another_subscription"),
                 {{"id", QString::number(freeSlots_->sharedGatewaySubscription_->id)},
                  {"quantity", QString::number(freeSlots_->sharedGatewaySubscription_->quantity)}});
}

QString SubscriptionPageState::trialQuantityNote() const {
  if (freeTariff_ || !webAutoRenew_ || !trial_->inlineTrialCardVisible() ||
      !trial_->inlineTrialOverLimit())
    return {};
  return app::tr(QStringLiteral("purchase_trial_quantity_note"),
                 {{"max", QString::number(trial_->cardOffer()->offer.maxQuantity)},
                  {"quantity", QString::number(webQuantity_)}});
}

QVariantList SubscriptionPageState::plans() const {
  const auto plans = webPlans();
  const auto selected = selectedWebPlan();
  const auto best = webBestValue(plans);
  const int count = webAutoRenew_ ? webQuantity_ : oneTimeCount();
  // Multiplies a price text by the count: "4.5" for 3 VPNs gives "13.5". A text that is not a
  // number, or a count below 2, comes back unchanged.
  const auto planAmount = [count](const QString& text) {
    const auto v = decimalOf(text);
    if (!v || count < 2) return text;
    return QString::number(*v * count);
  };
  // The free tier's own rouble rate, when the page came from its upsell, else the account's.
  double rate = checkoutAccount_ && checkoutAccount_->data ? checkoutAccount_->data->usdRubRate : 0;
  if (in_.upsell &&
      QString::fromStdString(in_.upsell->currency).toUpper() == QLatin1String("RUB") &&
      in_.upsell->usdRubRate > 0)
    rate = in_.upsell->usdRubRate;
  QVariantList out;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const auto& p = plans[i];
    const int months = pricingMonths(p);
    const QString price = count > 1 ? webTotal(p, count) : formatCatalogPrice(qsOf(p.price));
    const auto monthly = webMonthlyPrice(plans, p);
    const auto term =
        termValue(planAmount(qsOf(p.price)), qsOf(p.currency),
                  monthly ? std::optional(planAmount(*monthly)) : std::nullopt, months);
    QString note;
    // The note names the count when there are several VPNs. The rouble estimate is for a single
    // VPN priced in USD, and it stays empty when the rate yields none.
    if (count >= 2) {
      note = app::tr(QStringLiteral("plan_price_for_vpns"), {{"count", count}});
    } else if (qsOf(p.currency).toUpper() == QLatin1String("USD")) {
      if (const auto rub = utils::rubFromUsd(decimalOf(qsOf(p.price)).value_or(0), rate))
        note = QStringLiteral("≈ ") + qsOf(*rub);
    }
    out.append(QVariantMap{
        {"key", QStringLiteral("web-plan-") + qsOf(p.pricingId)},
        {"pricingId", qsOf(p.pricingId)},
        {"months", months},
        {"title", utils::planDurationLabel(months)},
        {"price", price + QStringLiteral(" ") + qsOf(p.currency)},
        {"badge", best && *best == i ? app::tr(QStringLiteral("annual_best_price")) : QString()},
        {"termValue", term.value_or(QString())},
        {"note", note},
        {"selected", selected && selected->pricingId == p.pricingId}});
  }
  return out;
}

// --- the form's controls

void SubscriptionPageState::selectPlan(const QString& pricingId) {
  if (webBusy_) return;
  // The id is looked up in the plans of the current tier, so one that is not on offer leaves the
  // selection as it was.
  const auto plans = webPlans();
  const auto it = std::find_if(plans.begin(), plans.end(),
                               [&](const auto& p) { return qsOf(p.pricingId) == pricingId; });
  if (it == plans.end()) return;
  webPricingId_ = pricingId;
  trial_->trialTermPicked_ = true;
  if (sharedTariff_) {
    // The shared tier may lack renewal and has its own maximum, so both are brought into range
    // before the cart key is computed again.
    if (!tariff_->sharedAutoRenew()) webAutoRenew_ = false;
    webQuantity_ = std::clamp(webQuantity_, 1, tariff_->sharedWebMaxQuantity());
  }
  // The pricing id is part of the promo cart key. The field is refreshed after the pick, and a
  // quote for the former plan stops matching.
  refreshPromoField();
  Q_EMIT changed();
  const int months = pricingMonths(*it);
  // An accepted trial shown in the form is quoted again for the new number of months. It belongs
  // to the personal tier, so the shared one skips this.
  if (trial_->acceptedTrialOffer_ && trial_->inlineTrialInForm() && !sharedTariff_)
    async::detach(trial_->requoteAcceptedTrial(trial_->acceptedTrialOffer_, months));
  async::detach(services::TrialOfferAnalytics::recordEvent(
      "plan_selected", {{"placement", "subscription_page"},
                        {"product_id", stdOf(storeProductId(months, webAutoRenew_))},
                        {"term_months", months},
                        {"billing", "gateway"},
                        {"pricing_id", it->pricingId}}));
}

void SubscriptionPageState::pickMethod(const QString& id) {
  if (webBusy_ || !offersMethod(webMethods(), id)) return;
  // Details of an unavailable gateway concern the method tried before, so they go when another is
  // picked.
  gateway_->gatewayDetails_.reset();
  webMethod_ = id;
  // Marks the method as the user's own. avoidDegradedDefault and loadCheckoutCountry then leave it
  // in place.
  webMethodPicked_ = true;
  refreshPromoField();
  Q_EMIT changed();
}

void SubscriptionPageState::chooseRecurring() {
  if (webBusy_ || !tariff_->modeToggleShown()) return;
  webModeChosen_ = true;
  webAutoRenew_ = true;
  // The two modes have different method lists. A method the recurring list lacks gives way to the
  // card, and avoidDegradedDefault may then move on from the card if that is unavailable.
  if (!offersMethod(availableWebMethods(subscriptionWebMethods()), webMethod_))
    webMethod_ = QStringLiteral("stripe_card");
  avoidDegradedDefault();
  refreshPromoField();
  Q_EMIT changed();
}

void SubscriptionPageState::chooseOneTime() {
  if (webBusy_) return;
  webModeChosen_ = true;
  trial_->promoTrialChosen_ = false;
  webAutoRenew_ = false;
  // The same replacement as in chooseRecurring, against the one-time list. webAutoRenew_ is
  // already false here, so avoidDegradedDefault below reads the one-time list of unavailable
  // methods.
  if (!offersMethod(availableWebMethods(oneTimeWebMethods()), webMethod_))
    webMethod_ = QStringLiteral("stripe_card");
  avoidDegradedDefault();
  refreshPromoField();
  Q_EMIT changed();
}

void SubscriptionPageState::payOnceWithCrypto() {
  if (webBusy_) return;
  // webModeChosen_ and webMethodPicked_ stay as they were. If they are unset, a later answer about
  // the country may still move the method as a default.
  webAutoRenew_ = false;
  webMethod_ = kCryptoMethod;
  setWebMessage(std::nullopt);
  refreshPromoField();
  Q_EMIT changed();
}

void SubscriptionPageState::setWebQuantity(int quantity) {
  if (webBusy_) return;
  // The minimum is applied last, so it wins if it exceeds the maximum. std::clamp would have
  // undefined behaviour for such a pair of bounds.
  webQuantity_ =
      std::max(std::min(quantity, tariff_->webMaximumQuantity()), tariff_->webMinimumQuantity());
  refreshPromoField();
  Q_EMIT changed();
}

void SubscriptionPageState::setOneTimeQuantity(int quantity) {
  if (webBusy_) return;
  const int before = oneTimeCount();
  oneTimeQuantity_ = quantity;
  // The number of extra slots that still fit. With a base of 1, going from 4 VPNs to 2 leaves room
  // for one: the first extra place is kept and the others are dropped. Below one, the picked
  // places are cleared altogether.
  const int keep = oneTimeCount() - std::max(baseCount(), 1);
  if (keep < 1)
    slotLocations_.clear();
  else if (static_cast<int>(slotLocations_.size()) > keep)
    slotLocations_.resize(keep);
  refreshSlotNotice();
  if (!offersMethod(webMethods(), webMethod_)) webMethod_ = webMethods().front().id;
  refreshPromoField();
  Q_EMIT changed();
  const int after = oneTimeCount();
  // The counts compared are those after the limits, so asking for 25 while already at the maximum
  // of 20 records nothing.
  if (after != before)
    async::detach(services::TrialOfferAnalytics::recordEvent("quantity_selected",
                                                             {{"placement", "subscription_page"},
                                                              {"quantity", after},
                                                              {"purchase_mode", "one_time"},
                                                              {"billing", "gateway"},
                                                              {"vpn_tier", "personal"}}));
}

void SubscriptionPageState::setUseReferral(bool use) {
  if (webBusy_) return;
  useReferral_ = use;
  Q_EMIT changed();
}

void SubscriptionPageState::setHost(QQuickItem* item) {
  if (host_ == item) return;
  host_ = item;
  Q_EMIT changed();
}

// --- prices, referral and promo

bool SubscriptionPageState::paysPendingInvoice() const {
  // The open invoice is paid as it stands only while the form still describes it: unchanged kit,
  // personal tier, one-time, no quoted code and the same term. Moving a 12-month invoice to the
  // 6-month plan gives false, and the checkout then creates a new order.
  if (!pendingOrder_ || !in_.kitUnchanged) return false;
  if (pendingOrder_->vpnTier == "shared" || pendingOrder_->subscription || webAutoRenew_)
    return false;
  if (quotedPromo() && !(trial_->trialOn_ && webAutoRenew_)) return false;
  const auto plan = selectedWebPlan();
  return plan && pricingMonths(*plan) == pendingOrder_->termMonths;
}

double SubscriptionPageState::referralTotal() const {
  const auto plan = selectedWebPlan();
  if (!plan) return 0;
  // Promo totals come in hundredths and already stand for the whole cart: 1250 means 12.50.
  // Without a promo the unit price is multiplied by the count.
  if (const auto promo = validPromo()) return static_cast<double>(promo->totalMinor) / 100;
  return decimalOf(qsOf(plan->price)).value_or(0) * oneTimeCount();
}

bool SubscriptionPageState::referralEligible() const {
  // The bonus is for new one-time purchases priced in USD. amount() relies on this when it writes
  // USD after a total reduced by the bonus.
  if (webAutoRenew_ || paysPendingInvoice()) return false;
  const auto plan = selectedWebPlan();
  return plan && plan->currency == "USD" && referralTotal() > 0;
}

double SubscriptionPageState::referralApplied() const {
  return utils::referralBonusAmount(referralEligible() && useReferral_, referralBalance_,
                                    referralTotal());
}

bool SubscriptionPageState::methodsShown() const {
  // The methods are hidden when the bonus pays for everything. With a total of 10, a bonus of 4
  // leaves 6 to pay and the methods stay, while a bonus of 10 hides them.
  const double applied = referralApplied();
  return applied == 0 || applied < referralTotal();
}

bool SubscriptionPageState::promoMultiLocation() const {
  if (locationCount() >= 2) return true;
  // Several one-time VPNs count as several locations, even when they are all in the same place.
  return !webAutoRenew_ && !oneTimePlaces(oneTimeCount()).empty();
}

bool SubscriptionPageState::promoEligible() const {
  // A trial's pair order takes no code.
  if (in_.nopayCheckout && in_.nopayCheckout->hidePromo()) return false;
  if (webMethod_ == kGooglePayMethod) return false;
  // A one-time purchase of several VPNs takes no code, while a subscription of several in a single
  // location can.
  if (!webAutoRenew_ && oneTimeCount() > 1) return false;
  return !promoMultiLocation();
}

bool SubscriptionPageState::promoShown() const {
  return promoEligible() && selectedWebPlan();
}

// Turns the things a quote depends on into one text. A change to any listed value gives another
// key, so quotedPromo stops accepting the old quote without anyone having to erase it. The JSON
// array keeps neighbouring values apart.
QString SubscriptionPageState::promoCartKey() const {
  const auto plan = selectedWebPlan();
  Json key = Json::array({MyAPI::accountRevision().value(), sharedTariff_,
                          plan ? Json(plan->pricingId) : Json(nullptr), stdOf(webMethod_),
                          stdOf(in_.groupId), stdOf(in_.cityId), webAutoRenew_, webQuantity_,
                          oneTimeCount()});
  return qsOf(key.dump());
}

// A quote is checked when it is read, not thrown away when the cart changes. Going from one plan
// to another and back makes the first quote count again, as long as the code is the same and it
// has not expired.
std::optional<models::PromoQuote> SubscriptionPageState::quotedPromo() const {
  if (!promoEligible() || !promoQuote_) return std::nullopt;
  if (qsOf(promoQuote_->cartKey) != promoCartKey()) return std::nullopt;
  if (qsOf(promoQuote_->code) != promoCode_ || promoQuote_->expired(models::DateTime::now()))
    return std::nullopt;
  return promoQuote_;
}

std::optional<models::PromoQuote> SubscriptionPageState::validPromo() const {
  // While the trial is on, the quote is kept but has no effect on the price. Switching the trial
  // off brings it back without a new request.
  if (trial_->trialOn_ && webAutoRenew_) return std::nullopt;
  return quotedPromo();
}

QString SubscriptionPageState::promoNote() const {
  // Several locations are named as the reason first. With Google Pay this branch is passed over,
  // and the general note appears if a code has been typed.
  if (promoMultiLocation() && webMethod_ != kGooglePayMethod && selectedWebPlan())
    return app::tr(QStringLiteral("promo_multi_location_unavailable"));
  if (!promoEligible() && !promoCode_.isEmpty())
    return app::tr(QStringLiteral("promo_cart_unsupported"));
  return {};
}

void SubscriptionPageState::refreshPromoField() {
  // Builds the field's props anew from the current state. It has to follow a change of the cart,
  // the code or webBusy_, because the field otherwise keeps asking for quotes with an outdated
  // cart key.
  if (!promoField_) return;
  const auto plan = selectedWebPlan();
  const std::shared_ptr<bool> life = life_;
  PromoCodeFieldState::Props p;
  p.code = stdOf(promoCode_);
  p.cartKey = stdOf(promoCartKey());
  p.quote = quotedPromo();
  p.busy = webBusy_;
  p.controller = promoController_.get();
  p.appliedCode = appliedPromo_ ? std::optional(stdOf(*appliedPromo_)) : std::nullopt;
  p.appliedKind = stdOf(promoKind_);
  p.isCurrent = [this, life] { return *life && consumerCurrent(); };
  p.onChanged = [this, life](const std::string& text) {
    if (!*life) return;
    const QString code = qsOf(text);
    // Editing the text of an applied code means that it no longer counts as applied. The quote
    // stays, but quotedPromo rejects it because the codes differ.
    if (appliedPromo_ && *appliedPromo_ != code) appliedPromo_.reset();
    promoCode_ = code;
    refreshPromoFieldLater();
    Q_EMIT changed();
  };
  p.onQuote = [this, life](const std::optional<models::PromoQuote>& quote) {
    if (!*life || !consumerCurrent()) return;
    promoQuote_ = quote;
    refreshPromoFieldLater();
    Q_EMIT changed();
    // The quote may land after the apply event of a code the user entered.
    if (quote && appliedPromo_ == qsOf(quote->code) &&
        (promoKind_ == QLatin1String("manual") || promoKind_ == QLatin1String("chip")))
      trial_->autoChooseDiscount();
  };
  p.requestQuote = [this](std::string code) { return ownedPromoRequest(qsOf(code)); };
  if (plan) {
    // Plain copies are captured here, not the page, so a request made later still describes the
    // cart of this refresh. Without a plan there is no cart, and the field gets no loader.
    const services::ScopePtr scope = consumer_;
    const QString method = webMethod_;
    const QString pricingId = qsOf(plan->pricingId);
    // A one-time cart is quoted for one VPN, since promoEligible refuses a higher one-time count.
    const int quantity = webAutoRenew_ ? webQuantity_ : 1;
    const bool subscribe = webAutoRenew_;
    const int months = pricingMonths(*plan);
    const Check current = [this, life] { return *life && consumerCurrent(); };
    p.loadOffers = [scope, current, method, pricingId, quantity, subscribe, months] {
      return loadPromoOffersFor(scope, current, method, pricingId, quantity, subscribe, months);
    };
  }
  p.onOffers = [this, life](const std::vector<Json>& list) {
    if (!*life || !consumerCurrent()) return;
    promoSuggestions_ = list;
    // The offers are stored with the key of the cart they were shown for, so a reader can tell
    // when they no longer fit.
    promoSuggestionsCartKey_ = promoCartKey();
    Q_EMIT changed();
  };
  p.onApplied = [this, life](const PromoApplyEvent& e) {
    if (*life) onPromoApplied(e);
  };
  p.onDropped = [this, life] {
    if (!*life || !consumerCurrent()) return;
    const auto plan = selectedWebPlan();
    services::AppActionEvents::send("ui_action",
                                    {{"action", "promo_dropped"},
                                     {"kind", stdOf(promoKind_)},
                                     {"source", "requote"},
                                     {"pricing_id", plan ? Json(plan->pricingId) : Json(nullptr)},
                                     {"method", stdOf(webMethod_)},
                                     {"screen", "purchase_page_form"}});
    // Clearing the code matters beyond the field: performWebCheckout stops an order whose typed
    // code has no valid quote.
    promoCode_.clear();
    promoQuote_.reset();
    appliedPromo_.reset();
    promoRetryCode_.reset();
    refreshPromoFieldLater();
    Q_EMIT changed();
  };
  promoField_->update(std::move(p));
}

void SubscriptionPageState::refreshPromoFieldLater() {
  // The field is inside one of its own callbacks: its props change once it has returned.
  if (promoRefreshQueued_) return;
  promoRefreshQueued_ = true;
  // Naming the page as the context object lets Qt discard the queued call if the page is destroyed
  // first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Reset before the refresh runs, so a change reported from inside it can queue another
        // one.
        promoRefreshQueued_ = false;
        refreshPromoField();
      },
      Qt::QueuedConnection);
}

async::Task<DataOrFailure<models::PromoQuote>> SubscriptionPageState::ownedPromoRequest(
    QString code) {
  // The newest request takes over promoRequestToken_, so an answer to an older one no longer
  // counts as owned. The cart key is compared as well, which discards a quote when the user
  // changes the plan or method during the request.
  const Token token = std::make_shared<int>(0);
  promoRequestToken_ = token;
  const QString cartKey = promoCartKey();
  const std::shared_ptr<bool> life = life_;
  const Check owned = [this, life, token, cartKey] {
    return *life && consumerCurrent() && promoRequestToken_ == token && promoCartKey() == cartKey;
  };
  const auto plan = selectedWebPlan();
  if (!owned() || !plan)
    co_return DataOrFailure<models::PromoQuote>::expected(QStringLiteral("account_superseded"),
                                                          QStringLiteral("account_superseded"));
  services::PromoQuoteCart cart;
  cart.subscribe = webAutoRenew_;
  cart.quantity = webAutoRenew_ ? webQuantity_ : 1;
  if (sharedTariff_) cart.vpnTier = QStringLiteral("shared");
  if (!in_.groupId.isEmpty()) cart.groupId = in_.groupId;
  if (!in_.cityId.isEmpty()) cart.cityId = in_.cityId;
  auto quoting =
      MyAPI::quotePromo(consumer_, cartKey, code, owned, webMethod_, qsOf(plan->pricingId), cart);
  co_return co_await std::move(quoting);
}

void SubscriptionPageState::onPromoApplied(const PromoApplyEvent& e) {
  if (!consumerCurrent()) return;
  const auto plan = selectedWebPlan();
  Json props{{"action", e.ok ? "promo_applied" : "promo_refused"},
             {"kind", e.kind},
             {"source", e.source},
             {"ok", e.ok}};
  if (!e.ok) props["reason"] = e.reason ? Json(*e.reason) : Json(nullptr);
  props["pricing_id"] = plan ? Json(plan->pricingId) : Json(nullptr);
  props["method"] = stdOf(webMethod_);
  props["screen"] = "purchase_page_form";
  services::AppActionEvents::send("ui_action", std::move(props));
  // Tells a passing failure from a final one. A refused requote with a reason that is not final
  // may be tried again, while a refusal of a code the user has just entered is kept as failed.
  const bool retry =
      !e.ok && (e.source == "requote" || e.source == "retry") &&
      !MyAPI::promoRefusalIsFinal(e.reason ? std::optional(qsOf(*e.reason)) : std::nullopt);
  // Cart and code form the key together, so a refusal counts for this cart alone.
  // performWebCheckout builds the same form to choose between its two messages.
  const QString keyed = qsOf(e.cartKey) + QStringLiteral("\n") + qsOf(e.code);
  promoFailedCode_ = !e.ok && !retry ? std::optional(keyed) : std::nullopt;
  promoRetryCode_ = retry ? std::optional(keyed) : std::nullopt;
  if (e.ok) {
    appliedPromo_ = qsOf(e.code);
    promoKind_ = qsOf(e.kind);
  }
  Q_EMIT changed();
  // A code the user entered while the trial is in force takes the discount, once per code.
  if (e.ok && (e.kind == "chip" || e.kind == "manual") && e.source != "requote")
    trial_->autoChooseDiscount();
}

// --- the action bar

QString SubscriptionPageState::summary() const {
  QStringList parts;
  const auto plan = selectedWebPlan();
  const int count = webAutoRenew_ ? webQuantity_ : oneTimeCount();
  if (plan) parts << utils::planDurationLabel(pricingMonths(*plan));
  if (count > 1) parts << app::tr(QStringLiteral("checkout_summary_vpns"), {{"count", count}});
  const double applied = referralApplied();
  // When the bonus covers the whole total there is no payment method in use, so the summary names
  // the bonus in its place.
  if (applied > 0 && applied == referralTotal()) {
    parts << app::tr(QStringLiteral("bonus_use"));
  } else {
    for (const auto& m : webMethods())
      if (m.id == webMethod_ && !m.labelKey.isEmpty()) parts << webMethodLabel(m);
  }
  return parts.join(QStringLiteral(" · "));
}

// The first case that applies sets the amount: bonus, trial, pending invoice, promo, then the
// plain catalogue price. A total of 10 with a bonus of 4 reads "6.00 USD". For several VPNs the
// last case uses the total for the count.
QString SubscriptionPageState::amount() const {
  const auto plan = selectedWebPlan();
  const double applied = referralApplied();
  if (applied > 0)
    return QString::number(referralTotal() - applied, 'f', 2) + QStringLiteral(" USD");
  if (!plan) return {};
  if (trial_->formTrialOn()) return QStringLiteral("0.00 ") + qsOf(plan->currency);
  if (paysPendingInvoice())
    return tidyPrice(qsOf(pendingOrder_->amount)) + QStringLiteral(" ") +
           qsOf(pendingOrder_->currency).trimmed();
  if (const auto promo = validPromo()) {
    // The checkout's own total and currency go before the quote's, since they may differ from the
    // plan's currency. The value is in hundredths, so 499 is written as 4.99.
    const auto minor = promo->checkoutTotalMinor.value_or(promo->totalMinor);
    const QString currency = qsOf(promo->checkoutCurrency.value_or(
        promo->currency.empty() ? plan->currency : promo->currency));
    return QString::number(static_cast<double>(minor) / 100, 'f', 2) + QStringLiteral(" ") +
           currency;
  }
  QString number;
  if (webAutoRenew_)
    number = webTotal(*plan, webQuantity_);
  else if (oneTimeCount() < 2)
    number = formatCatalogPrice(qsOf(plan->price));
  else
    number = webTotal(*plan, oneTimeCount());
  return number + QStringLiteral(" ") + qsOf(plan->currency);
}

QString SubscriptionPageState::sideNote() const {
  if (trial_->formTrialOn()) return app::tr(QStringLiteral("purchase_trial_today"));
  const auto promo = validPromo();
  // A next payment of one hundredth or more means that further charges follow, so the amount shown
  // is labelled as the first payment.
  if (promo && promo->checkoutNextMinor.value_or(promo->nextMinor) >= 1)
    return app::tr(QStringLiteral("promo_first_payment"));
  return {};
}

QString SubscriptionPageState::amountNote() const {
  const auto plan = selectedWebPlan();
  // The rouble estimate is computed from the catalogue price, so it is left out wherever amount()
  // shows a different figure.
  if (!plan || referralApplied() > 0 || paysPendingInvoice() || validPromo() ||
      trial_->formTrialOn())
    return {};
  if (qsOf(plan->currency).toUpper() != QLatin1String("USD")) return {};
  if (!checkoutAccount_ || !checkoutAccount_->data) return {};
  const int count = webAutoRenew_ ? webQuantity_ : std::max(1, oneTimeCount());
  const auto rub = utils::rubFromUsd(decimalOf(qsOf(plan->price)).value_or(0) * count,
                                     checkoutAccount_->data->usdRubRate);
  return rub ? QStringLiteral("≈ ") + qsOf(*rub) : QString();
}

QVariantList SubscriptionPageState::breakdown() const {
  if (referralApplied() > 0 || paysPendingInvoice() || trial_->formTrialOn()) return {};
  return CheckoutKit::totalsForQml(promoBreakdownRows(validPromo()));
}

QString SubscriptionPageState::payLabel() const {
  if (trial_->formTrialOn()) return app::tr(QStringLiteral("trial_welcome_confirm"));
  if (const auto promo = validPromo(); promo && promo->gift)
    return app::tr(QStringLiteral("promo_activate_gift"));
  if (webAutoRenew_) return app::tr(QStringLiteral("checkout_subscribe"));
  return app::tr(QStringLiteral("checkout_pay"));
}

// The order of the tests is the order of importance. A held checkout covers the form until it is
// released. Loading lasts until the package has arrived or failed and a requested trial is
// settled. The website view is what remains when there is nothing to sell here.
QString SubscriptionPageState::view() const {
  if (checkoutHeld_) return QStringLiteral("recovery");
  if ((!package_ && !packageFailed_) || trial_->requestedTrialLoading_)
    return QStringLiteral("loading");
  if (trial_->trialOffer() && !trial_->inlineTrialInForm()) return QStringLiteral("trial");
  if (!package_ || webPlans().empty()) return QStringLiteral("website");
  return QStringLiteral("form");
}

bool SubscriptionPageState::recoveryContinues() const {
  return heldMethod_ && *heldMethod_ != QLatin1String("applepay") &&
         *heldMethod_ != QLatin1String("googlepay");
}

// A new message clears the promo block, its notice and the payment address, so a caller that wants
// one of these has to set it after this call. An empty text counts as no message. A text that is
// an error also takes a ticket for the given account revision.
void SubscriptionPageState::setWebMessage(std::optional<QString> text, bool info, bool error,
                                          std::optional<int> revision) {
  if (text && text->isEmpty()) text.reset();
  webMessageTicket_ =
      text && error ? std::optional(takeTicket(revision.value_or(pageRevision_))) : std::nullopt;
  webMessage_ = std::move(text);
  webMessageIsInfo_ = info;
  webPromoBlock_.reset();
  promoBlockNotice_.reset();
  paymentAddress_.reset();
  paymentAddressCopied_ = false;
}

void SubscriptionPageState::copyPaymentAddress() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!paymentAddress_ || !clipboard) return;
  clipboard->setText(*paymentAddress_);
  paymentAddressCopied_ = true;
  Q_EMIT changed();
}

// --- the checkout attempt

bool SubscriptionPageState::guardWebCheckout(const Check& test) {
  // Passes on the answer of the test. When it fails because the account changed, the form is freed
  // and the user is told. A failure for another reason changes nothing here, because a newer
  // attempt may own webBusy_ by then.
  if (test()) return true;
  if (mounted_ && consumer_ &&
      consumer_->expectedAccountRevision != MyAPI::accountRevision().value()) {
    webBusy_ = false;
    setWebMessage(app::tr(QStringLiteral("promo_account_changed")));
    refreshPromoField();
    Q_EMIT changed();
  }
  return false;
}

// Opens a new attempt: the fresh token makes the checks of earlier attempts fail. webBusy_ is set
// later, in performWebCheckout, which would refuse to start if it were already set here.
async::Task<> SubscriptionPageState::startWebCheckout() {
  if (!consumerCurrent() || webBusy_ || checkoutHeld_) co_return;
  const Token token = std::make_shared<int>(0);
  checkoutToken_ = token;
  gateway_->rescueOffered_ = false;
  gateway_->rescueMethod_ = webMethod_;
  const std::string attemptId = stdOf(QUuid::createUuid().toString(QUuid::WithoutBraces));
  const auto plan = selectedWebPlan();
  const std::shared_ptr<bool> life = life_;
  auto run = [](SubscriptionPageState* self, std::shared_ptr<bool> life, Token token,
                std::optional<models::Pricing> plan) -> async::Task<> {
    recordAttempt("checkout_attempt_started",
                  {{"method", stdOf(self->webMethod_)},
                   {"vpn_tier", self->sharedTariff_ ? "shared" : "personal"},
                   {"subscribe", self->webAutoRenew_},
                   {"trial", self->trial_->trialOn_},
                   {"pricing_id", plan ? Json(plan->pricingId) : Json(nullptr)},
                   {"quantity", self->webQuantity_}});
    const Check test = self->attemptCheck(token);
    try {
      if (test()) {
        auto body = self->performWebCheckout(token);
        co_await std::move(body);
      }
    } catch (const std::exception& e) {
      // An exception is recorded even after the page has gone, from local data. If the attempt is
      // still the current one, the form is freed as well; otherwise webBusy_ would stay set and
      // lock the controls.
      recordAttempt(
          "checkout_attempt_failed",
          {{"reason", "exception"},
           {"error", stdOf(services::ClientDiagnostics::text(QString::fromUtf8(e.what())))},
           {"ok", false}});
      if (*life && test()) {
        self->webBusy_ = false;
        self->setWebMessage(app::tr(QStringLiteral("unexpected_error")));
        self->refreshPromoField();
        Q_EMIT self->changed();
      }
    }
  };
  auto attempt = services::ClientDiagnostics::attempt(
      attemptId, [=, this] { return run(this, life, token, plan); });
  co_await std::move(attempt);
}

// Takes one attempt from the form to its outcome. It saves the direct-sites choice, settles the
// country and checks mode, promo and slots. Then it follows one of three ways: the store for
// Google Pay, the link of an open invoice, or a new order. Where it goes on after a wait, life is
// tested before the page is read, and then the attempt's own check.
async::Task<> SubscriptionPageState::performWebCheckout(Token token) {
  // A wait may outlive the page: nothing of it is read once it is gone.
  const std::shared_ptr<bool> life = life_;
  const Check test = attemptCheck(token);
  if (!test()) co_return;
  const auto plan = selectedWebPlan();
  if (!plan || webBusy_) {
    recordAttempt("checkout_attempt_blocked",
                  {{"reason", plan ? "already_in_progress" : "no_pricing_plan"}, {"ok", false}});
    co_return;
  }
  // The account changed before the attempt began. Nothing has been sent yet, so a message is
  // enough and the form stays free.
  if (!revisionCurrent()) {
    recordAttempt("checkout_attempt_blocked", {{"reason", "account_changed"}, {"ok", false}});
    if (test()) {
      setWebMessage(app::tr(QStringLiteral("promo_account_changed")));
      Q_EMIT changed();
    }
    co_return;
  }
  const int generation = checkoutGeneration_;
  // Mode and trial are noted before the waits. If the country's answer changes them, the attempt
  // stops below, because the order would differ from what the user confirmed.
  const bool modeBefore = webAutoRenew_;
  const bool trialBefore = trial_->trialOn_;
  webBusy_ = true;
  setWebMessage(std::nullopt);
  gateway_->gatewayDetails_.reset();
  refreshPromoField();
  Q_EMIT changed();
  // Ends the attempt with a message and lets the promo field leave its busy state. It captures the
  // page, so it is called after the life check and not before.
  const auto fail = [this](const QString& text) {
    webBusy_ = false;
    setWebMessage(text);
    refreshPromoField();
    Q_EMIT changed();
  };

  auto committing = commitPurchaseDirect();
  const bool committed = co_await std::move(committing);
  if (!*life) co_return;
  if (!test()) {
    // The check has already failed, so a test that gives false is passed just to have a change of
    // account reported.
    guardWebCheckout([] { return false; });
    co_return;
  }
  if (!committed) {
    fail(app::tr(QStringLiteral("unexpected_error")));
    co_return;
  }

  auto country = checkoutCountryFor(generation);
  const std::optional<bool> allowed = co_await std::move(country);
  if (!*life) co_return;
  if (!test()) {
    guardWebCheckout([] { return false; });
    co_return;
  }
  // This asks whether there is an answer, not what it says: a present false goes on, and an empty
  // one means that the account or the generation has moved.
  if (!allowed || !contextCurrent(generation)) {
    fail(app::tr(QStringLiteral("promo_account_changed")));
    co_return;
  }
  const Check stay = stayCheck(token, generation);
  withdrawTrialForCrypto();
  // Stops when the withdrawal above changed the mode or the trial. It also stops when the user
  // chose renewal expressly in a crypto-only country, where withdrawTrialForCrypto leaves the mode
  // alone.
  if (webAutoRenew_ != modeBefore || trial_->trialOn_ != trialBefore ||
      (cryptoOnly() && webAutoRenew_)) {
    fail(app::tr(QStringLiteral("crypto_only_note_title")));
    co_return;
  }
  // Read again, because the waits above may have changed the plans or the methods on offer since
  // the attempt began.
  const auto chosen = selectedWebPlan();
  if (!chosen || !offersMethod(webMethods(), webMethod_)) {
    fail(app::tr(QStringLiteral("unexpected_error")));
    co_return;
  }
  const bool trialInForce = trial_->trialOn_ && webAutoRenew_;
  const auto promo = validPromo();
  // A typed code without a valid quote stops the order, so it does not go out at the full price.
  // With the trial in force the code plays no part and does not block.
  if (promoEligible() && !promoCode_.isEmpty() && !promo && !trialInForce) {
    recordAttempt("checkout_attempt_blocked", {{"reason", "promo_not_validated"}, {"ok", false}});
    if (guardWebCheckout(stay)) {
      // The same form that onPromoApplied stores: cart key, line break, code. A match means that
      // the last refusal was a passing one, and the message says that the quote failed instead of
      // asking to apply the code.
      const QString retryKey =
          promoCartKey() + QStringLiteral("\n") + promoCode_.trimmed().toUpper();
      fail(app::tr(promoRetryCode_ == retryKey ? QStringLiteral("promo_requote_failed")
                                               : QStringLiteral("promo_apply_first")));
    }
    co_return;
  }
  if (!webAutoRenew_ && !paysPendingInvoice() && oneTimeSlotsMissing(oneTimeCount()) > 0) {
    recordAttempt("checkout_attempt_blocked", {{"reason", "slot_location_missing"}, {"ok", false}});
    if (guardWebCheckout(stay)) stopForMissingSlots(oneTimeCount());
    co_return;
  }

  const bool subscribe = webAutoRenew_;
  const QString method = webMethod_;
  // A personal one-time order sends a quantity of 1 and lets the list of places carry the count:
  // three VPNs go out as quantity 1 with three locations. Subscriptions and the shared tier send
  // the real number.
  const int quantity =
      subscribe ? (sharedTariff_ ? std::clamp(webQuantity_, 1, tariff_->sharedWebMaxQuantity())
                                 : webQuantity_)
                : (sharedTariff_ ? oneTimeCount() : 1);
  const double referralAmount = referralApplied();
  const double total = referralTotal();

  // Google Pay is handed to the store helper, and webBusy_ is released before that. With a bonus
  // in use the purchase continues below as an ordinary order.
  if (method == kGooglePayMethod && referralAmount == 0) {
    webBusy_ = false;
    Q_EMIT changed();
    auto store = store_->startGooglePayFromCheckout(*chosen, subscribe, stay, token);
    co_await std::move(store);
    co_return;
  }

  if (paysPendingInvoice()) {
    // No order is created on this way: the existing invoice gets a payment link for the chosen
    // method. A missing or empty link counts as a failure, even when the request itself succeeded.
    auto paying = MyAPI::payPendingOrder(qsOf(pendingOrder_->invoiceId), method, consumer_,
                                         pageRevision_, stay);
    const auto link = co_await std::move(paying);
    if (!*life) co_return;
    if (!guardWebCheckout(stay)) co_return;
    if (link.isSuccess() && link.data && !link.data->isEmpty()) {
      MyAPI::setReplacingInvoiceId(qsOf(pendingOrder_->invoiceId));
      CheckoutBreadcrumb crumb;
      crumb.startedAt = QDateTime::currentDateTime();
      crumb.kind = QStringLiteral("web");
      crumb.serviceId = qsOf(pendingOrder_->serviceId);
      crumb.price = (tidyPrice(qsOf(pendingOrder_->amount)) + QStringLiteral(" ") +
                     qsOf(pendingOrder_->currency))
                        .trimmed();
      async::detach(ReminderScheduler::onCheckoutStarted(crumb));
      recordCheckoutOpened("web", *chosen, false, method);
      if (guardWebCheckout(stay)) {
        auto opening = openWebPayment(
            *link.data, InviteTrigger::gateway, stay,
            PaidOrder{qsOf(pendingOrder_->invoiceId), qsOf(pendingOrder_->serviceId)});
        co_await std::move(opening);
      }
      co_return;
    }
    recordAttempt("checkout_attempt_failed", {{"reason", "pending_invoice_payment_failed"},
                                              {"error", stdOf(link.message.value_or(QString()))},
                                              {"ok", false}});
    fail(link.message.value_or(app::tr(QStringLiteral("unexpected_error"))));
    co_return;
  }

  services::OrderOptions options;
  options.accountScope = consumer_;
  options.isCurrent = stay;
  options.subscribe = subscribe;
  options.quantity = quantity;
  options.vpnTier = sharedTariff_ ? QStringLiteral("shared") : QStringLiteral("personal");
  // A subscription carries the locations the page was opened with. A one-time order adds the
  // places picked for the extra slots; for a single VPN the list is empty, and group and city are
  // sent on their own.
  if (subscribe) {
    for (const auto& l : in_.locations)
      options.locations.push_back(
          {l.groupId, l.cityId.isEmpty() ? std::nullopt : std::optional(l.cityId)});
  } else {
    options.locations = oneTimeLocations(oneTimeCount());
  }
  options.trial = subscribe && trial_->trialOn_ && !promo;
  if (promo) {
    options.promoCode = qsOf(promo->code);
    options.promoQuoteId = qsOf(promo->quoteId);
  }
  options.referralAmount = referralAmount;
  options.referralTotal = total;
  options.ruOpenCheck = true;
  const QString pricingId = qsOf(chosen->pricingId);
  const QString currency = qsOf(chosen->currency);
  const QString groupId = in_.groupId;
  const QString cityId = in_.cityId;
  const int revision = pageRevision_;
  // This may run more than once, after a question about a closed location or about capacity. The
  // options are captured by value, so the repeated calls start from the same order.
  std::function<async::Task<OrderResult>(bool)> call = [this, life, pricingId, currency, method,
                                                        groupId, cityId, revision,
                                                        options](bool acceptClosed) {
    services::OrderOptions o = options;
    o.acceptClosed = acceptClosed;
    // A smaller number accepted in the capacity sheet replaces the quantity for the repeated call
    // alone; the captured options keep the original.
    if (*life && capacityQuantity_) o.quantity = *capacityQuantity_;
    return MyAPI::createOrder(pricingId, currency, method, groupId, cityId, revision, std::move(o));
  };
  auto ordering = createOrderAskingRuClosed(std::move(call), stay, true);
  const std::optional<OrderResult> result = co_await std::move(ordering);
  if (!*life) co_return;
  // No result means that the attempt ended without an answer to show: the checkout is held, the
  // context is stale, or the user went back or declined. A held checkout has already freed the
  // form, and a stale one is left to guardWebCheckout.
  if (!result) {
    if (!checkoutHeld_ && guardWebCheckout(stay)) {
      recordAttempt("checkout_attempt_blocked",
                    {{"reason", "location_confirmation_declined"}, {"ok", false}});
      webBusy_ = false;
      refreshPromoField();
      Q_EMIT changed();
    }
    co_return;
  }
  if (!guardWebCheckout(stay)) co_return;
  auto spending = bundleOrdered(*result, stay);
  co_await std::move(spending);
  if (!*life || !guardWebCheckout(stay)) co_return;

  // A gift code, or an order the server reports as paid, needs no payment page. The list of
  // services is refreshed before success is announced.
  const bool alreadyPaid =
      result->isSuccess() && result->data && ((promo && promo->gift) || result->data->paid);
  if (alreadyPaid) {
    recordAttempt("checkout_attempt_result", {{"kind", "already_paid"}, {"ok", true}});
    auto refreshing =
        services::ActiveServicesCacheService::instance().requestRefresh(consumer_, stay);
    co_await std::move(refreshing);
    if (!*life) co_return;
    if (!guardWebCheckout(stay)) co_return;
    webBusy_ = false;
    Q_EMIT changed();
    // An order settled with the bonus leads to an invitation afterwards, while a gift does not.
    const bool byBalance = !(promo && promo->gift) && referralAmount > 0;
    auto success =
        showPurchaseSuccess(stay, byBalance ? std::optional(InviteTrigger::balance) : std::nullopt);
    co_await std::move(success);
    co_return;
  }
  const std::optional<std::string> url =
      result->isSuccess() && result->data ? result->data->paymentUrl : std::nullopt;
  // The link may be absent, empty or the word "null" in text form. These cases fall through to the
  // failure handling below, although the order call itself may have succeeded.
  if (url && !url->empty() && *url != "null") {
    CheckoutBreadcrumb crumb;
    crumb.startedAt = QDateTime::currentDateTime();
    crumb.kind = QStringLiteral("web");
    crumb.serviceId = qsOf(result->data->serviceId);
    crumb.price = (qsOf(chosen->price) + QStringLiteral(" ") + currency).trimmed();
    async::detach(ReminderScheduler::onCheckoutStarted(crumb));
    recordCheckoutOpened("web", *chosen, subscribe, method, options.trial);
    recordAttempt("checkout_attempt_order_created", {{"service_id", result->data->serviceId},
                                                     {"invoice_id", result->data->invoiceId},
                                                     {"ok", true}});
    // Until it is paid, this invoice is the cart's: a later order of the cart replaces it.
    MyAPI::setReplacingInvoiceId(qsOf(result->data->invoiceId));
    // The check covers opening the payment page alone. The breadcrumb and the replacing invoice
    // are already stored by then, because the order exists whatever becomes of this page.
    if (guardWebCheckout(stay)) {
      // A trial's first payment is not what the invitation thanks for.
      auto opening = openWebPayment(
          qsOf(*url), options.trial ? std::nullopt : std::optional(InviteTrigger::gateway), stay,
          PaidOrder{qsOf(result->data->invoiceId), qsOf(result->data->serviceId)});
      co_await std::move(opening);
    }
    co_return;
  }

  const bool trialRefused =
      !result->isSuccess() && options.trial && result->code == QLatin1String("trial_not_available");
  const auto gateway =
      result->details ? models::checkout_details::gateway(*result->details) : std::nullopt;
  // The first matching cause is recorded. A successful answer without a link comes first, since
  // its other fields do not explain the failure; after that an unavailable gateway goes before a
  // refused trial.
  const char* reason = result->isSuccess() ? "missing_payment_url"
                       : gateway           ? "gateway_unavailable"
                       : trialRefused      ? "trial_not_available"
                                           : "order_creation_failed";
  Json failure{
      {"reason", reason}, {"error", stdOf(result->message.value_or(QString()))}, {"ok", false}};
  if (gateway) {
    failure["kind"] = gateway->reason;
    failure["method"] = gateway->method;
    failure["subscribe"] = subscribe;
  }
  recordAttempt("checkout_attempt_failed", std::move(failure));
  if (!guardWebCheckout(stay)) co_return;
  webBusy_ = false;
  // A refused trial is not a dead end: it is withdrawn from the form, and the message, shown as
  // information, adds that the plan can be paid for instead.
  if (trialRefused) {
    trial_->withdrawRefusedTrial();
    setWebMessage((result->message.value_or(QString()) + QStringLiteral("\n") +
                   app::tr(QStringLiteral("checkout_trial_unavailable_pay")))
                      .trimmed(),
                  true);
  } else {
    applyOrderFailure(*result);
  }
  refreshPromoField();
  Q_EMIT changed();
  // The balance is read again, so the next attempt starts from the account's present bonus.
  async::detach(loadReferralBonus());
}

void SubscriptionPageState::applyOrderFailure(const OrderResult& result) {
  // An unavailable gateway is handed to its helper and ends here, without the general message.
  // Other failures show the server's text or, if there is none, a general one.
  if (!result.isSuccess() && result.details) {
    if (const auto gateway = models::checkout_details::gateway(*result.details)) {
      gateway_->takeGatewayUnavailable(*gateway);
      return;
    }
  }
  setWebMessage(result.isSuccess()
                    ? app::tr(QStringLiteral("unexpected_error"))
                    : result.message.value_or(app::tr(QStringLiteral("unexpected_error"))));
  if (result.details) webPromoBlock_ = models::checkout_details::promoBlock(*result.details);
  if (webPromoBlock_) {
    const std::shared_ptr<bool> life = life_;
    PromoBlockNoticeState::OpenOrder open =
        [this, life](models::PromoBlock block) -> async::Task<std::optional<QString>> {
      if (!*life) co_return std::nullopt;
      auto opening = openPromoPendingOrder(std::move(block));
      co_return co_await std::move(opening);
    };
    promoBlockNotice_ = std::make_unique<PromoBlockNoticeState>(
        *webPromoBlock_, QStringLiteral("order_failure"), std::move(open));
  }
  // The invoice this cart replaced was paid meanwhile: the next order stands on its own.
  if (result.code == QLatin1String("replaced_invoice_paid"))
    MyAPI::setReplacingInvoiceId(std::nullopt);
}

async::Task<std::optional<QString>> SubscriptionPageState::openPromoPendingOrder(
    models::PromoBlock block) {
  // The result is a text to show, or nothing when the order was opened or the page no longer
  // counts. The list is read afresh, so an order paid or dropped meanwhile gives the "gone" text.
  // The first test also stands before the id is dereferenced further down.
  if (!block.canOpenOrder()) co_return app::tr(QStringLiteral("promo_pending_open_failed"));
  const std::shared_ptr<bool> life = life_;
  auto reading = MyAPI::getPendingOrders(pageRevision_, languageCode());
  const auto orders = co_await std::move(reading);
  if (!*life || !mounted_ || !consumerCurrent()) co_return std::nullopt;
  if (!orders.data) co_return app::tr(QStringLiteral("promo_pending_open_failed"));
  for (const auto& o : *orders.data)
    if (o.invoiceId == *block.pendingOrderId) {
      auto opening = openPendingOrder(rootNavigatorOr(nullptr), o);
      co_await std::move(opening);
      co_return std::nullopt;
    }
  co_return app::tr(QStringLiteral("promo_pending_gone"));
}

// Sends one order and gives back its answer, good or bad. Situations that end the attempt in
// another way come back as nothing: a stale check, another location taken instead, or an outcome
// still unknown, which puts the page on hold.
async::Task<std::optional<OrderResult>> SubscriptionPageState::createOrderOnce(OrderCall call,
                                                                               Check test) {
  const std::shared_ptr<bool> life = life_;
  std::function<async::Task<OrderResult>(bool)> guarded =
      [this, life, call, test](bool acceptClosed) -> async::Task<OrderResult> {
    // The question about a closed location can stay open for long, so the context is tested again
    // right before the order is sent. The refusal has the shape of an ordinary failed answer.
    if (!*life || !consumerCurrent() || checkoutHeld_ || !test())
      co_return OrderResult::expected(app::tr(QStringLiteral("promo_account_changed")),
                                      QStringLiteral("account_superseded"));
    auto ordering = call(acceptClosed);
    co_return co_await std::move(ordering);
  };
  auto asking = requestAskingRuClosed<models::OrderResponse>(
      host_, std::move(guarded), static_cast<bool>(in_.onRuClosedAlternative), ports_.askRuClosed);
  auto outcome = co_await std::move(asking);
  if (!*life || !test()) co_return std::nullopt;
  if (outcome.alternative) {
    // The opener orders the other location; this page steps back to it.
    if (in_.onRuClosedAlternative && mounted_) {
      in_.onRuClosedAlternative(*outcome.alternative);
      Q_EMIT closeRequested(false);
    }
    co_return std::nullopt;
  }
  if (!outcome.result) co_return std::nullopt;
  // Here the server does not yet know how the order ended. The page is held instead of offering to
  // pay again, since a second order could pay for the same thing twice. Cause and method are taken
  // from the details when they are present.
  if (outcome.result->code == QLatin1String("checkout_processing") && consumerCurrent()) {
    std::optional<QString> cause, method;
    if (outcome.result->details)
      if (const auto unknown = models::checkout_details::outcome(*outcome.result->details)) {
        cause = qsOf(unknown->reason);
        if (unknown->paymentMethod) method = qsOf(*unknown->paymentMethod);
      }
    auto holding = holdCheckoutForReconciliation(cause, method);
    co_await std::move(holding);
    co_return std::nullopt;
  }
  co_return std::move(outcome.result);
}

async::Task<SharedCapacityResult> SubscriptionPageState::askCapacity(
    models::SharedCapacityAnswer answer, bool canTakeFewer) {
  // A port given by the caller replaces the sheet; otherwise it opens over the host item.
  if (ports_.showCapacitySheet) {
    auto asking = ports_.showCapacitySheet(std::move(answer), canTakeFewer);
    co_return co_await std::move(asking);
  }
  auto showing = showSharedCapacitySheet(host_, std::move(answer), canTakeFewer);
  co_return co_await std::move(showing);
}

async::Task<std::optional<OrderResult>> SubscriptionPageState::createOrderAskingRuClosed(
    OrderCall call, Check test, bool canTakeFewer) {
  const std::shared_ptr<bool> life = life_;
  // Every way out leaves no accepted quantity behind, an exception included.
  struct Clear {
    SubscriptionPageState* page;
    std::shared_ptr<bool> life;
    ~Clear() {
      // The frame may be torn down after the page is gone, so the flag is asked before the page is
      // touched.
      if (*life) page->capacityQuantity_.reset();
    }
  } clear{this, life};
  // Repeats the order while the server answers that capacity is short. With a limit of 3 the sheet
  // is shown at most three times, and a fourth such answer goes back to the caller as it is.
  for (int asked = 0;; ++asked) {
    auto ordering = createOrderOnce(call, test);
    std::optional<OrderResult> result = co_await std::move(ordering);
    if (!*life) co_return std::nullopt;
    const auto answer = result && result->details
                            ? models::checkout_details::capacity(*result->details)
                            : std::nullopt;
    if (!answer || asked >= kCapacityAsks || !mounted_) co_return result;
    auto asking = askCapacity(*answer, canTakeFewer);
    const SharedCapacityResult choice = co_await std::move(asking);
    if (!*life || !mounted_ || !test()) co_return std::nullopt;
    switch (choice.choice) {
      // Both of these give the caller a failed result, so it frees the form and shows a text: one
      // saying that the user cancelled, the other the server's own message.
      case SharedCapacityChoice::canceled:
        co_return OrderResult::expected(app::tr(QStringLiteral("shared_capacity_canceled")),
                                        qsOf(answer->code));
      case SharedCapacityChoice::close:
        co_return OrderResult::expected(result->message.value_or(QString()), qsOf(answer->code));
      case SharedCapacityChoice::anotherCity:
        Q_EMIT closeRequested(false);
        co_return std::nullopt;
      case SharedCapacityChoice::retry:
        // capacityQuantity_ feeds the repeated order, while webQuantity_ makes the form show the
        // same number. Without a count the order is sent again unchanged.
        if (choice.count && canTakeFewer) {
          capacityQuantity_ = *choice.count;
          webQuantity_ = *choice.count;
          Q_EMIT changed();
        }
        break;
    }
  }
}

async::Task<> SubscriptionPageState::holdCheckoutForReconciliation(std::optional<QString> cause,
                                                                   std::optional<QString> method) {
  if (!consumerCurrent() || checkoutHeld_) co_return;
  heldMethod_ = method;
  holdCause_ = cause;
  // From here view() gives "recovery" and startWebCheckout refuses to run, although webBusy_ is
  // cleared. releaseCheckoutHold or continueHeld lifts the hold.
  checkoutHeld_ = true;
  webBusy_ = false;
  setWebMessage(std::nullopt);
  refreshPromoField();
  Q_EMIT changed();
  Json fields{{"reason", "checkout_processing"}, {"outcome", "unknown"}};
  if (cause) fields["kind"] = stdOf(*cause);
  if (method) fields["method"] = stdOf(*method);
  auto recording = services::ClientDiagnostics::recordTask("checkout_attempt_pending", fields);
  co_await std::move(recording);
}

void SubscriptionPageState::releaseCheckoutHold() {
  if (!consumerCurrent() || !checkoutHeld_) return;
  services::AppActionEvents::send(
      "ui_action", {{"action", "checkout_recovery_back"},
                    {"method", heldMethod_ ? Json(stdOf(*heldMethod_)) : Json(nullptr)}});
  // Lifting the hold lets the user start a new checkout from the form; the message set below
  // explains the return.
  checkoutHeld_ = false;
  heldMethod_.reset();
  setWebMessage(app::tr(QStringLiteral("checkout_recovery_retry_note")), true);
  Q_EMIT changed();
}

void SubscriptionPageState::continueHeldOrder(const QString& invoiceId) {
  if (!heldMethod_ || !recoveryContinues()) return;
  const QString method = *heldMethod_;
  const std::shared_ptr<bool> life = life_;
  auto find = [](SubscriptionPageState* self, std::shared_ptr<bool> life, QString invoiceId,
                 QString method) -> async::Task<> {
    // The id comes from QML and is looked up in a fresh list, because the order may have been
    // settled while the page was held. If it is no longer there, nothing happens.
    auto reading = MyAPI::getPendingOrders(self->pageRevision_, self->languageCode());
    const auto orders = co_await std::move(reading);
    if (!*life || !orders.data) co_return;
    for (const auto& o : *orders.data)
      if (qsOf(o.invoiceId) == invoiceId) {
        auto going = self->continueHeld(o, method);
        co_await std::move(going);
        co_return;
      }
  };
  async::detach(find(this, life, invoiceId, method));
}

async::Task<> SubscriptionPageState::continueHeld(models::PendingOrder order, QString method) {
  if (!consumerCurrent() || webBusy_) co_return;
  services::AppActionEvents::send("ui_action", {{"action", "checkout_recovery_continue"},
                                                {"method", stdOf(method)},
                                                {"invoice_id", order.invoiceId}});
  // A held subscription is ordered anew through startWebCheckout, while a one-time invoice is paid
  // through a new link. The hold has to be lifted before that call, since startWebCheckout returns
  // at once while it is set.
  if (order.subscription) {
    checkoutHeld_ = false;
    heldMethod_.reset();
    webAutoRenew_ = true;
    webMethod_ = method;
    Q_EMIT changed();
    auto again = startWebCheckout();
    co_await std::move(again);
    co_return;
  }
  const int r = pageRevision_;
  checkoutHeld_ = false;
  heldMethod_.reset();
  webBusy_ = true;
  setWebMessage(std::nullopt);
  Q_EMIT changed();
  const std::shared_ptr<bool> life = life_;
  // Compares the account revision itself and no checkout token, because this way of paying does
  // not go through startWebCheckout and has no attempt of its own.
  const Check current = [this, life, r] {
    return *life && consumerCurrent() && MyAPI::accountRevision().value() == r;
  };
  auto paying = MyAPI::payPendingOrder(qsOf(order.invoiceId), method, consumer_, r, current);
  const auto link = co_await std::move(paying);
  if (!*life) co_return;
  if (!guardWebCheckout(current)) co_return;
  if (link.isSuccess() && link.data && !link.data->isEmpty()) {
    MyAPI::setReplacingInvoiceId(qsOf(order.invoiceId));
    auto opening = openWebPayment(*link.data, InviteTrigger::gateway, current,
                                  PaidOrder{qsOf(order.invoiceId), qsOf(order.serviceId)});
    co_await std::move(opening);
    co_return;
  }
  webBusy_ = false;
  setWebMessage(link.message.value_or(app::tr(QStringLiteral("unexpected_error"))));
  Q_EMIT changed();
}

async::Task<> SubscriptionPageState::openWebPayment(QString url,
                                                    std::optional<InviteTrigger> invite, Check test,
                                                    std::optional<PaidOrder> order) {
  const std::shared_ptr<bool> life = life_;
  if (!guardWebCheckout(test)) co_return;
  auto& cache = services::ActiveServicesCacheService::instance();
  // Notes which services are held before the payment. watchBrowserPayment gets this list as its
  // starting point, and without a saved cache it begins empty.
  services::ExternalCheckoutReturn::Fingerprint before =
      services::ExternalCheckoutReturn::fingerprint(
          cache.hasSaved() ? cache.saved() : std::vector<models::ActiveService>{});
  // The cache may lag behind the account, and what the account holds now is
  // no payment either. Read before the payment page opens: a payment made at
  // once must not count as already held.
  {
    auto reading = services::BindingRescue::services(test);
    const auto held = co_await std::move(reading);
    if (!*life) co_return;
    if (!guardWebCheckout(test)) co_return;
    // The fresh list is added to the cached one. If the read fails, the cached one stands alone.
    if (held) before.merge(services::ExternalCheckoutReturn::fingerprint(*held));
  }
  auto opening = ports_.openPayment(url);
  const CheckoutOutcome outcome = co_await std::move(opening);
  if (!*life) co_return;
  if (!guardWebCheckout(test)) co_return;
  // The array is indexed by the enum's value, so its order has to follow that of CheckoutOutcome.
  static const char* names[] = {"success", "cancel", "closed", "external", "failed"};
  recordAttempt("checkout_attempt_result", {{"kind", names[static_cast<int>(outcome)]},
                                            {"ok", outcome != CheckoutOutcome::failed}});
  switch (outcome) {
    case CheckoutOutcome::success: {
      auto refreshing =
          services::ActiveServicesCacheService::instance().requestRefresh(consumer_, test);
      co_await std::move(refreshing);
      if (!*life) co_return;
      if (!guardWebCheckout(test)) co_return;
      webBusy_ = false;
      Q_EMIT changed();
      auto success = showPurchaseSuccess(test, invite);
      co_await std::move(success);
      co_return;
    }
    case CheckoutOutcome::cancel:
      webBusy_ = false;
      setWebMessage(app::tr(QStringLiteral("checkout_cancelled")));
      gateway_->offerBindingRescue("cancel");
      break;
    case CheckoutOutcome::closed:
    case CheckoutOutcome::external: {
      auto refreshing =
          services::ActiveServicesCacheService::instance().requestRefresh(consumer_, test);
      co_await std::move(refreshing);
      if (!*life) co_return;
      if (!guardWebCheckout(test)) co_return;
      // The outcome is not known at this point, so the form is freed and the payment is watched by
      // a detached coroutine. Success would otherwise have to be awaited with the page locked.
      webBusy_ = false;
      // The open payment page is news, not a failure: drawn as information.
      setWebMessage(app::tr(QStringLiteral("checkout_pending")), true, false);
      // before and order are moved into the watcher and must not be used after this. The rescue
      // offer is passed on just for a closed window, not for a payment that went to the external
      // browser.
      async::detach(gateway_->watchBrowserPayment(
          std::move(before), std::move(order), invite, test,
          outcome == CheckoutOutcome::closed && gateway_->bindingRescueOffered()));
      break;
    }
    case CheckoutOutcome::failed:
      webBusy_ = false;
      if (CheckoutWindow::browserRefused(url)) {
        // The order exists and its page is fine: only the browser did not
        // take it, so the address is given to open by hand, and the payment
        // is watched as if the browser had opened it.
        setWebMessage(app::tr(QStringLiteral("checkout_browser_not_opened")), true, false);
        // Has to follow setWebMessage, which clears the address along with the other extras.
        paymentAddress_ = url;
        async::detach(gateway_->watchBrowserPayment(std::move(before), std::move(order), invite,
                                                    test, false));
        break;
      }
      setWebMessage(app::tr(QStringLiteral("unexpected_error")));
      gateway_->offerBindingRescue("failed");
      break;
  }
  // Reached by the outcomes other than success, which has returned above.
  refreshPromoField();
  Q_EMIT changed();
}

async::Task<> SubscriptionPageState::showPurchaseSuccess(Check test,
                                                         std::optional<InviteTrigger> invite) {
  if (!guardWebCheckout(test)) co_return;
  // The invoice is settled, so it must not be replaced by the next order. If the id stayed, a
  // later purchase would still name the paid invoice as its predecessor.
  MyAPI::setReplacingInvoiceId(std::nullopt);
  // The stored promo link is cleared just when a code was in force for this purchase; otherwise it
  // stays for later.
  if (validPromo()) async::detach(PromoLinks::clear());
  async::detach(ReferralLinks::clearPendingPlan());
  async::detach(ReminderScheduler::onCheckoutFinished());
  if (!guardWebCheckout(test)) co_return;
  inviteOffer_.reset();
  inviteTrigger_ = invite;
  // The invitation is prepared now but shown by successClosed, once the success view has been
  // closed. Without a trigger there is none.
  if (invite) inviteOffer_.emplace(InviteAfterPayment::instance().prepare(*invite, "personal"));
  Q_EMIT purchased();
}

void SubscriptionPageState::successClosed() {
  if (!inviteOffer_) return;
  // The offer is moved out and the member is emptied before anything else, so a second close does
  // not present it again. A page that no longer counts drops it.
  auto offer = std::move(*inviteOffer_);
  inviteOffer_.reset();
  if (!mounted_ || !consumerCurrent()) return;
  // The invitation opens over the root navigator, once this page has left it.
  async::detach(InviteAfterPayment::instance().present(rootNavigatorOr(nullptr), std::move(offer)));
}

void SubscriptionPageState::recordCheckoutOpened(const char* method, const models::Pricing& plan,
                                                 bool subscribe, std::optional<QString> provider,
                                                 bool trial) {
  const int months = pricingMonths(plan);
  Json props{{"placement", "checkout"},
             {"method", method},
             {"provider", provider ? Json(stdOf(*provider)) : Json(nullptr)},
             {"product_id", stdOf(storeProductId(months, subscribe))},
             {"pricing_id", plan.pricingId},
             {"vpn_tier", "personal"},
             {"term_months", months},
             {"subscribe", subscribe}};
  // The key is added for a trial alone, so its absence means an ordinary checkout.
  if (trial) props["trial"] = true;
  CheckoutOpenPolicy::abProps(props);
  async::detach(services::TrialOfferAnalytics::recordEvent("checkout_opened", std::move(props)));
}

async::Task<> SubscriptionPageState::bundleOrdered(const OrderResult& result, Check test) {
  // Saving an empty plan clears the stored set of locations once they have been ordered. An answer
  // that carries a message, or an order with fewer than two locations, leaves the plan as it is.
  if (!test() || result.message || in_.locations.size() < 2) co_return;
  const std::vector<best_location::PlannedLocation> none;
  auto clearing = best_location::BestLocationPlan::save(none, test);
  co_await std::move(clearing);
}

void SubscriptionPageState::pay() {
  // The three ways are tested in this order: signing in where the context asks for it, an accepted
  // trial, then the ordinary checkout. After a sign-in this method is called again, and
  // MyAPI::auth() then lets it pass the first test.
  if (in_.nopayCheckout && in_.nopayCheckout->signIn && !MyAPI::auth()) {
    async::detach(signInThenPay());
    return;
  }
  if (trial_->acceptedTrialOffer_ && trial_->trialOn_ && webAutoRenew_) {
    async::detach(trial_->startGatewayTrial(selectedWebPlan()));
    return;
  }
  async::detach(startWebCheckout());
}

async::Task<> SubscriptionPageState::signInThenPay() {
  if (nopaySigningIn_ || webBusy_) co_return;
  nopaySigningIn_ = true;
  const std::shared_ptr<bool> life = life_;
  const NopayCheckoutContextPtr context = in_.nopayCheckout;
  services::ScopePtr fresh;
  // A sign-in that throws is treated like one that was called off: no scope comes back, and the
  // form can be used again.
  try {
    auto signing = context->signIn(host_);
    fresh = co_await std::move(signing);
  } catch (...) {
    fresh = nullptr;
  }
  if (!*life) co_return;
  nopaySigningIn_ = false;
  if (!fresh || !mounted_ || !MyAPI::auth()) co_return;
  // The order goes on under the account just signed in: its checkout
  // account, checkout country and referral balance are loaded again first,
  // waiting at most the country's limit for them.
  consumer_ = fresh;
  pageRevision_ = MyAPI::accountRevision().value();
  // Raising the generation makes the answers still on their way for the former context fail their
  // checks when they land.
  ++checkoutGeneration_;
  countryLoad_.reset();
  checkoutAccount_.reset();
  const int generation = checkoutGeneration_;
  async::detach(loadReferralBonus());
  Q_EMIT changed();
  auto loading = withinLimit(checkoutCountryFor(generation),
                             std::chrono::duration_cast<CheckoutClock::Ms>(kCountryLimit));
  co_await std::move(loading);
  // Just the context is tested, not the country's result: if the limit runs out first, pay still
  // goes ahead, and performWebCheckout asks for the country itself.
  if (!*life || !mounted_ || !contextCurrent(generation)) co_return;
  Q_EMIT changed();
  pay();
}

async::Task<> SubscriptionPageState::launch(QString url) {
  const QString failed = QStringLiteral("Failed to launch URL:\n") + url;
  // Names, never temporaries, in a co_await operand: g++ 12 destroys those twice.
  const auto alert = [this](QString message) -> async::Task<> {
    const QString title = QStringLiteral("Error");
    if (ports_.alert) {
      auto alerting = ports_.alert(title, message);
      co_await std::move(alerting);
      co_return;
    }
    ConfirmDialogOptions options;
    options.showCancel = false;
    auto asking = showAppConfirmDialog(host_.data(), message, QStringLiteral("url-launch-alert"),
                                       QStringLiteral("OK"), title, options);
    co_await std::move(asking);
  };
  // The ways to open the address are tried in turn, and the first that works ends the method. An
  // alert appears when the device cannot handle the address, when the ways have been used up, or
  // when something else throws.
  std::optional<QString> reason;
  try {
    qDebug().noquote() << QStringLiteral("🌐 [URL LAUNCH] Attempting to launch: ") + url;
    if (!canLaunchUrl(url)) {
      const QString text =
          failed + QStringLiteral(
                       "\n\nReason: cannot handle this URL on the device.\n\nThis may be "
                       "due to:\n• Missing browser app\n• Android security "
                       "restrictions\n• URL format issue");
      auto alerting = alert(text);
      co_await std::move(alerting);
      co_return;
    }
    for (const LaunchMode mode :
         {LaunchMode::externalApplication, LaunchMode::platformDefault, LaunchMode::inAppWebView}) {
      bool opened = false;
      std::optional<QString> error;
      // An exception from one mode is kept and logged, and the loop goes on with the next mode.
      // The outer handler is for errors outside these attempts.
      try {
        auto opening = launchUrl(url, mode);
        opened = co_await std::move(opening);
      } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
      }
      if (error)
        qDebug().noquote() << QStringLiteral("[URL LAUNCH] mode %1 failed: ").arg(int(mode)) +
                                  *error;
      qDebug().noquote() << QStringLiteral("[URL LAUNCH] mode %1 opened=%2")
                                .arg(int(mode))
                                .arg(opened ? "true" : "false");
      if (opened) {
        qDebug().noquote() << QStringLiteral("✅ [URL LAUNCH] Successfully launched: ") + url;
        co_return;
      }
    }
    const QString text =
        failed + QStringLiteral(
                     "\n\nReason: All launch modes failed.\n\nPlease check:\n• Internet "
                     "connection\n• Browser app installed\n• AndroidManifest.xml "
                     "queries configuration");
    auto alerting = alert(text);
    co_await std::move(alerting);
  } catch (const std::exception& e) {
    reason = QString::fromUtf8(e.what());
  }
  // Awaited outside the handler: a coroutine cannot wait inside one.
  if (reason) {
    const QString text = failed + QStringLiteral("\n\nReason: ") + *reason;
    auto alerting = alert(text);
    co_await std::move(alerting);
  }
}

async::Task<> SubscriptionPageState::openWebsiteOrder() {
  // The language is read before the wait and the life flag is copied, so afterwards the page is
  // touched only if it still exists. Waiting for the site's address comes before the URL is built.
  const QString lang = languageCode();
  const std::shared_ptr<bool> life = life_;
  co_await services::SiteEndpoint::ready();
  if (!*life || !mounted_) co_return;
  const QString url =
      buildOrderHandoffUrl(in_.cityId, in_.groupId, lang, promoCode_, in_.initialTermMonths);
  auto launching = launch(url);
  co_await std::move(launching);
}

async::Task<> SubscriptionPageState::openLegalPage(QString page) {
  // A name other than "terms" leads to the privacy policy.
  const QString path = page == QLatin1String("terms") ? QStringLiteral("/terms-of-use")
                                                      : QStringLiteral("/privacy-policy");
  const QString prefix = websiteLocalePrefix(languageCode());
  const std::shared_ptr<bool> life = life_;
  co_await services::SiteEndpoint::ready();
  if (!*life || !mounted_) co_return;
  const QString url = services::SiteEndpoint::url(prefix + path);
  auto launching = launch(url);
  co_await std::move(launching);
}

}  // namespace tolvan::app
