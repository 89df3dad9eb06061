// Adding a location (the change-location page, or the purchase of a shared
// plan), the free problem sheet of a failed free-tier connect, and the free
// tier's pieces of the location sheet with their click events.

#include <QDebug>
#include <QJsonDocument>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/purchase_entry.h"
#include "app/features/free/free_views.h"
#include "app/localization/app_locale.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/free_analytics.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/my_api.h"
#include "app/services/shared_preferences.h"
#include "app/utils/link_pages.h"
#include "app/utils/my_navigator.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

using models::FreeUpsell;
using services::FreeAnalytics;
using services::MyAPI;

namespace {

// Converts by writing the JSON out as text and parsing it back through Qt, so nested objects and
// arrays arrive as QVariant maps and lists. Anything that is not an object, including a default
// null value, gives an empty map.
QVariantMap variantMapOf(const models::Json& object) {
  if (!object.is_object()) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(object.dump())).toVariant().toMap();
}

// Target is the action the click leads to, such as "shared" or "trial"; placement names the spot
// on the home page or error sheet where the click happened.
void trackUpsellClick(const char* placement, const QString& target) {
  nlohmann::ordered_json props;
  props["placement"] = placement;
  props["target"] = target.toStdString();
  FreeAnalytics::track("free_upsell_click", std::move(props));
}

}  // namespace

// The showDialog hook takes precedence when it is set; otherwise the kit dialog opens on
// dialogContext_. Either way the caller gets the dialog's answer as a QVariant and has to check
// its type.
async::Task<QVariant> HomePageState::openDialog(QString file, QVariantMap properties) {
  auto shown = showDialog
                   ? showDialog(std::move(file), std::move(properties))
                   : showKitDialogForResult(dialogContext_, std::move(file), std::move(properties));
  co_return co_await std::move(shown);
}

void HomePageState::addNewServer(bool initialSharedTab) {
  async::detach(addNewServer_(initialSharedTab));
}

// Without capabilities a default policy stands in, so the last two tests still have values to
// read. A free service already listed, or an existing free config, ends the offer whatever the
// policy says.
bool HomePageState::changeLocationOffersFree() const {
  const models::FreeUIPolicy policy =
      freeCapabilities_ ? freeCapabilities_->uiPolicy : models::FreeUIPolicy();
  if (!freeReady_ || freeServiceListed_) return false;
  if (freeCapabilities_ && freeCapabilities_->hasFreeConfig) return false;
  if (trialOfferShown() && !policy.showWithTrial) return false;
  return policy.locationPickerFreePosition != "hidden";
}

async::Task<> HomePageState::addNewServer_(bool initialSharedTab) {
  // The shared life flag is copied into the coroutine frame, so it can still be read after a wait
  // even if the page is gone by then. Members may be touched only after *life has been tested.
  auto life = life_;
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  // The offer and the policy are read before any wait, so the page opened after a login still gets
  // the values from the moment of the tap.
  const bool offerFree = changeLocationOffersFree();
  const models::FreeUIPolicy policy =
      freeCapabilities_ ? freeCapabilities_->uiPolicy : models::FreeUIPolicy();
  if (initialSharedTab) {
    PurchaseEntry entry;
    entry.tab = PurchaseTab::shared;
    entry.term = 12;
    entry.order = true;
    entry.upsell = freeCapabilities_ ? freeCapabilities_->upsell : std::nullopt;
    // A missing upsell becomes an empty one, whose blank country and city leave the entry's own
    // fields unset.
    const FreeUpsell exit = entry.upsell.value_or(FreeUpsell());
    if (!exit.exitCountry.empty()) entry.exitCountry = QString::fromStdString(exit.exitCountry);
    if (!exit.exitCity.empty()) entry.exitCity = QString::fromStdString(exit.exitCity);
    // A route is left free only when the upsell names no exit country. With exitCountry "DE" the
    // entry carries "DE" and freeRoute is false; with an empty one freeRoute is true.
    entry.freeRoute = exit.exitCountry.empty();
    auto opened = openPurchaseEntry(qelNavigatorKey().currentState(), std::move(entry),
                                    QStringLiteral("home"));
    co_await std::move(opened);
  } else {
    bool signedIn = MyAPI::auth();
    if (!signedIn) {
      auto login = pushRoute(routes::kLogin, routes::loginPage());
      const QVariant answer = co_await std::move(login);
      // The login page's answer counts only if it is a real bool set to true, home still exists
      // and MyAPI agrees. A page that was just dismissed yields some other QVariant and leaves
      // signedIn false.
      signedIn = answer.typeId() == QMetaType::Bool && answer.toBool() && *life && MyAPI::auth();
    }
    if (signedIn) {
      routes::ChangeLocationInputs in;
      // Captured anew instead of reusing the scope from the start, because a login may have
      // happened in between and the page must work under the account that is signed in now.
      in.scope = QVariant::fromValue(MyAPI::captureAccountRequestScope());
      in.offerFree = offerFree;
      in.freeLimits = variantMapOf(freeCapabilities_ ? freeCapabilities_->limitsJson() : models::Json());
      in.freePosition = QString::fromStdString(policy.locationPickerFreePosition);
      in.initialSharedTab = false;
      auto page =
          pushRoute(routes::kAddNewServer, routes::changeLocationPage(routes::kAddNewServer, in));
      co_await std::move(page);
    }
  }
  // Both branches end here, also when the login was declined, so the free offer and the services
  // are reloaded after each visit.
  if (!*life) co_return;
  co_await loadFreeAvailable();
  if (!*life) co_return;
  co_await resetRuntimeServicesAndReload();
  // The list epoch moves only if the account scope taken at the start is still current once the
  // reload is over.
  if (!*life || !scope->isCurrent()) co_return;
  ++listEpoch_;
  update();
}

// Opens the free VPN page for a free service and does nothing for others. After the page closes,
// free availability is loaded before the runtime services, whatever the user did there.
async::Task<> HomePageState::openFreeSettings(models::ActiveService service) {
  auto life = life_;
  if (!service.isFree()) co_return;
  auto page = pushRoute(routes::kFreeVpn, routes::freeVpnPage(QStringLiteral("free_page")));
  co_await std::move(page);
  if (!*life) co_return;
  co_await loadFreeAvailable();
  if (!*life) co_return;
  co_await resetRuntimeServicesAndReload();
  if (!*life) co_return;
  ++listEpoch_;
  update();
}

async::Task<> HomePageState::showFreeProblem(services::FreeVpnError error,
                                             models::ActiveService service) {
  if (!mounted()) co_return;
  auto life = life_;
  const QString file = QStringLiteral("free/FreeProblemSheet.qml");
  // These are the actions home can handle itself; freeProblemActions receives them together with
  // the error's reason and supplies what the sheet gets.
  const QStringList given{"takeover", "sign_in", "shared", "compare", "retry"};
  QVariantMap props{{"message", error.describe()},
                    {"actions", freeProblemActions(error.reason, given)}};
  auto shown = openDialog(file, std::move(props));
  const QVariant answer = co_await std::move(shown);
  if (!*life) co_return;
  // A sheet closed without a choice does not return a string, so it becomes an empty result and
  // nothing happens.
  const QString result = answer.typeId() == QMetaType::QString ? answer.toString() : QString();
  if (result.isEmpty()) co_return;
  if (result == QLatin1String("takeover")) {
    nlohmann::ordered_json props;
    props["placement"] = "home";
    FreeAnalytics::track("free_takeover_click", std::move(props));
    // The takeover request has to be made before connect_, since it applies to the next
    // allocation.
    services::FreeVpnConnection::requestTakeoverOnNextAllocate();
    ConnectArgs args;
    args.service = std::move(service);
    args.userInitiated = true;
    co_await connect_(std::move(args));
  } else if (result == QLatin1String("shared") || result == QLatin1String("compare")) {
    trackUpsellClick("home_error", result);
    // "shared" opens the purchase entry on its shared tab, while "compare" passes false and leads
    // to the change-location page.
    async::detach(addNewServer_(result == QLatin1String("shared")));
  } else {
    // The remaining answers, such as "sign_in" and "retry", go to the free page, which
    // openFreeSettings skips if the service is not free.
    co_await openFreeSettings(std::move(service));
  }
}

void HomePageState::freeUpsellAction(const QString& piece, const QString& action) {
  async::detach(freeUpsellAction_(piece, action));
}

// Piece and action are taken by value because the wrapper detaches this coroutine and its
// reference arguments may be gone after the first wait. An unknown piece does nothing.
async::Task<> HomePageState::freeUpsellAction_(QString piece, QString action) {
  auto life = life_;
  if (piece == QLatin1String("card")) {
    trackUpsellClick("home_card", action);
    if (action == QLatin1String("shared")) {
      co_await addNewServer_(true);
    } else if (action == QLatin1String("trial")) {
      async::detach(openTrial(QStringLiteral("free_home_card")));
    } else if (action == QLatin1String("compare")) {
      const QString file = QStringLiteral("free/FreeComparePlansDialog.qml");
      QVariantMap props{{"rows", freeComparisonRows(homeLimits())}};
      auto shown = openDialog(file, std::move(props));
      const QVariant choice = co_await std::move(shown);
      if (!*life) co_return;
      // A dismissed dialog matches neither value, so no page opens.
      if (choice == QVariant(QStringLiteral("personal"))) co_await addNewServer_(false);
      if (choice == QVariant(QStringLiteral("shared"))) co_await addNewServer_(true);
    }
  } else if (piece == QLatin1String("strip")) {
    // Nothing waits between this test of the trial offer and the next one, so the reported target
    // matches the page that opens.
    trackUpsellClick("home_strip",
                     trialOfferShown() ? QStringLiteral("trial") : QStringLiteral("shared"));
    if (trialOfferShown()) {
      async::detach(openTrial(QStringLiteral("free_home_strip")));
    } else {
      co_await addNewServer_(true);
    }
  } else if (piece == QLatin1String("ended")) {
    trackUpsellClick("home_ended", QStringLiteral("shared"));
    co_await addNewServer_(true);
  }
}

// Returns no value both when capabilities are absent and when their limits are not a JSON object,
// so callers have a single "unknown" case.
FreeLimits HomePageState::homeLimits() const {
  if (!freeCapabilities_) return std::nullopt;
  const models::Json limits = freeCapabilities_->limitsJson();
  return limits.is_object() ? FreeLimits(limits) : std::nullopt;
}

// The test for an empty list is needed because all_of is true for an empty range, which would make
// a user without services count as all free.
bool HomePageState::freePeriodEndedAllFree() const {
  return models::freePeriodExpired(freeCapabilities_) && !services_.empty() &&
         std::all_of(services_.begin(), services_.end(), [](const auto& s) { return s.isFree(); });
}

QVariantMap HomePageState::freeHome() const {
  const bool allFree = !services_.empty() && std::all_of(services_.begin(), services_.end(),
                                                         [](const auto& s) { return s.isFree(); });
  const bool selectedFree = selectedService_ && selectedService_->isFree();
  const bool endedAllFree = freePeriodEndedAllFree();
  // An absent policy is kept apart from a default one here: without capabilities the card and the
  // strip are allowed, and the speed falls back to 400.
  const std::optional<models::FreeUIPolicy> policy =
      freeCapabilities_ ? std::optional(freeCapabilities_->uiPolicy) : std::nullopt;
  const QString selectedId = selectedService_ ? home::q(selectedService_->id) : QString();
  // The card decides itself whether it shows; home only says for which service.
  const bool community = selectedFree && connectState_ == ConnectState::connect &&
                         MyVPN::activeServiceId == selectedService_->id;
  const std::optional<FreeUpsell> upsell = homeUpsell();
  const int speed = policy ? policy->upsellSpeedMbps : 400;
  const bool trial = trialOfferShown();
  // The continue button and the strip exclude each other. With only free services and an expired
  // period, continueButton is true and strip false; before expiry it is the reverse, provided a
  // free service is selected and the policy allows the strip.
  return {
      {"communityId", community ? selectedId : QString()},
      {"upsellCard", allFree && (!policy || policy->upsellCardEnabled)},
      {"upsellView", freeUpsellCardView(upsell, speed, trial, true, true)},
      {"selectedFree", selectedFree},
      {"continueButton", selectedFree && endedAllFree},
      {"strip", selectedFree && !endedAllFree && allFree && (!policy || policy->upsellHomeStrip)},
      {"stripText", freeHomeStripText(freeCapabilities_ ? freeCapabilities_->limits : std::nullopt,
                                      upsell, trial, AppLocale::code())}};
}

}  // namespace tolvan::app
