#include "app/features/nopay/boot/nopay_boot.h"

#include "app/features/nopay/events/nopay_events.h"
#include "app/services/analytics_extras.h"
#include "app/services/api_endpoint.h"
#include "app/services/http/nopay_auth_binding.h"
#include "app/services/my_api.h"
#include "platform/sys/secure_store.h"

namespace tolvan::nopay {

namespace {

std::shared_ptr<sys::SecureStore>& secureStoreSlot() {
  static std::shared_ptr<sys::SecureStore> store;
  return store;
}

std::optional<QStringList> doorUrls(const std::vector<NopayBase>& bases) {
  QStringList out;
  for (const NopayBase& b : bases)
    if (b.via == NopayVia::door) out.append(b.url);
  return out;
}

}  // namespace

void NopayBoot::setSecureStoreForTesting(std::shared_ptr<sys::SecureStore> store) {
  secureStoreSlot() = std::move(store);
}

NopayTrialStore& NopayBoot::trialStore() {
  static NopayTrialStore* store = new NopayTrialStore(
      secureStoreSlot() ? secureStoreSlot() : sys::SecureStore::platformDefault());
  return *store;
}

NopayOfferCache& NopayBoot::offerCache() {
  static NopayOfferCache* cache = new NopayOfferCache();
  return *cache;
}

NopayInstallKey& NopayBoot::installKey() {
  static NopayInstallKey* key = new NopayInstallKey();
  return *key;
}

NopayDoorList& NopayBoot::doors() {
  static NopayDoorList* list = new NopayDoorList();
  return *list;
}

NopayEndpoints& NopayBoot::endpoints() {
  static NopayEndpoints* bases = new NopayEndpoints(NopayEndpoints::over(doors()));
  return *bases;
}

QString NopayBoot::accountKey() {
  const auto& token = services::MyAPI::accessToken;
  if (!token) return QString();
  const QString owner = services::MyAPI::accessTokenOwner(token);
  return owner.isEmpty() ? QStringLiteral("?") : owner;
}

void NopayBoot::install() {
  if (installed_) return;
  installed_ = true;
  trialStore();
  offerCache();
  installKey();

  static NopayBindingHeaders* binding =
      new NopayBindingHeaders(trialStore(), offerCache(), installKey());
  NopayAuthBinding::source = [] { return binding->forAuth(); };

  endpoints();
  services::ApiEndpoint::candidateHook = [] { return doorUrls(endpoints().regularCandidates()); };
  services::ApiEndpoint::doorHook = [] { return doorUrls(endpoints().candidates()); };
  services::ApiEndpoint::fallbackDoorHook = [] {
    return doorUrls(endpoints().fallbackDoorCandidates());
  };
  // The running attempt's ids join the app's own analytics, and the
  // diagnostics' checkout events drive the trial's checkout steps.
  services::AnalyticsExtras::propsFor = NopayCorrelation::propsFor;
  services::AnalyticsExtras::observe = NopayCheckoutBridge::observe;

  async::detach([]() -> async::Task<> {
    try {
      co_await doors().load();
    } catch (...) {
    }
  }());
  watchAccount();
}

void NopayBoot::resetForTesting() {
  if (!installed_) return;
  installed_ = false;
  NopayAuthBinding::source = {};
  services::ApiEndpoint::candidateHook = {};
  services::ApiEndpoint::doorHook = {};
  services::ApiEndpoint::fallbackDoorHook = {};
  services::AnalyticsExtras::propsFor = {};
  services::AnalyticsExtras::observe = {};
  services::MyAPI::accountRevision().removeListener(accountWatch_);
  accountWatch_ = 0;
  account_.clear();
}

void NopayBoot::watchAccount() {
  account_ = accountKey();
  accountWatch_ = services::MyAPI::accountRevision().addListener([](const int&) {
    const QString key = accountKey();
    if (key == account_) return;
    account_ = key;
    async::detach(offerCache().clearOffer());
  });
}

}  // namespace tolvan::nopay
