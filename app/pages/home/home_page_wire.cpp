// The home page's joins to what other screens built: the callbacks and looks
// it gives the no-payment trial, the sign-in pages it opens, the
// change-location page of the connection check's advice and the place a
// tile's split-exit row names.

#include <algorithm>

#include "app/features/nopay/nopay_home_hooks.h"
#include "app/localization/translations.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/pages/home/operation_notices.h"
#include "app/services/autofix_trigger.h"
#include "app/services/my_api.h"
#include "app/services/purchased_service_intent.h"
#include "app/utils/link_pages.h"

namespace tolvan::app {

using home::q;
using home::trace;
using services::MyAPI;

namespace {

// The trial may call back after the page is gone: a callback runs only while
// the page lives.
async::Task<> wireWhileAlive(std::weak_ptr<bool> life, std::function<async::Task<>()> run) {
  const auto token = life.lock();
  if (!token || !*token) co_return;
  auto task = run();
  co_await std::move(task);
}
async::Task<bool> wireWhileAliveBool(std::weak_ptr<bool> life,
                                     std::function<async::Task<bool>()> run) {
  const auto token = life.lock();
  if (!token || !*token) co_return false;
  auto task = run();
  co_return co_await std::move(task);
}

}  // namespace

NopayHomeCallbacks HomePageState::nopayCallbacks() {
  const std::weak_ptr<bool> life = life_;
  NopayHomeCallbacks callbacks;
  callbacks.openSignIn = [this, life](bool signUp) {
    return wireWhileAlive(life, [this, signUp] { return openAuthPage(std::nullopt, signUp); });
  };
  callbacks.openSignInAutoStart = [this, life](QString provider) {
    return wireWhileAlive(life, [this, provider] { return openAuthPage(provider); });
  };
  callbacks.addNewServer = [this, life] {
    return wireWhileAlive(life, [this] { return addNewServer_(false); });
  };
  callbacks.resetAndReload = [this, life] {
    return wireWhileAlive(life, [this] { return resetRuntimeServicesAndReload(); });
  };
  callbacks.ownVpnCount = [this] { return static_cast<int>(services_.size()); };
  callbacks.signedIn = [this] { return signedIn(); };
  callbacks.connectOwn = [this, life] {
    return wireWhileAliveBool(life, [this] { return nopayConnectOwn(); });
  };
  callbacks.hasFreeVpn = [this] {
    for (const auto& service : services_)
      if (service.isFree()) return true;
    return false;
  };
  return callbacks;
}

async::Task<> HomePageState::openAuthPage(std::optional<QString> autoStart, bool signUp) {
  auto life = life_;
  const QString route = signUp ? routes::kSignUp : routes::kLogin;
  PageSpec spec = signUp      ? routes::signUpPage()
                  : autoStart ? routes::loginPage(*autoStart)
                              : routes::loginPage();
  try {
    auto page = pushRoute(route, std::move(spec));
    co_await std::move(page);
  } catch (const std::exception& e) {
    trace(q(std::string("auth: page failed: ") + e.what()));
  }
  if (!*life) co_return;
  co_await resetRuntimeServicesAndReload();
}

async::Task<bool> HomePageState::nopayConnectOwn() {
  if (services_.empty() || !mounted()) co_return false;
  // The service just bought, once listed, not whichever the list shows
  // first: an account that had a VPN before lists that one first.
  models::ActiveService chosen = services_.front();
  if (const auto bought = services::PurchasedServiceIntent::instance().pendingFor(
          MyAPI::accessTokenOwner(MyAPI::accessToken))) {
    const auto listed = std::find_if(services_.begin(), services_.end(),
                                     [&](const auto& s) { return s.id == bought->toStdString(); });
    if (listed != services_.end()) chosen = *listed;
  }
  auto life = life_;
  services::AutofixTrigger::markFresh(chosen.id);
  selectedService_ = chosen;
  update();
  ConnectArgs args;
  args.service = chosen;
  args.userInitiated = true;
  co_await connect_(std::move(args));
  co_return *life&& mounted() && connectState_ == ConnectState::connect;
}

std::optional<ConnectState> HomePageState::trialRingState() const {
  const std::optional<QString> look = nopay_ ? nopay_->ringLook() : std::nullopt;
  if (!look) return std::nullopt;
  if (*look == QLatin1String("connecting") || *look == QLatin1String("reconnecting"))
    return ConnectState::connecting;
  if (*look == QLatin1String("connected")) return ConnectState::connect;
  if (*look == QLatin1String("disconnecting")) return ConnectState::disconnecting;
  return ConnectState::disconnect;
}

QVariantMap HomePageState::trialBannerAction() const {
  if (!nopay_) return {};
  const auto action = nopay_->bannerAction(signedIn());
  if (!action) return {};
  return {{QStringLiteral("minutes"), action->minutes}};
}

void HomePageState::tapTrialBannerAction() {
  if (!nopay_) return;
  const auto action = nopay_->bannerAction(signedIn());
  if (action && action->onTap) action->onTap();
}

async::Task<> HomePageState::openChangeLocation(QVariant scope, QString serviceId) {
  routes::ChangeLocationInputs in;
  in.scope = std::move(scope);
  in.serviceId = std::move(serviceId);
  in.freePosition = QStringLiteral("hidden");
  try {
    auto page =
        pushRoute(routes::kChangeLocation, routes::changeLocationPage(routes::kChangeLocation, in));
    co_await std::move(page);
  } catch (const std::exception& e) {
    trace(q(std::string("check: change location page failed: ") + e.what()));
  }
}

QString HomePageState::splitExitRowPlace(const QString& serviceId) const {
  const models::ActiveService* s = home::serviceWithId(services_, serviceId.toStdString());
  if (s == nullptr || !s->splitExit) return {};
  const models::ActiveService* exit = home::serviceWithId(services_, s->splitExit->via);
  if (exit == nullptr) return {};
  return q(servicePlaceName(*exit, Translations::instance().locale().toStdString()));
}

}  // namespace tolvan::app
