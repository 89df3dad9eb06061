/*
 * Takes a gift code from its card through sign-in, the choice of a place and activation to the
 * done step. start() must come first: it sets the code and ports the other methods rely on, then
 * launches load(). claim() lets a new preview decide whether to go on to loadCountries(), and
 * activate() redeems with the picked place. The page can be destroyed while a request is awaited,
 * so the coroutines hold a QPointer to it and check it before touching members again. The code is
 * also kept as pending in GiftLinks across sign-in, and is cleared once it is redeemed or the page
 * is left.
 */
#include "app/features/gift/gift_redeem_page.h"

#include <QPointer>

#include "app/features/gift/gift_api.h"
#include "app/features/links/gift_links.h"
#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "platform/async/completer.h"

namespace tolvan::app {

using services::AppActionEvents;
using services::MyAPI;

// Returned by reference, so assigning to it replaces the refresh for every page state; the static
// keeps one hook for the whole process.
std::function<async::Task<void>()>& GiftRedeemPageState::refreshVpnList() {
  static std::function<async::Task<void>()> hook = []() -> async::Task<void> {
    co_await services::ActiveServicesCacheService::instance().requestRefresh();
  };
  return hook;
}

GiftRedeemPageState::GiftRedeemPageState(QObject* parent) : QObject(parent) {}
GiftRedeemPageState::~GiftRedeemPageState() = default;

void GiftRedeemPageState::start(QString code, Ports ports) {
  // A code that does not normalise is asked for exactly as given; the gift
  // API keeps it one path segment.
  code_ = GiftCode::normalize(code).value_or(code);
  ports_ = std::move(ports);
  // Filled in here because wait() uses the clock without a null check.
  if (!ports_.clock) ports_.clock = CheckoutClock::system();
  if (ports_.languageCode.isEmpty()) ports_.languageCode = AppLocale::code();
  async::detach(load());
}

QString GiftRedeemPageState::stepText() const {
  switch (step_) {
    case Step::loading:
      return QStringLiteral("loading");
    case Step::card:
      return QStringLiteral("card");
    case Step::location:
      return QStringLiteral("location");
    case Step::activating:
      return QStringLiteral("activating");
    case Step::done:
      break;
  }
  return QStringLiteral("done");
}

// Signals even when the step stays the same. Callers therefore set errors and data first and let
// this one signal announce everything.
void GiftRedeemPageState::setStep(Step s) {
  step_ = s;
  Q_EMIT changed();
}

// The scheduled callback holds its own copy of the completer, and no member is used after the
// suspension, so the pause ends normally even if the page is destroyed meanwhile.
async::Task<void> GiftRedeemPageState::wait(std::chrono::milliseconds delay) {
  auto done = async::Completer<void>::create();
  ports_.clock->schedule(delay, [done] { done->complete(); });
  co_await *done;
}

async::Task<void> GiftRedeemPageState::load() {
  QPointer<GiftRedeemPageState> self(this);
  loadError_.reset();
  setStep(Step::loading);
  auto fetching = GiftApi::card(code_);
  const auto answer = co_await std::move(fetching);
  if (!self) co_return;
  // Success and failure both end at the card step; loadError_ tells them apart.
  if (answer.isSuccess())
    card_ = *answer.data;
  else
    loadError_ = giftErrorText(answer.code, answer.message);
  setStep(Step::card);
  // Limits the view event to one per page state, even if load() runs again. It carries the card's
  // state, else the error code, else "error".
  if (!viewReported_) {
    viewReported_ = true;
    const std::string state = answer.isSuccess() ? answer.data->state.toStdString()
                              : answer.code      ? answer.code->toStdString()
                                                 : std::string("error");
    AppActionEvents::send("gift_card_viewed", {{"state", state}}, true);
  }
  if (answer.isSuccess() && card_->available()) co_await preloadPreview();
}

// Signed out, there is nothing to ask. A failed preview stays silent because the public card is
// already showing and claim() asks again.
async::Task<void> GiftRedeemPageState::preloadPreview() {
  if (!MyAPI::auth() || !card_) co_return;
  QPointer<GiftRedeemPageState> self(this);
  auto fetching = GiftApi::redeemPreview(code_);
  const auto answer = co_await std::move(fetching);
  if (self && answer.isSuccess()) {
    card_ = *answer.data;
    Q_EMIT changed();
  }
}

async::Task<void> GiftRedeemPageState::claim() {
  QPointer<GiftRedeemPageState> self(this);
  bool reported = false;
  // A canActivate value means a preview has answered, so ownGift is known and the click can be
  // reported now. Otherwise the report waits for sign-in and the preview; the flag keeps one claim
  // from reporting twice.
  if (card_ && card_->canActivate) {
    AppActionEvents::send("gift_claim_clicked", {{"own_gift", card_->ownGift}}, true);
    reported = true;
  }
  claimError_.reset();
  Q_EMIT changed();
  if (!MyAPI::auth()) {
    // Stored before sign-in starts, so the code is still held if this page is closed on the way.
    auto keeping = GiftLinks::instance().setPending(code_, false);
    co_await std::move(keeping);
    if (!self) co_return;
    // While this is set, popped() leaves the pending code alone.
    signingIn_ = true;
    bool signedIn = false;
    // A sign-in that throws counts as declined, because signedIn stays false.
    try {
      if (ports_.signIn) {
        auto asking = ports_.signIn();
        signedIn = co_await std::move(asking);
      }
    } catch (...) {
    }
    if (!self) co_return;
    signingIn_ = false;
    // Both are required: the port's answer and an actual signed-in state. Stopping here leaves the
    // code pending.
    if (!signedIn || !MyAPI::auth()) {
      if (!reported) AppActionEvents::send("gift_claim_clicked", {}, true);
      co_return;
    }
  }
  // Asked again even if preloadPreview() succeeded, since the account or the gift may have changed
  // since then.
  auto fetching = GiftApi::redeemPreview(code_);
  const auto answer = co_await std::move(fetching);
  if (!self) co_return;
  if (!answer.isSuccess()) {
    if (!reported) AppActionEvents::send("gift_claim_clicked", {}, true);
    claimError_ = giftErrorText(answer.code, answer.message);
    Q_EMIT changed();
    co_return;
  }
  const GiftCard preview = *answer.data;
  if (!reported) AppActionEvents::send("gift_claim_clicked", {{"own_gift", preview.ownGift}}, true);
  // Only an explicit false stops here. An empty optional does not equal false, so a preview that
  // leaves can_activate out goes on to the location step.
  if (preview.canActivate == false) {
    card_ = preview;
    claimError_ = giftErrorText(preview.reason, app::tr(QStringLiteral("gift_err_cannot_activate")));
    Q_EMIT changed();
    co_return;
  }
  // Without a confirmOwn port the answer stays no, so redeeming one's own gift needs an explicit
  // yes.
  if (preview.ownGift) {
    bool yes = false;
    if (ports_.confirmOwn) {
      auto asking = ports_.confirmOwn();
      yes = co_await std::move(asking);
    }
    if (!self || !yes) co_return;
  }
  card_ = preview;
  setStep(Step::location);
  co_await loadCountries();
}

async::Task<void> GiftRedeemPageState::loadCountries() {
  QPointer<GiftRedeemPageState> self(this);
  countriesLoading_ = true;
  claimError_.reset();
  Q_EMIT changed();
  auto fetching = MyAPI::getFullPackageList();
  const auto answer = co_await std::move(fetching);
  if (!self) co_return;
  countriesLoading_ = false;
  if (!answer.isSuccess()) {
    claimError_ = answer.message;
    Q_EMIT changed();
    co_return;
  }
  countries_ = answer.data.value_or(std::vector<models::VpnCountry>{});
  // The first recommended country with a default city supplies both choices when neither is set; a
  // recommended one without such a city is passed over. Existing choices are kept, so loading
  // again does not override a pick.
  for (const auto& c : countries_) {
    if (!c.recommended) continue;
    const auto defaultCity = c.defaultCity();
    if (!defaultCity) continue;
    if (!country_) country_ = c;
    if (!city_) city_ = defaultCity;
  }
  Q_EMIT changed();
}

void GiftRedeemPageState::pick(const models::VpnCountry& country,
                               const std::optional<models::VpnCity>& city) {
  country_ = country;
  city_ = city;
  claimError_.reset();
  bool ok = false;
  // An id that is entirely a number is reported as a number, "12" as 12; any other id is sent as
  // text.
  const qlonglong id = QString::fromStdString(country.id).toLongLong(&ok);
  AppActionEvents::send("gift_country_selected",
                        {{"group_id", ok ? nlohmann::ordered_json(id)
                                         : nlohmann::ordered_json(country.id)}});
  Q_EMIT changed();
}

QString GiftRedeemPageState::placeName() const {
  const std::string lang = ports_.languageCode.toStdString();
  const QString countryName = country_ ? QString::fromStdString(country_->displayName(lang)) : QString();
  const QString cityName = city_ ? QString::fromStdString(city_->displayName(lang)) : QString();
  // The city is added only where the country offers a choice of cities; otherwise the country name
  // stands alone.
  if (cityName.isEmpty() || !country_ || !country_->hasCityChoice()) return countryName;
  return countryName + QStringLiteral(", ") + cityName;
}

async::Task<void> GiftRedeemPageState::activate() {
  if (!country_) co_return;
  QPointer<GiftRedeemPageState> self(this);
  AppActionEvents::send("gift_redeem_submitted");
  claimError_.reset();
  setStep(Step::activating);
  // Copied to locals because the loop may outlive the page, after which the members are gone.
  const QString code = code_;
  const QString group = QString::fromStdString(country_->id);
  const std::optional<QString> city =
      city_ ? std::optional<QString>(QString::fromStdString(city_->cityId)) : std::nullopt;
  // Only "gift_activation_pending" leads to another round; success and every other error return at
  // once. Each pending answer is followed by a pause, the last one included.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto redeeming = GiftApi::redeem(code, group, city);
    const auto answer = co_await std::move(redeeming);
    if (answer.isSuccess()) {
      if (self) redeemed_ = *answer.data;
      // A spent code is forgotten also when the page went away meanwhile.
      auto clearing = GiftLinks::instance().clearPending();
      co_await std::move(clearing);
      // The gift is already redeemed, so a list refresh that throws on starting must not keep the
      // page from reaching done.
      try {
        async::detach(refreshVpnList()());
      } catch (...) {
      }
      if (self) setStep(Step::done);
      co_return;
    }
    if (!self) co_return;
    // An answer without a code also differs from this text, so it ends the attempts as an ordinary
    // error.
    if (answer.code != QStringLiteral("gift_activation_pending")) {
      claimError_ = giftErrorText(answer.code, answer.message);
      // An unavailable location can be cured by picking another, so the user returns to that
      // choice; other errors go back to the card.
      setStep(answer.code == QStringLiteral("gift_location_unavailable") ? Step::location
                                                                         : Step::card);
      co_return;
    }
    // A page closed during this pause still sends the next attempt once.
    co_await wait(kPendingRetryEvery);
  }
  if (!self) co_return;
  // The pending code is not cleared here, and returning to the location step lets the user
  // activate again with the same choice.
  claimError_ = app::tr(QStringLiteral("gift_err_gift_activation_pending"));
  setStep(Step::location);
}

async::Task<void> GiftRedeemPageState::close() {
  QPointer<GiftRedeemPageState> self(this);
  // At done, activate() has already cleared the pending code.
  if (step_ != Step::done) {
    auto clearing = GiftLinks::instance().clearPending();
    co_await std::move(clearing);
  }
  if (self && ports_.pop) ports_.pop();
}

// When the pop did not happen, going back means returning to the card inside the page. After a
// real pop the clearing is detached, because nothing here waits for it.
void GiftRedeemPageState::popped(bool didPop) {
  if (!didPop) {
    setStep(Step::card);
    return;
  }
  if (step_ != Step::done && !signingIn_) async::detach(GiftLinks::instance().clearPending());
}

void GiftRedeemPageState::toVpns() {
  if (ports_.home) ports_.home();
}

}  // namespace tolvan::app
