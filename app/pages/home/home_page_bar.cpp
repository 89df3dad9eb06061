// The home layout's own reads and actions: the window trial offer and its
// full-screen welcome, the no-payment trial's hooks, the banners'
// conditions, the TV protocol row and the settings page of the app bar.

#include <QQmlEngine>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/nopay/nopay_home_hooks.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/pages/settings/tv_protocol_page.h"
#include "app/services/my_api.h"
#include "app/services/start_diagnostics.h"
#include "app/utils/my_navigator.h"
#include "app/utils/tv_device.h"

namespace tolvan::app {

using services::MyAPI;

namespace {
// Supplies the state the home layout reads for the trial offer, the trial rows, the TV protocol
// row and error notices, and runs the coroutines their taps start. The trial readers build their
// maps afresh from current state, and an empty map means there is nothing to show. The coroutines
// share one pattern: copy life_, remember the account or selection, await, then test both again
// before touching members. openTrial and openOneTimePurchase try the cart of nopay() first and go
// to trialCheckoutFallback when it does not take the purchase. The offer itself lives in
// trialOffer_, which loadTrialOffer and openTrial replace.
nlohmann::ordered_json trialOfferFields(const TrialOffer& offer) {
  nlohmann::ordered_json fields;
  fields["product_id"] = offer.productId().toStdString();
  fields["period"] = offer.period().toStdString();
  fields["price"] = offer.price().toStdString();
  fields["fingerprint"] = offer.fingerprint().toStdString();
  return fields;
}
}  // namespace

// Creates the hooks on first use. The readers below test nopay_ directly instead of calling this,
// so drawing the page does not create them and a null nopay_ simply means no trial part to show.
NopayHomeHooks& HomePageState::nopay() {
  if (!nopay_) {
    // The callbacks hold the life token weakly and test it before using this, since the hooks may
    // call them late. An expired token and one set to false both count as a closed page.
    std::weak_ptr<bool> life = life_;
    const auto alive = [life] {
      auto token = life.lock();
      return token && *token;
    };
    nopay_ = std::make_unique<NopayHomeHooks>(
        nopayCallbacks(),
        [this, alive] {
          if (!alive()) return;
          followTrialTunnel();
          update();
        },
        [this, alive]() -> QQuickItem* { return alive() ? dialogContext_ : nullptr; });
    // The redraw hook announces trialChanged, while the callback given to the constructor calls
    // update(). Both first let followTrialTunnel bring the page in line with the trial's tunnel.
    nopay_->setRedraw([this, alive] {
      if (!alive()) return;
      followTrialTunnel();
      Q_EMIT trialChanged();
    });
  }
  return *nopay_;
}

bool HomePageState::trialActive() const {
  return nopay_ && nopay_->active();
}

// The welcome needs a settled, empty list: while services load or an error stands, an empty
// services_ does not prove that the account has none. A dismissed offer, an offer without
// offerWindow or a running trial also keeps it hidden.
bool HomePageState::trialWelcomeShown() const {
  return signedIn() && !servicesLoading_ && services_.empty() && !homeError_ && trialOffer_ &&
         trialOffer_->offer.offerWindow && !trialOfferDismissed_ && !trialActive();
}

QVariantMap HomePageState::trialOfferView() const {
  if (!trialOffer_) return {};
  const GatewayTrialOffer& offer = trialOffer_->offer;
  return {{"days", offer.days},
          {"price", trialOffer_->price()},
          {"firstCharge", offer.firstCharge},
          {"months", offer.months},
          {"cryptoOnly", trialOffer_->cryptoOnly()},
          {"terms", trialTermsText(*trialOffer_)},
          {"cancelText", trialCancelText(trialOffer_)}};
}

// The card is built anew for each read, so tapTrialCard builds it again for its handlers instead
// of keeping the ones that belonged to the drawn model.
QVariantMap HomePageState::trialCard() const {
  if (!nopay_ || !nopay_->cardVisible()) return {};
  return nopay_->card(dialogContext_, std::nullopt).model();
}

void HomePageState::tapTrialCard(const QString& part) {
  if (!nopay_ || !nopay_->cardVisible()) return;
  const nopay::NopayTrialCard card = nopay_->card(dialogContext_, std::nullopt);
  // A part other than "action" or "link" goes to the failed-state tap. The reference points into
  // the local card, so the card must stay alive until the handler has been called.
  const auto& tap = part == QLatin1String("action") ? card.onAction
                    : part == QLatin1String("link") ? card.onLink
                                                    : card.onFailedTap;
  if (tap) tap();
}

void HomePageState::trialCardSized(double height) {
  if (nopay_) nopay_->cardSized(height);
}

// The pill appears only with no service selected and off TV. Its busy flag is passed on so the
// layout can show it, and tapTrialPill ignores taps while it is set.
QVariantMap HomePageState::trialPill() const {
  if (!nopay_ || selectedService_ || services::TvDevice::isTv()) return {};
  const auto pill = nopay_->protocolPill();
  if (!pill) return {};
  return {{"busy", pill->busy}};
}

void HomePageState::tapTrialPill() {
  if (!nopay_) return;
  const auto pill = nopay_->protocolPill();
  if (pill && !pill->busy && pill->onTap) pill->onTap();
}

double HomePageState::trialPillWidth(double labelWidth, double itemWidth,
                                     double screenWidth) const {
  return nopay::NopayProtocolPill::width(labelWidth, itemWidth, screenWidth);
}

// The row for a signed-out user comes in two kinds, and "kind" tells the layout which model it
// got. A row without start must carry trial, because the other branch dereferences it untested.
QVariantMap HomePageState::trialGuestRow() const {
  if (!nopay_ || signedIn()) return {};
  const std::optional<NopayGuestRow> row = nopay_->guestRow(dialogContext_);
  if (!row) return {};
  QVariantMap m = row->start ? row->start->model() : row->trial->model();
  m.insert("kind", row->start ? QStringLiteral("start") : QStringLiteral("trial"));
  return m;
}

// Waits for the list to finish loading empty, so a signed-in user with services does not see the
// trial rows flash up first.
QVariantMap HomePageState::trialSignedInRows() const {
  if (!nopay_ || !signedIn() || servicesLoading_ || !services_.empty()) return {};
  const std::optional<NopaySignedInRows> rows = nopay_->signedInRows(dialogContext_);
  if (!rows) return {};
  return {{"heading", rows->heading}, {"row", rows->row.model()}};
}

// "gear" and "start" have handlers of their own and any other part is a tap on the row. The
// "start" handler comes from the guest row, which is looked up again because it may have changed
// since it was drawn.
void HomePageState::tapTrialRow(const QString& part) {
  if (!nopay_) return;
  const nopay::NopayTrialLocationRow row = nopay_->trialRow(dialogContext_);
  if (part == QLatin1String("gear")) {
    if (row.onGear) row.onGear();
  } else if (part == QLatin1String("start")) {
    const std::optional<NopayGuestRow> guest = nopay_->guestRow(dialogContext_);
    if (guest && guest->start && guest->start->onTap) guest->start->onTap();
  } else if (row.onTap) {
    row.onTap();
  }
}

// Reports the measured height back to the guest row, if that row still exists and asks for it.
void HomePageState::trialGuestRowSized(double height) {
  if (!nopay_) return;
  if (const std::optional<NopayGuestRow> row = nopay_->guestRow(dialogContext_); row && row->onSize)
    row->onSize(height);
}

bool HomePageState::inviteOfferSlot() const {
  return !servicesLoading_ && services_.empty() && !trialActive();
}

bool HomePageState::trialAllowsConnectingLine(double ringSpace) const {
  if (!nopay_) return true;
  // A negative ringSpace means the layout has no measurement and becomes nullopt. Zero is a real
  // measurement: -1 gives nullopt, 0 gives 0.
  return nopay_->connectingLine(ringSpace < 0 ? std::nullopt : std::optional<double>(ringSpace));
}

QVariantMap HomePageState::tvProtocolRow() const {
  const auto available = availableProtocols();
  if (!services::TvDevice::isTv() || !selectedService_ || available.empty())
    return {{"shown", false}};
  // The selected protocol may be missing from what this service offers. The row then names the
  // first available one: with A and B available and C selected, it shows A. openTvProtocol marks
  // the same entry, so row and page agree.
  const bool listed =
      std::find(available.begin(), available.end(), selectedProtocol_) != available.end();
  const vpn::VPNProtocolType shown = listed ? selectedProtocol_ : available.front();
  return {{"shown", true},
          {"name", home::q(vpn::displayName(shown))},
          {"automatic", !MyVPN::preferredProtocol.has_value()},
          {"enabled", !busy() && !switching_}};
}

void HomePageState::openTvProtocolPage() {
  // A running connection or switch blocks the page, matching the row's "enabled" value. The test
  // is repeated here because a tap can arrive after the state has changed.
  if (availableProtocols().empty() || busy() || switching_) return;
  Q_EMIT tvProtocolPageRequested();
  async::detach(openTvProtocol());
}

async::Task<> HomePageState::openTvProtocol() {
  auto life = life_;
  const auto available = availableProtocols();
  if (available.empty() || !selectedService_) co_return;
  // The id is kept before the wait. If another service is selected by the time the page closes,
  // the choice was made from the wrong protocol list and is dropped.
  const std::string serviceId = selectedService_->id;
  const bool listed =
      std::find(available.begin(), available.end(), selectedProtocol_) != available.end();
  auto model = std::make_shared<TvProtocolPageModel>(
      available, listed ? selectedProtocol_ : available.front(),
      !MyVPN::preferredProtocol.has_value(), connectState_ == ConnectState::connect);
  // The coroutine owns the model through the shared pointer until the page closes. Without C++
  // ownership the QML engine could delete the object as well.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/TvProtocolPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  QVariant result;
  try {
    result = co_await pushRoute(kTvProtocolRoute, std::move(page));
  } catch (const std::exception& e) {
    home::trace(home::q(std::string("tv protocol page failed: ") + e.what()));
    co_return;
  }
  if (!*life || !selectedService_ || selectedService_->id != serviceId) co_return;
  const auto choice = TvProtocolChoice::fromVariant(result);
  if (!choice) co_return;
  co_await applyTvProtocolChoice(choice->protocol);
}

QString HomePageState::homeErrorSysext() const {
  return homeError_ && homeErrorMacSysext_ ? macSysextIssueName(*homeErrorMacSysext_) : QString();
}

QString HomePageState::homeErrorNoticeCode() const {
  return isStopFailedText(homeError_) ? QStringLiteral("switch_stop_failed")
                                      : QStringLiteral("visible_error_text");
}

// The notice is identified by the error's number and the account revision it arose under, so error
// 4 under revision 7 gives [4, 7]. Without an origin the second value is an invalid QVariant, and
// homeErrorNoticeCurrent then refuses the notice.
QVariantList HomePageState::homeErrorNoticeKey() const {
  if (!homeErrorOrigin_) return {homeErrorSeq_, QVariant()};
  return {homeErrorSeq_, homeErrorOrigin_->account.revision};
}

bool HomePageState::homeErrorNoticeCurrent(int seq) const {
  return mounted() && seq == homeErrorSeq_ && homeErrorOrigin_ && homeErrorOrigin_->isCurrent();
}

// Connects again after a system extension notice, but only if that same error is still shown,
// nothing is connected or connecting, and a service is selected. The error is cleared before
// connecting so the old notice does not stand over the new attempt.
void HomePageState::retryAfterSysext(int seq) {
  if (!homeErrorNoticeCurrent(seq)) return;
  if (connectState_ != ConnectState::disconnect || !selectedService_) return;
  setHomeError(std::nullopt);
  update();
  ConnectArgs args;
  args.userInitiated = true;
  async::detach(connect_(std::move(args)));
}

async::Task<> HomePageState::loadTrialOffer() {
  auto life = life_;
  // A counter of its own: the suspended list's load tests the account epoch,
  // and an offer reload must not make that load stale.
  const int epoch = ++trialOfferSeq_;
  // The counter is raised even when signed out, which makes any load still on its way stale. If
  // calls 5 and 6 overlap and 5 answers last, 5 no longer equals trialOfferSeq_ and its offer is
  // dropped. The revision does the same for an account change.
  const int revision = MyAPI::accountRevision().value();
  if (!MyAPI::auth()) co_return;
  std::optional<TrialOffer> offer = co_await TrialWelcome::loadWindowOffer();
  if (!*life || epoch != trialOfferSeq_ || revision != MyAPI::accountRevision().value() ||
      !MyAPI::auth())
    co_return;
  // An empty answer replaces the old offer too, which takes the welcome off the screen.
  trialOffer_ = std::move(offer);
  update();
}

// Starts the trial purchase with an offer loaded anew, so the cart does not open on terms that
// have since changed or ended. openingTrial_ turns away a second tap while that load runs.
async::Task<> HomePageState::openTrial(QString source) {
  if (openingTrial_) co_return;
  openingTrial_ = true;
  auto life = life_;
  // Recorded before the reload, so the event carries the offer the user saw and tapped.
  if (trialOffer_)
    async::detach(
        TrialOfferAnalytics::record("trial_offer_started", trialOfferFields(*trialOffer_)));
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const int revision = MyAPI::accountRevision().value();
  std::optional<TrialOffer> fresh = co_await TrialWelcome::loadWindowOffer();
  if (!*life) co_return;
  // Cleared before the account tests, so leaving because of an account change does not block the
  // next attempt.
  openingTrial_ = false;
  if (!scope->isCurrent() || !MyAPI::auth() || revision != MyAPI::accountRevision().value())
    co_return;
  // Copied rather than moved, because the cart's wish needs the same offer further down.
  trialOffer_ = fresh;
  update();
  if (!fresh) {
    Q_EMIT snackBarRequested(home::tr_("store_offer_changed"),
                             QStringLiteral("store-offer-changed"),
                             QStringLiteral("snackbar_message"), QStringLiteral("info"));
    co_return;
  }
  NopayTestCartWish wish;
  wish.trialOffer = fresh;
  auto opening = nopay().openTestCart(dialogContext_, cartFallback(source, false), source,
                                      std::move(wish));
  const bool taken = co_await std::move(opening);
  if (!*life) co_return;
  // False means the cart did not take the purchase, so the location page is opened instead. The
  // lists are reloaded after either path, since both may have changed what the account owns.
  if (!taken) co_await trialCheckoutFallback(source, false);
  if (!*life) co_return;
  co_await loadActiveServers();
  if (!*life) co_return;
  co_await loadTrialOffer();
}

async::Task<> HomePageState::openOneTimePurchase() {
  auto life = life_;
  // The welcome is dismissed first, with its own reason, so it does not return over the cart or
  // after the purchase.
  dismissTrial(QStringLiteral("one_time_purchase"));
  const QString source = QStringLiteral("trial_banner_once");
  NopayTestCartWish wish;
  wish.oneTime = true;
  auto opening = nopay().openTestCart(dialogContext_, cartFallback(source, true), source,
                                      std::move(wish));
  const bool taken = co_await std::move(opening);
  if (!*life) co_return;
  if (!taken) co_await trialCheckoutFallback(source, true);
  if (!*life) co_return;
  co_await revalidateActiveServersInBackground(true);
}

// Packs the fallback for the cart to call later. The work sits in fallbackWhileAlive and not in
// the lambda, because a coroutine keeps its parameters in its frame but not the captures of a
// lambda that may be gone by then.
std::function<async::Task<>()> HomePageState::cartFallback(QString source, bool oneTime) {
  std::weak_ptr<bool> life = life_;
  return [this, life, source, oneTime] { return fallbackWhileAlive(this, life, source, oneTime); };
}

async::Task<> HomePageState::fallbackWhileAlive(HomePageState* self, std::weak_ptr<bool> life,
                                                QString source, bool oneTime) {
  const auto token = life.lock();
  if (!token || !*token) co_return;
  co_await self->trialCheckoutFallback(std::move(source), oneTime);
}

async::Task<> HomePageState::trialCheckoutFallback(QString source, bool oneTime) {
  // A set trialCheckout replaces the location page entirely.
  if (trialCheckout) {
    co_await trialCheckout(source, oneTime);
    co_return;
  }
  // Buying a location for the trial or once: the change-location page with
  // the free entry hidden, for the account the purchase began under.
  routes::ChangeLocationInputs in;
  in.scope = QVariant::fromValue(MyAPI::captureAccountRequestScope());
  in.offerFree = false;
  const QString route = oneTime ? routes::kOneTimeLocation : routes::kTrialLocation;
  auto page = pushRoute(route, routes::changeLocationPage(route, in));
  co_await std::move(page);
}

// Only the first dismissal counts; later calls return before recording, so each welcome reports a
// single reason.
void HomePageState::dismissTrial(const QString& reason) {
  if (trialOfferDismissed_) return;
  trialOfferDismissed_ = true;
  update();
  const bool later = reason == QLatin1String("think_later");
  // Done before the offer test, so the deferral is kept even when no offer is loaded and no event
  // can be sent.
  if (later) TrialWelcome::markDeferred();
  if (!trialOffer_) return;
  auto fields = trialOfferFields(*trialOffer_);
  fields["reason"] = reason.toStdString();
  async::detach(TrialOfferAnalytics::record(later ? "trial_offer_deferred" : "trial_offer_closed",
                                            std::move(fields)));
}

// Keeps no record of earlier calls: each call with an offer logs and sends the event, so the
// layout must call it once per showing.
void HomePageState::trialWelcomeShownOnce() {
  if (!trialOffer_) return;
  qInfo("[TRIAL] welcome shown days=%d price=%s", trialOffer_->offer.days,
        qPrintable(trialOffer_->price()));
  async::detach(TrialOfferAnalytics::record("trial_offer_shown", trialOfferFields(*trialOffer_)));
}

// True tells the caller that the back press was used to close the welcome. On TV it returns false
// and leaves the press to the caller.
bool HomePageState::trialWelcomeBack() {
  if (services::TvDevice::isTv()) return false;
  dismissTrial(QStringLiteral("system_back"));
  return true;
}

async::Task<> HomePageState::openSettings_() {
  auto life = life_;
  // The account is captured before the page opens, because the user may sign out or switch
  // accounts in settings. The reload below is only for the same account with a still empty list.
  const HomeErrorOrigin origin{AccountSnapshot::capture()};
  if (pushSettingsPage) {
    co_await pushSettingsPage();
  } else if (NavigatorState* navigator = qelNavigatorKey().currentState()) {
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/SettingsPage.qml")),
                  {{"home", QVariant::fromValue<QObject*>(this)}}};
    co_await MyNavigator::pushToRight(navigator, QStringLiteral("Settings Page"), std::move(page));
  }
  if (!*life || !origin.isCurrent() || !MyAPI::auth() || !services_.empty()) co_return;
  // Only an error of this same account, by revision and owner, is cleared. An error that arose
  // under another account is left in place.
  if (homeErrorOrigin_ && homeErrorOrigin_->account.revision == origin.account.revision &&
      homeErrorOrigin_->account.owner == origin.account.owner)
    setHomeError(std::nullopt);
  // Set before update() so the layout shows loading rather than an empty list with its offers.
  servicesLoading_ = true;
  update();
  co_await loadActiveServers();
}

}  // namespace tolvan::app
