/*
 * Choosing the free tier sets the page's free flag, then fetches capabilities, locations and the
 * saved configuration in turn. The results land in shared members that the tab, the setters and
 * the order all read. applyFreeOrderDefaults fills in only what is still unset, so it runs after a
 * load, after a change of home and again before ordering. The order checks its preconditions, may
 * put an offer in front, then connects and either asks the page to close or stores a problem.
 * Coroutines copy the page's life flag and test it after a wait before touching members.
 */
#include "app/pages/subscription/subscription_page_free.h"

// The subscription page's free tariff: the free tier's catalogue for the
// account, the defaults of its route (home country kept direct, an entry at
// home, an exit abroad), and the free order, which buys nothing: it saves the
// free configuration and connects it.

#include <QJsonDocument>
#include <algorithm>

#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/pages/subscription/subscription_page_slots.h"
#include "app/pages/subscription/subscription_page_store.h"
#include "app/pages/subscription/subscription_page_tariff.h"
#include "app/pages/subscription/subscription_page_trial.h"
#include "app/pages/subscription/subscription_prices.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/free_analytics.h"
#include "app/services/my_api.h"
#include "app/services/trial_offer_analytics.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

using services::FreeAnalytics;
using services::MyAPI;

namespace {

QString freeQs(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

// --- the catalogue and its defaults

std::optional<models::FreeDomesticPolicy> SubscriptionFreeRoad::freePolicyForCode(
    const std::optional<std::string>& code) const {
  // Until capabilities arrive no country has a policy, so a known code also yields nullopt.
  if (!freeCapabilities_) return std::nullopt;
  return freeCapabilities_->policyFor(code);
}

// Keeps the order of directCountryCodes and puts the chosen policy first when that list lacks it,
// so the selected home can still be shown. With codes A and B and a chosen C, the result is C, A,
// B. Without capabilities the list is empty, even if a policy is chosen.
std::vector<models::FreeDomesticPolicy> SubscriptionFreeRoad::allFreeDomesticPolicies() const {
  std::vector<models::FreeDomesticPolicy> out;
  if (!freeCapabilities_) return out;
  for (const auto& code : freeCapabilities_->directCountryCodes())
    if (auto p = freeCapabilities_->policyFor(code)) out.push_back(std::move(*p));
  if (freePolicy_ && std::none_of(out.begin(), out.end(), [this](const auto& p) {
        return p.countryCode == freePolicy_->countryCode;
      }))
    out.insert(out.begin(), *freePolicy_);
  return out;
}

// An exit must be available, carry a country code and lie outside the home country. Without a home
// code the country test is dropped.
std::vector<models::FreeVpnLocation> SubscriptionFreeRoad::freeExits(
    const std::optional<std::string>& homeCode) const {
  std::vector<models::FreeVpnLocation> out;
  for (const auto& l : freeLocations_)
    if (l.available && !l.countryCode.empty() && (!homeCode || l.countryCode != *homeCode))
      out.push_back(l);
  return out;
}

std::vector<models::FreeVpnLocation> SubscriptionFreeRoad::freeExits() const {
  return freeExits(freePolicy_ ? std::optional(freePolicy_->countryCode) : std::nullopt);
}

// Fills the gaps and overwrites nothing, so repeated calls are harmless to a choice already made.
// The home is the recommended country, else a two-letter checkout country; if that has no policy,
// the first listed policy is taken.
void SubscriptionFreeRoad::applyFreeOrderDefaults() {
  std::optional<std::string> home;
  if (freeCapabilities_ && freeCapabilities_->recommendedCountryCode)
    home = freeCapabilities_->recommendedCountryCode;
  else if (page_.checkoutCountry_.size() == 2)
    home = page_.checkoutCountry_.toStdString();
  if (!freePolicy_) {
    if (auto p = home ? freePolicyForCode(home) : std::nullopt) {
      freePolicy_ = std::move(p);
    } else {
      const auto all = allFreeDomesticPolicies();
      if (!all.empty()) freePolicy_ = all.front();
    }
  }
  // A route already set is kept. Without locations there is nothing to pick from, and the call
  // after the next load tries again.
  if (!freeSelection_.empty() || freeLocations_.empty()) return;
  const std::string domestic = freePolicy_ ? freePolicy_->countryCode : std::string();
  // Zero means that no entry was found.
  long long entry = 0;
  const auto recommendedEntry =
      freeCapabilities_ ? freeCapabilities_->recommendedEntryCityId : std::nullopt;
  // The first available home city is the fallback, and the recommended one wins wherever it
  // stands. With home cities 5 and 7 and 7 recommended, entry becomes 5, then 7, and the loop
  // stops.
  for (const auto& l : freeLocations_) {
    if (!l.available || l.countryCode != domestic) continue;
    if (recommendedEntry && l.cityId == *recommendedEntry) {
      entry = l.cityId;
      break;
    }
    if (!entry) entry = l.cityId;
  }
  const auto exits = freeExits(domestic.empty() ? std::nullopt : std::optional(domestic));
  // The route stays empty here, which submitFreeOrderTask later reports as free_no_seats.
  if (exits.empty()) return;
  const auto exit =
      models::pickDefaultFreeExit(freeCapabilities_ ? &*freeCapabilities_ : nullptr, entry, exits);
  // The exit is last in the route and an entry exists only when there are two ids; readers rely on
  // back() and size() == 2 for this. Entry 7 and exit 12 give {7, 12}; no entry, or an entry equal
  // to the exit, gives {12}.
  if (entry != 0 && entry != exit.cityId)
    freeSelection_ = {entry, exit.cityId};
  else
    freeSelection_ = {exit.cityId};
}

async::Task<> SubscriptionFreeRoad::loadFreeCapabilities() {
  if (!MyAPI::auth() || !page_.consumerCurrent()) co_return;
  // The copied pointer keeps the flag readable after the page is gone. In the check below, life is
  // tested before page_ for the same reason.
  const std::shared_ptr<bool> life = page_.life_;
  const Check current = [this, life] { return *life && page_.consumerCurrent(); };
  auto asking = MyAPI::freeVpnRequest(QStringLiteral("capabilities"), page_.consumer_, current);
  const auto answer = co_await std::move(asking);
  if (!current() || !answer.isSuccess() || !answer.data) co_return;
  auto capabilities = models::FreeVpnCapabilities::fromJson(*answer.data);
  if (!capabilities) co_return;
  // Capabilities already held stay in place; readiness is still taken from the new answer.
  if (!freeCapabilities_) freeCapabilities_ = capabilities;
  freeReady_ = capabilities->ready();
  // A tier chosen earlier is dropped once the answer says it is not ready.
  if (page_.freeTariff_ && !freeReady_) page_.freeTariff_ = false;
  Q_EMIT page_.changed();
  // The invite's preselection depends on freeReady_, so it is tried only after that flag has been
  // updated.
  maybeApplyInviteFree();
}

// Selects the tier for an invite that names the free plan, once the tier is both eligible and
// ready. The freeTariff_ test keeps later calls from repeating this while the tier is on.
void SubscriptionFreeRoad::maybeApplyInviteFree() {
  if (page_.freeSlots_->invitePlan_ != QLatin1String("free") || page_.freeTariff_ ||
      !page_.freeSlots_->invitePlanContextFree() || !freeChoiceEligible() || !freeReady_)
    return;
  services::AppActionEvents::send(
      "ui_action", {{"action", "invite_plan_preselected"}, {"plan", "free"}, {"store", false}});
  selectFreeTariff();
}

// Each test can hide the choice by itself. An account that already has a free configuration is not
// offered it again, and either the page's input flag or a ready answer is enough to pass the
// second test.
bool SubscriptionFreeRoad::freeChoiceEligible() const {
  if (freeCapabilities_ && freeCapabilities_->hasFreeConfig) return false;
  if (!page_.in_.freeChoiceAvailable && !freeReady_) return false;
  if (page_.in_.trialOffer) return false;
  // A trial in play hides the free choice unless the capabilities' policy allows both side by
  // side. The inline trial card does not count while the welcome is deferred.
  const bool showWithTrial = freeCapabilities_ && freeCapabilities_->uiPolicy.showWithTrial;
  const bool trialInPlay = page_.trial_->trialOffer() || page_.trial_->formTrialOn() ||
                           page_.trial_->promoTrialChoiceVisible() ||
                           (page_.trial_->inlineTrialCardVisible() && !TrialWelcome::deferred());
  if (!showWithTrial && trialInPlay) return false;
  if (page_.in_.nopayCheckout && !MyAPI::auth()) return false;
  if (page_.in_.pendingInvoiceId) return false;
  return true;
}

void SubscriptionFreeRoad::selectFreeTariff() {
  if (!page_.consumerCurrent() || page_.webBusy_ || page_.store_->purchasing_ || freeSubmitting_)
    return;
  // The event is recorded only on the switch to the free tier, not when it is selected again.
  if (!page_.freeTariff_)
    async::detach(services::TrialOfferAnalytics::recordEvent(
        "tariff_selected", {{"placement", "checkout"}, {"vpn_tier", "free"}, {"store", false}}));
  page_.freeTariff_ = true;
  setFreeProblem(std::nullopt);
  Q_EMIT page_.changed();
  // Detached, so the selection shows at once and the catalogue follows through further changed()
  // signals.
  async::detach(ensureFreeOrderCatalogLoaded());
}

async::Task<> SubscriptionFreeRoad::ensureFreeOrderCatalogLoaded() {
  if (!page_.consumerCurrent()) co_return;
  // A complete catalogue is not fetched twice, and a second call does not start a parallel load.
  // If capabilities or locations are still missing after an earlier load, the next call fetches
  // again.
  if ((freeCapabilities_ && !freeLocations_.empty()) || !MyAPI::auth() || freeCatalogLoading_) {
    applyFreeOrderDefaults();
    Q_EMIT page_.changed();
    co_return;
  }
  freeCatalogLoading_ = true;
  Q_EMIT page_.changed();
  const std::shared_ptr<bool> life = page_.life_;
  const Check current = [this, life] { return *life && page_.consumerCurrent(); };
  // Tests mounted_ instead of the consumer, so the loading flag is also cleared when the consumer
  // changed during a request.
  const auto finish = [this, life] {
    if (!*life || !page_.mounted_) return;
    freeCatalogLoading_ = false;
    Q_EMIT page_.changed();
  };
  try {
    auto capabilitiesCall =
        MyAPI::freeVpnRequest(QStringLiteral("capabilities"), page_.consumer_, current);
    const auto capabilities = co_await std::move(capabilitiesCall);
    if (!current()) {
      finish();
      co_return;
    }
    auto locationsCall =
        MyAPI::freeVpnRequest(QStringLiteral("locations"), page_.consumer_, current);
    const auto locations = co_await std::move(locationsCall);
    if (!current()) {
      finish();
      co_return;
    }
    auto configCall = MyAPI::freeVpnRequest(QStringLiteral("config"), page_.consumer_, current);
    const auto config = co_await std::move(configCall);
    if (!current()) {
      finish();
      co_return;
    }
    // Capabilities are stored first because freePolicyForCode needs them for the saved country
    // below. A failed answer leaves the previous ones in place.
    if (capabilities.isSuccess() && capabilities.data) {
      if (auto c = models::FreeVpnCapabilities::fromJson(*capabilities.data)) {
        freeCapabilities_ = std::move(c);
        freeReady_ = freeCapabilities_->ready();
      }
    }
    // After a failed answer the list stays empty, which lets a later call load it again. It must
    // be filled before the saved ids are checked against it.
    freeLocations_.clear();
    if (locations.isSuccess() && locations.data && locations.data->is_object() &&
        locations.data->contains("locations"))
      freeLocations_ = models::FreeVpnLocation::listFromJson((*locations.data)["locations"],
                                                             page_.languageCode().toStdString());
    if (config.isSuccess() && config.data && config.data->is_object() && !config.data->empty()) {
      const auto& c = *config.data;
      // A saved country without a policy resets freePolicy_ to nullopt, and the defaults below
      // then choose one.
      if (c.contains("domestic_country_code") && c["domestic_country_code"].is_string())
        freePolicy_ = freePolicyForCode(c["domestic_country_code"].get<std::string>());
      // Only one or two ids fit the route's form of an exit with an optional entry.
      if (c.contains("city_ids") && c["city_ids"].is_array() && !c["city_ids"].empty() &&
          c["city_ids"].size() <= 2) {
        std::vector<long long> ids;
        for (const auto& v : c["city_ids"]) {
          if (!v.is_number_integer()) break;
          const long long id = v.get<long long>();
          if (std::none_of(freeLocations_.begin(), freeLocations_.end(),
                           [id](const auto& l) { return l.cityId == id; }))
            break;
          ids.push_back(id);
        }
        // One unknown or malformed id voids the saved route as a whole.
        if (ids.size() == c["city_ids"].size()) freeSelection_ = std::move(ids);
      }
    }
    // A restored route is not empty and so survives this call; only missing parts are filled.
    applyFreeOrderDefaults();
  } catch (...) {
    // The flag has to be cleared before rethrowing, or every later call would take the early
    // return above and never load.
    finish();
    throw;
  }
  finish();
}

// --- what the tab shows

QString SubscriptionFreeRoad::freeCountryName(const std::string& code) const {
  const QString key = QStringLiteral("free_country_") + freeQs(code);
  const QString text = app::tr(key);
  // A text equal to its key is taken as a missing translation, and the bare code is shown instead.
  return text == key ? freeQs(code) : text;
}

// Joins entry and exit labels with an arrow, or gives the exit alone. Without a selection it
// previews the first possible exit; ids not found among the locations are left out, so the text
// can be empty.
QString SubscriptionFreeRoad::freeRouteText() const {
  const auto find = [this](long long id) -> const models::FreeVpnLocation* {
    for (const auto& l : freeLocations_)
      if (l.cityId == id) return &l;
    return nullptr;
  };
  const models::FreeVpnLocation* exit = nullptr;
  // Declared outside the branch because exit may point into it until the labels are read.
  std::vector<models::FreeVpnLocation> exits;
  if (!freeSelection_.empty()) {
    exit = find(freeSelection_.back());
  } else {
    exits = freeExits();
    if (!exits.empty()) exit = &exits.front();
  }
  const models::FreeVpnLocation* entry =
      freeSelection_.size() == 2 ? find(freeSelection_.front()) : nullptr;
  QStringList parts;
  if (entry) parts << freeQs(entry->label);
  if (exit) parts << freeQs(exit->label);
  return parts.join(QStringLiteral(" → "));
}

// Reported only when loading is over and locations exist, so a list that has not arrived yet is
// not shown as full.
bool SubscriptionFreeRoad::freeNoSeats() const {
  return !freeCatalogLoading_ && !freeLocations_.empty() && freeExits().empty();
}

// Builds the whole state of the tab afresh on each call, and an empty map while another tariff is
// chosen.
QVariantMap SubscriptionFreeRoad::freeTab() const {
  if (!page_.freeTariff_) return {};
  // Until a policy is chosen, the recommended country is displayed without being stored as the
  // choice.
  const std::optional<models::FreeDomesticPolicy> shown =
      freePolicy_ ? freePolicy_
                  : freePolicyForCode(freeCapabilities_ ? freeCapabilities_->recommendedCountryCode
                                                        : std::nullopt);
  QVariantList homes;
  for (const auto& p : allFreeDomesticPolicies())
    homes.append(QVariantMap{{"code", freeQs(p.countryCode)},
                             {"name", freeCountryName(p.countryCode)},
                             {"selected", shown && shown->countryCode == p.countryCode}});
  QVariantList exits;
  // Zero marks no selected exit; setFreeExit refuses it as a city id.
  const long long exitId = !freeSelection_.empty() ? freeSelection_.back() : 0;
  for (const auto& l : freeExits())
    exits.append(QVariantMap{{"cityId", l.cityId},
                             {"label", freeQs(l.label)},
                             {"country", freeQs(l.countryCode)},
                             {"selected", l.cityId == exitId}});
  const QString route = freeRouteText();
  // The detected hint is filled only while the home shown is the recommended one.
  const auto recommended =
      freeCapabilities_ ? freeCapabilities_->recommendedCountryCode : std::nullopt;
  const auto rate =
      freeCapabilities_ && freeCapabilities_->limits ? freeCapabilities_->limits->rateMbps : 0;
  return {
      {"homeName", shown ? freeCountryName(shown->countryCode)
                         : app::tr(QStringLiteral("free_direct_your_country"))},
      {"detected", recommended && shown && *recommended == shown->countryCode
                       ? app::tr(QStringLiteral("free_direct_detected"),
                                 {{"country", freeCountryName(*recommended)}})
                       : QString()},
      {"homes", homes},
      {"exits", exits},
      {"noSeats", freeNoSeats()},
      {"routeText", route.isEmpty()
                        ? app::tr(QStringLiteral("free_route_auto_pending"))
                        : app::tr(QStringLiteral("free_route_auto"), {{"route", route}})},
      {"summary", app::tr(QStringLiteral("free_summary_bar"), {{"rate", QString::number(rate)}})},
      // The wire form the tab's subtitle and fact chips read.
      {"limits", freeCapabilities_ && freeCapabilities_->limits
                     ? QJsonDocument::fromJson(
                           QByteArray::fromStdString(freeCapabilities_->limitsJson().dump()))
                           .toVariant()
                     : QVariant()},
      {"sharedPrice", freeComparePrice(true).value_or(QString())},
      {"personalPrice", freeComparePrice(false).value_or(QString())},
      {"problem", freeProblemText_.value_or(QString())},
      {"problemReason", freeProblem_ ? freeProblem_->reason : QString()},
      {"submitting", freeSubmitting_},
      {"loading", freeCatalogLoading_},
  };
}

// Takes the first price with period month, in any letter case, and term 1. A shared price that is
// absent or not available gives nullopt, which the tab shows as an empty string.
std::optional<QString> SubscriptionFreeRoad::freeComparePrice(bool shared) const {
  if (!page_.package_) return std::nullopt;
  for (const auto& p : page_.package_->pricing) {
    if (QString::fromStdString(p.period).toLower() != QLatin1String("month") || p.term != "1")
      continue;
    if (!shared)
      return comparePriceText(freeQs(p.price)) + QStringLiteral(" ") + freeQs(p.currency);
    if (!p.sharedVpn || !p.sharedVpn->available) return std::nullopt;
    return comparePriceText(freeQs(p.sharedVpn->price)) + QStringLiteral(" ") +
           freeQs(p.sharedVpn->currency);
  }
  return std::nullopt;
}

// Formats a readable number with two decimals, so 4.5 becomes 4.50; anything else is returned as
// it came.
QString SubscriptionFreeRoad::comparePriceText(const QString& price) {
  const auto value = decimalOf(price.trimmed());
  return value ? QString::number(*value, 'f', 2) : price;
}

// --- the user's choices

void SubscriptionFreeRoad::setFreeHome(const QString& code) {
  // Home and exit are locked while an order is connecting.
  if (freeSubmitting_) return;
  for (const auto& p : allFreeDomesticPolicies())
    if (freeQs(p.countryCode) == code) {
      freePolicy_ = p;
      // The old route may exit in the new home country, and the defaults only fill an empty
      // selection, so it has to be cleared first.
      freeSelection_.clear();
      applyFreeOrderDefaults();
      Q_EMIT page_.changed();
      return;
    }
}

// Replaces the exit and keeps the entry unless both would be the same city. From {7, 12}, choosing
// 15 gives {7, 15}, and choosing 7 gives {7}.
void SubscriptionFreeRoad::setFreeExit(long long cityId) {
  if (freeSubmitting_ || cityId == 0) return;
  // Read before the selection is cleared below.
  const std::optional<long long> entry =
      freeSelection_.size() == 2 ? std::optional(freeSelection_.front()) : std::nullopt;
  freeSelection_.clear();
  if (entry && *entry != cityId) freeSelection_.push_back(*entry);
  freeSelection_.push_back(cityId);
  Q_EMIT page_.changed();
}

void SubscriptionFreeRoad::freeUpsell(bool shared, const QString& target) {
  FreeAnalytics::track("free_upsell_click",
                       {{"placement", "checkout"}, {"target", target.toStdString()}});
  // A request for the shared tariff becomes setTariff(false) when shared cannot be selected.
  page_.tariff_->setTariff(shared && page_.tariff_->sharedSelectable());
}

void SubscriptionFreeRoad::setFreeProblem(std::optional<services::FreeVpnError> error,
                                          std::optional<QString> text) {
  // Reason and text change together. A given text takes precedence over the error's own
  // description, and without an error both are cleared.
  freeProblem_ = error;
  if (!error)
    freeProblemText_.reset();
  else
    freeProblemText_ =
        text ? *text : error->describe(freeCapabilities_ ? &*freeCapabilities_ : nullptr);
}

// --- the free order

async::Task<> SubscriptionFreeRoad::submitFreeOrderTask(bool takeover) {
  if (!page_.consumerCurrent() || freeSubmitting_) co_return;
  // The route may still be unset if the catalogue arrived late or the home changed, so gaps are
  // filled before the checks.
  applyFreeOrderDefaults();
  const auto problem = [this](const char* reason, std::optional<QString> text = std::nullopt) {
    setFreeProblem(services::FreeVpnError(QString::fromLatin1(reason), QString()), text);
    Q_EMIT page_.changed();
  };
  if (!MyAPI::auth()) {
    problem("free_sign_in_required");
    co_return;
  }
  if (!freePolicy_) {
    problem("free_validation", app::tr(QStringLiteral("free_direct_required")));
    co_return;
  }
  // A selected route is not enough: with no exit left outside the home country, the order stops
  // here too.
  if (freeSelection_.empty() || freeExits().empty()) {
    problem("free_no_seats");
    co_return;
  }
  const std::shared_ptr<bool> life = page_.life_;
  // The offer comes before a first free configuration only, when the capabilities' policy enables
  // it. A takeover skips it, and so does a retry after the user has chosen to continue.
  if (!takeover && freeCapabilities_ && !freeCapabilities_->hasFreeConfig && !freePreOfferPassed_ &&
      freeCapabilities_->uiPolicy.preConnectOfferEnabled) {
    FreeAnalytics::track("free_pre_offer_shown", {{"placement", "checkout"}});
    std::optional<QString> choice;
    // A supplied port can answer personal, shared or continue. The plain dialog can only yield
    // continue; refusing or closing it leaves choice empty.
    if (page_.ports_.freePreOffer) {
      auto asking = page_.ports_.freePreOffer();
      choice = co_await std::move(asking);
    } else {
      auto asking =
          showAppConfirmDialog(page_.host_, app::tr(QStringLiteral("free_pre_offer_body")),
                               QStringLiteral("free-pre-offer-continue"),
                               app::tr(QStringLiteral("free_pre_offer_continue")),
                               app::tr(QStringLiteral("free_pre_offer_title")));
      const std::optional<bool> yes = co_await std::move(asking);
      if (yes == true) choice = QStringLiteral("continue");
    }
    // The user may have left or switched account while the offer was open.
    if (!*life || !page_.consumerCurrent()) co_return;
    if (choice == QLatin1String("personal")) {
      freeUpsell(false, QStringLiteral("pre_offer_personal"));
      co_return;
    }
    if (choice == QLatin1String("shared")) {
      // The reported target follows the tariff that can really be selected.
      if (page_.tariff_->sharedSelectable())
        freeUpsell(true, QStringLiteral("pre_offer_shared"));
      else
        freeUpsell(false, QStringLiteral("pre_offer_personal"));
      co_return;
    }
    // A dismissed offer ends the order quietly, with no problem shown.
    if (choice != QLatin1String("continue")) co_return;
    freePreOfferPassed_ = true;
  }
  const std::vector<long long> route = freeSelection_;
  if (takeover) FreeAnalytics::track("free_takeover_click", {{"placement", "checkout"}});
  FreeAnalytics::track("free_connect_attempt", {{"placement", "checkout"},
                                                {"route_points", static_cast<int>(route.size())},
                                                {"takeover", takeover}});
  // Set before the connection starts; it turns away a second order and blocks changes to tariff,
  // home and exit until done() runs.
  freeSubmitting_ = true;
  setFreeProblem(std::nullopt);
  Q_EMIT page_.changed();
  // Like finish in the catalogue load, this does not ask about the consumer, so the lock is also
  // released after an account change.
  const auto done = [this, life] {
    if (!*life || !page_.mounted_) return;
    freeSubmitting_ = false;
    Q_EMIT page_.changed();
  };
  std::optional<services::FreeConnectOutcome> outcome;
  try {
    auto connecting =
        page_.ports_.connectFree
            ? page_.ports_.connectFree(route, *freePolicy_, takeover)
            : services::FreeVpnConnection::connectDetailed(route, *freePolicy_, {}, true, takeover);
    outcome = co_await std::move(connecting);
  } catch (...) {
    // An exception brings no outcome to read, so it gets a reason of its own and is not passed on.
    // The page is tested first because problem() writes to members.
    if (*life && page_.mounted_) problem("free_connect_unconfirmed");
    done();
    co_return;
  }
  if (!*life || !page_.consumerCurrent()) {
    done();
    co_return;
  }
  // Requested before the outcome is examined, so failed attempts refresh the cache as well.
  async::detach(services::ActiveServicesCacheService::instance().requestRefresh(page_.consumer_));
  if (outcome->connected) {
    FreeAnalytics::track("free_config_saved", {{"placement", "checkout"}});
    // The action is stored before closeRequested is emitted, so it is already set for whoever
    // handles that signal.
    if (page_.in_.nopayCheckout)
      page_.in_.nopayCheckout->action = NopayCheckoutAction::freeConnected;
    // The lock is released first, so that no member is touched after the close request.
    done();
    if (page_.mounted_) Q_EMIT page_.closeRequested(true);
    co_return;
  }
  // An outcome that is neither connected nor an error leaves the problem cleared.
  if (outcome->error) {
    FreeAnalytics::track("free_connect_failed", {{"placement", "checkout"},
                                                 {"reason", outcome->error->reason.toStdString()}});
    setFreeProblem(outcome->error);
  }
  done();
}

// --- the page's bindings

bool SubscriptionPageState::freeChoiceEligible() const {
  // These bindings hold no logic of their own; freeTier_ must be set before any of them is called.
  return freeTier_->freeChoiceEligible();
}
QVariantMap SubscriptionPageState::freeTab() const {
  return freeTier_->freeTab();
}
void SubscriptionPageState::selectFreeTariff() {
  freeTier_->selectFreeTariff();
}
void SubscriptionPageState::setFreeHome(const QString& code) {
  freeTier_->setFreeHome(code);
}
void SubscriptionPageState::setFreeExit(long long cityId) {
  freeTier_->setFreeExit(cityId);
}
void SubscriptionPageState::freeUpsell(bool shared, const QString& target) {
  freeTier_->freeUpsell(shared, target);
}
void SubscriptionPageState::submitFreeOrder(bool takeover) {
  freeTier_->submitFreeOrder(takeover);
}

}  // namespace tolvan::app
