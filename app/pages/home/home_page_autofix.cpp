// The home side of the repair flows: the autofix owner and its check window,
// the wizard's callbacks, the reconnect run that brings a VPN back and
// verifies traffic, the connection check's advice and the split-exit notice.
//
// Every step re-tests its owner after each wait and steps aside the moment
// another flow, another account or the user takes over.

#include <algorithm>
#include <typeinfo>

#include <QQmlEngine>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/autofix/autofix_network.h"
#include "app/features/autofix/autofix_page.h"
#include "app/localization/translations.h"
#include "app/models/location_split_config.h"
#include "app/models/service_location_label.h"
#include "app/pages/home/home_autofix.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/pages/home/operation_notices.h"
#include "app/services/app_action_events.h"
#include "app/services/autofix_events.h"
#include "app/services/autofix_trigger.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix_profile_cache.h"
#include "app/services/reconnect_hold/reconnect_hold.h"
#include "app/services/split_exit_notice.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/utils/app_errors.h"
#include "app/utils/link_pages.h"
#include "app/utils/qml_urls.h"

namespace tolvan::app {

using home::q;
using home::serviceWithId;
using home::trace;
using models::ActiveService;
using services::MyAPI;
using services::ReconnectHold;
using std::chrono::milliseconds;
using vpn::ConnectionStatus;
using vpn::VPNProtocolType;

namespace {

// Thrown when the flow, account, selection or protocol no longer matches the owner. It derives
// from std::exception, so the general handler in autofixStopForCheck catches it too and has to
// test the context before it carries on.
class OwnershipChanged : public std::logic_error {
 public:
  explicit OwnershipChanged(const std::string& what) : std::logic_error(what) {}
};

std::string wireOf(VPNProtocolType protocol) {
  return home::wireId(protocol);
}

const char* word(bool value) {
  return value ? "true" : "false";
}

// Both strings are taken by value so that they live in the coroutine frame while the report is
// collected.
async::Task<std::optional<models::AutofixDeviceReport>> deviceReportOf(std::string serviceId,
                                                                       std::string protocol) {
  co_return co_await AutofixController::collectDevice(std::move(serviceId), std::move(protocol));
}

}  // namespace

// --- The owner.

HomeAutofixOwner::HomeAutofixOwner(HomePageState& p, DisconnectSource s)
    : page(&p),
      pageLife(p.lifeToken()),
      source(s),
      flow(++p.flowSeq_),
      accountRevision(MyAPI::accountRevision().value()),
      accountOwner(MyAPI::accessTokenOwner(MyAPI::accessToken)),
      serviceId(p.selectedService() ? p.selectedService()->id : std::string()),
      protocol(p.selectedProtocol_),
      targetServiceId(serviceId),
      targetProtocol(protocol),
      intent(MyVPN::intentRevision),
      scope(MyAPI::captureAccountRequestScope()) {}

// The owner can outlive the page and holds only a weak token for it. This must be true before the
// raw page pointer is used.
bool HomeAutofixOwner::mounted() const {
  const auto life = pageLife.lock();
  return life && *life;
}

// The order matters: mounted() comes first because the next tests read through page. Each new
// owner raises flowSeq_, so creating one retires the earlier ones: an owner with flow 4 fails here
// as soon as flow 5 exists.
bool HomeAutofixOwner::sameFlow() const {
  return mounted() && scope && scope->isCurrent() && flow == page->flowSeq_ &&
         MyAPI::accountRevision().value() == accountRevision &&
         MyAPI::accessTokenOwner(MyAPI::accessToken) == accountOwner;
}

// Compares the selection with the target, not with the service and protocol the owner started
// from. A run that moves the selection itself must therefore update the targets, or it will look
// superseded.
bool HomeAutofixOwner::contextCurrent() const {
  return sameFlow() && page->selectedService() && page->selectedService()->id == targetServiceId &&
         page->selectedProtocol_ == targetProtocol;
}

// The strictest of the tests: besides the same context, no connect or stop intent may have been
// recorded since the owner last adopted one or resynced.
bool HomeAutofixOwner::current() const {
  return contextCurrent() && intent == MyVPN::intentRevision;
}

// Accepts just the next revision, which a connect or stop started by this owner reports back. With
// intent 7, revision 8 is adopted, while 9 means somebody else acted in between and is ignored, so
// current() then fails.
void HomeAutofixOwner::adoptIntent(int revision) {
  if (revision != intent + 1 || !mounted() || flow != page->flowSeq_ ||
      MyAPI::accountRevision().value() != accountRevision ||
      MyAPI::accessTokenOwner(MyAPI::accessToken) != accountOwner)
    return;
  intent = revision;
}

// Takes over the present intent revision, however far it moved, as long as flow, account,
// selection and protocol are unchanged. It returns false and changes nothing otherwise, so callers
// must test the result.
bool HomeAutofixOwner::resync() {
  if (!contextCurrent()) return false;
  intent = MyVPN::intentRevision;
  return true;
}

OwnerPtr HomeAutofixOwner::create(HomePageState& page, DisconnectSource source) {
  auto owner = std::make_shared<HomeAutofixOwner>(page, source);
  // The stop callback is stored in the owner itself. A strong pointer in it would form a cycle and
  // the owner would never be freed.
  std::weak_ptr<HomeAutofixOwner> weak = owner;
  owner->stop = MyVPN::captureCurrentConditionalStop(
      [weak] {
        auto o = weak.lock();
        // The captured stop depends on the context alone, so a newer intent does not make this
        // callback refuse.
        return o && o->contextCurrent();
      },
      owner->serviceId, source);
  return owner;
}

namespace {

// These callbacks hold the owner strongly, so it stays alive for as long as a pending call keeps
// one of them.
Check currentOf(const OwnerPtr& owner) {
  return [owner] { return owner->current(); };
}
Check contextOf(const OwnerPtr& owner) {
  return [owner] { return owner->contextCurrent(); };
}
// Passed as onOwnIntent, so that the revision raised by the owner's own call is accepted instead
// of being taken for a foreign one.
Adopt adoptOf(const OwnerPtr& owner) {
  return [owner](int revision) { owner->adoptIntent(revision); };
}

}  // namespace

// The owner is compared by identity, so a window opened by an earlier flow counts as not open for
// a newer one.
bool HomePageState::autofixWindowOpenFor(const HomeAutofixOwner& owner) const {
  return autofixOffWindow_ && !autofixOffWindow_->closed &&
         autofixOffWindow_->owner.get() == &owner;
}

// --- Opening the wizard.

// The offered plan's checkout: the subscription page for its package, found
// in the catalogue; a package no longer listed opens nothing.
async::Task<> HomePageState::openAutofixCheckout(OwnerPtr owner,
                                                 const models::AutofixPurchase& purchaseRef) {
  // Copied at once: g++ 12 can destroy an aggregate passed by value to a coroutine twice.
  const models::AutofixPurchase purchase = purchaseRef;
  // The life flag and the account scope together decide whether the page may still be pushed after
  // the catalogue arrives.
  auto life = life_;
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const std::function<bool()> current = [life, scope] { return *life && scope->isCurrent(); };
  const auto holds = [&purchase](const std::vector<models::VpnCountry>& countries) {
    for (const auto& c : countries)
      for (const auto& p : c.packages)
        if (p.id == purchase.packageId) return true;
    return false;
  };
  std::vector<models::VpnCountry> countries;
  // The cached catalogue is used only when it already lists the wanted package; a cache without it
  // leads to a new request instead of an early "not listed".
  if (auto cached = MyAPI::peekCachedFullPackageList(scope); cached && holds(*cached)) {
    countries = std::move(*cached);
  } else {
    auto listing = MyAPI::getFullPackageList(scope, current);
    const auto list = co_await std::move(listing);
    // A reply without data becomes an empty list, which ends in the "not listed" trace below.
    countries = list.data.value_or(std::vector<models::VpnCountry>{});
  }
  if (!current() || !owner) co_return;
  for (const auto& country : countries)
    for (const auto& package : country.packages) {
      if (package.id != purchase.packageId) continue;
      trace(q("autofix: checkout of " + purchase.packageId));
      PageSpec page{routes::pageUrl(routes::kSubscription),
                    {{"accountScope", QVariant::fromValue(scope)},
                     {"packageId", QString::fromStdString(package.id)},
                     {"groupId", QString::fromStdString(country.id)},
                     {"cityId", QString::fromStdString(package.cityId())},
                     {"locations", QVariantList()},
                     {"selectedRoute", QVariantList()}}};
      const QString route = routes::kSubscription;
      // A page that fails to open is traced and goes no further, so the wizard does not see an
      // exception from its checkout step.
      try {
        auto pushing = pushRoute(route, std::move(page));
        co_await std::move(pushing);
      } catch (const std::exception& e) {
        trace(q(std::string("autofix: checkout not opened: ") + e.what()));
      }
      // Stops at the first match, so a package listed under two countries opens one page.
      co_return;
    }
  trace(q("autofix: the offered package " + purchase.packageId + " is not listed"));
}

std::shared_ptr<AutofixController> HomePageState::createOwnedAutofixController(
    const ActiveService& service) {
  // Creating the owner raises the flow number, which makes any earlier wizard or check run fail
  // its ownership tests.
  OwnerPtr owner = HomeAutofixOwner::create(*this, DisconnectSource::autofix);
  AutofixController::Inputs in;
  in.serviceId = service.id;
  in.serverActions = service.vpnTier != "shared";
  for (const VPNProtocolType type : MyVPN::availableProtocolsForService(service))
    in.offeredProtocols.push_back(wireOf(type));
  // Reports the protocol the owner started with; later switches change targetProtocol and leave
  // this one alone.
  in.currentProtocol = [owner] { return wireOf(owner->protocol); };
  in.aliveNow = [this, owner] { return autofixAliveNow(owner); };
  in.checkWindowOpen = [this, owner] { return autofixWindowOpenFor(*owner); };
  in.checkNetwork = [this, owner] { return autofixNetworkCheck(owner); };
  in.collectDevice = [owner] { return deviceReportOf(owner->serviceId, wireOf(owner->protocol)); };
  in.forceStop = [this, owner] { return autofixForceStop(owner); };
  in.restore = [this, owner] { return autofixRestore(owner); };
  in.openCheckout = [this, owner](models::AutofixPurchase purchase) {
    return openAutofixCheckout(owner, purchase);
  };
  std::weak_ptr<HomeAutofixOwner> weak = owner;
  // Common body of the three reconnect inputs. It looks up the owner and the chosen solution at
  // call time, not when the controller is built. If the owner is gone, autofixReconnect gets a
  // null pointer and answers with no value.
  const auto run = [this, weak](std::optional<std::string> protocol, bool resyncFirst,
                                bool withSolution, AutofixController::Wanted wanted,
                                AutofixController::Unknown onUnknown) {
    OwnerPtr o = weak.lock();
    AutofixReconnectArgs args;
    args.protocol = std::move(protocol);
    args.resyncFirst = resyncFirst;
    if (auto c = o ? o->controller.lock() : nullptr; withSolution && c && c->chosen())
      args.solution = *c->chosen();
    args.wanted = std::move(wanted);
    args.onUnknown = std::move(onUnknown);
    return autofixReconnect(o, std::move(args));
  };
  // A run for a named protocol carries no solution and does not resync, so an intent recorded
  // since the owner last caught up stops it.
  in.reconnectProtocol = [run](std::string protocol, AutofixController::Wanted wanted,
                               AutofixController::Unknown onUnknown) {
    return run(std::move(protocol), false, false, std::move(wanted), std::move(onUnknown));
  };
  in.reconnect = [run](AutofixController::Wanted wanted, AutofixController::Unknown onUnknown) {
    return run(std::nullopt, false, true, std::move(wanted), std::move(onUnknown));
  };
  // Differs from the plain reconnect by resyncing first: a changed intent is accepted at the
  // start, while a changed selection or account still stops the run.
  in.resyncReconnect = [run](AutofixController::Wanted wanted,
                             AutofixController::Unknown onUnknown) {
    return run(std::nullopt, true, true, std::move(wanted), std::move(onUnknown));
  };
  auto controller = AutofixController::create(std::move(in));
  // Set only now because the inputs needed the owner before the controller existed. The owner
  // refers to it weakly, while the controller's inputs hold the owner strongly, so there is no
  // cycle.
  owner->controller = controller;
  // The listener lives inside the controller, hence the weak owner; the life token guards the raw
  // page pointer.
  controller->addListener([this, weak, life = std::weak_ptr<bool>(life_)] {
    if (life.expired() || !*life.lock()) return;
    if (OwnerPtr o = weak.lock()) autofixPhaseChanged(o);
  });
  return controller;
}

// Guests and services of the shared tier get no wizard. The event is sent only after these tests,
// so refused calls are not counted.
void HomePageState::openAutofix(const std::string& entry) {
  if (!mounted() || !selectedService_ || selectedService_->isGuest() ||
      selectedService_->vpnTier == "shared")
    return;
  services::AutofixEvents::send("autofix_opened", {{"entry", entry}}, selectedService_->id);
  const QString label =
      autofixLocationLabel(*selectedService_, Translations::instance().locale().toStdString());
  openedAutofix_ = createOwnedAutofixController(*selectedService_);
  async::detach(pushAutofixPage(openedAutofix_, label));
}

async::Task<> HomePageState::pushAutofixPage(std::shared_ptr<AutofixController> controller,
                                             QString label) {
  auto life = life_;
  AutofixPageModel::Hosts hosts;
  hosts.askQel = [](QString draft) { openSupportDraft(draft); };
  hosts.openConnectionCheck = [this, life] {
    if (*life) openConnectionCheck();
  };
  hosts.close = [] { home::popRouteNamed(home::kAutofixRoute); };
  // The coroutine frame shares ownership of the model, which keeps it alive until the push has
  // finished.
  auto model = std::make_shared<AutofixPageModel>(std::move(controller), label, hosts);
  // Without this the QML engine could take ownership of the object and delete it, although a
  // shared_ptr already manages its lifetime.
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  PageSpec page{appQmlUrl(QStringLiteral("features/autofix/AutofixPage.qml")),
                {{"model", QVariant::fromValue<QObject*>(model.get())}}};
  // opened() and closed() are paired around the push, and closed() also runs when the page failed
  // to open.
  model->opened();
  try {
    co_await pushRoute(home::kAutofixRoute, std::move(page));
  } catch (const std::exception& e) {
    trace(q(std::string("autofix: the page did not open: ") + e.what()));
  }
  model->closed();
}

QString HomePageState::autofixLocationLabel(const ActiveService& service,
                                            const std::string& lang) const {
  // The labels match services_ by index, so they are computed for the whole list and the loop is
  // bounded by both sizes. The city is preferred, the title is the fallback, and a service not in
  // the list gives an empty label.
  const auto labels = models::serviceLocationLabels(services_, lang);
  for (size_t i = 0; i < services_.size() && i < labels.size(); ++i) {
    if (services_[i].id != service.id) continue;
    if (labels[i].city && !labels[i].city->empty()) return q(*labels[i].city);
    return q(labels[i].title);
  }
  return {};
}

// --- The network check and the check window.

async::Task<AutofixNetworkFacts> HomePageState::autofixNetworkCheck(OwnerPtr owner) {
  // Whatever the user did before the check becomes the new baseline. From here on a foreign intent
  // makes current() false.
  if (!owner->resync()) throw OwnershipChanged("Autofix ownership changed");
  const bool up = connectState_ == ConnectState::connect && !attempts_.inFlight();
  trace(q("autofix: network check, state=" + valueName(connectState_) + " inFlight=" +
          word(attempts_.inFlight()) + " reconnectingInPlace=" + word(reconnectingInPlace_)));
  AutofixMeasureArgs args;
  args.accountScope = owner->scope;
  args.isCurrent = currentOf(owner);
  args.tunnelUp = up;
  // A connect state with an attempt still in flight counts as connecting, not as up: with state
  // connect and inFlight true, tunnelUp is false and tunnelConnecting is true.
  args.tunnelConnecting =
      !up && (connectState_ == ConnectState::connect || connectState_ == ConnectState::connecting);
  // Lets the measurement ask for the VPN to be stopped; this is the call that opens the check
  // window.
  args.disconnect = [this, owner] { return autofixStopForCheck(owner); };
  // Evaluated when the measurement asks, because the window does not have to exist yet when the
  // arguments are built.
  args.appInsideHold = [this, owner] {
    return autofixWindowOpenFor(*owner) && autofixOffWindow_->hold &&
           autofixOffWindow_->hold->appInsideHold();
  };
  std::function<async::Task<AutofixNetworkFacts>()> measured = [args] {
    return AutofixNetwork::measureForTesting ? AutofixNetwork::measureForTesting(args)
                                             : AutofixNetwork::measure(args);
  };
  async::Task<AutofixNetworkFacts> measuring = ReconnectHold::bypassCheck(measured);
  const AutofixNetworkFacts facts = co_await std::move(measuring);
  // Facts measured while something else took over may describe another tunnel, so they are dropped
  // before anything is recorded.
  if (!owner->current()) throw OwnershipChanged("Autofix ownership changed");
  // An unset tunnelInternet means the tunnel gave no answer; recording it as a failure would give
  // the trigger a wrong result.
  if (facts.tunnelInternet)
    services::AutofixTrigger::recordTraffic(*facts.tunnelInternet, wireOf(owner->protocol),
                                            owner->serviceId);
  co_return facts;
}

// Success is always true; a stop that cannot be confirmed or a lost owner is reported by an
// exception, not by false. First the stop captured with the owner is tried, and if that fails
// while the context still holds, the force stop follows.
async::Task<bool> HomePageState::autofixStopForCheck(OwnerPtr owner) {
  if (!owner->resync()) throw OwnershipChanged("Autofix ownership changed");
  // The window comes before the stop so that the hold is already in place when the tunnel goes
  // down.
  co_await autofixOpenWindow(owner);
  if (!owner->resync()) throw OwnershipChanged("Autofix ownership changed");
  std::optional<std::string> noted;
  try {
    DisconnectArgs args;
    args.source = DisconnectSource::autofix;
    args.isCurrent = currentOf(owner);
    args.onOwnIntent = adoptOf(owner);
    args.capturedStop = owner->stop;
    // Read after the window attempt: if no hold could be obtained, no window is open and the stop
    // does not ask to keep one.
    args.keepReconnectHold = autofixWindowOpenFor(*owner);
    co_await disconect_(std::move(args));
    if (!owner->resync()) throw OwnershipChanged("Autofix ownership changed");
    const bool down = co_await MyVPN::waitUntilDisconnected(milliseconds(15'000), currentOf(owner));
    if (!owner->resync()) throw OwnershipChanged("Autofix ownership changed");
    const ConnectionStatus status = co_await MyVPN::status(currentOf(owner), true);
    // Both the wait and a separate status query must confirm that the VPN is off; either one
    // failing leads to the fallback below.
    if (!down || status != ConnectionStatus::disconnected)
      throw std::logic_error("Autofix original stop not confirmed");
  } catch (const std::exception& e) {
    // With the context lost, the fallback would act on somebody else's connection, so the error is
    // passed on. Otherwise its text is kept for the trace and the status decides.
    if (!owner->contextCurrent()) throw;
    noted = e.what();
  }
  if (!noted) {
    trace("autofix: VPN stopped for the check");
    co_return true;
  }
  // Uses the wider context test, since the failed stop may have left the intent revision changed
  // and the strict test would then fail.
  const ConnectionStatus status = co_await MyVPN::status(contextOf(owner), true);
  if (!owner->resync()) throw OwnershipChanged("Autofix ownership changed");
  // The refused stop does not matter if the tunnel is down anyway. Home's state is brought into
  // line here, because the normal stop path may not have completed.
  if (status == ConnectionStatus::disconnected) {
    trace(q("autofix: captured stop refused (" + *noted + "), but the VPN is already off"));
    if (mounted()) {
      connectState_ = ConnectState::disconnect;
      setHomeError(std::nullopt);
      update();
    }
    co_return true;
  }
  trace(q("autofix: captured stop refused (" + *noted + "), VPN " + vpn::valueName(status) +
          ": stopping the current tunnel"));
  // The result goes through a named optional and is tested for truth; false means the tunnel is
  // still up or the owner was superseded.
  if (const auto awaited = co_await autofixForceStop(owner); !awaited)
    throw std::logic_error("Autofix: the VPN does not stop");
  co_return true;
}

// A second call for the same owner changes nothing. If another owner's window is open, it is
// closed in the background without bringing its VPN back.
async::Task<> HomePageState::autofixOpenWindow(OwnerPtr owner) {
  if (autofixWindowOpenFor(*owner)) co_return;
  if (autofixOffWindow_) async::detach(autofixCloseWindow(autofixOffWindow_, false));
  // The service the owner started with is preferred; the present selection is used only if the
  // list no longer has it.
  const ActiveService* listed = serviceWithId(services_, owner->serviceId);
  std::optional<ActiveService> service =
      listed ? std::optional<ActiveService>(*listed) : selectedService_;
  if (!service) co_return;
  std::shared_ptr<SwitchHold> hold = co_await MyVPN::holdForCheck(*service, owner->protocol);
  // A hold with neither a token nor an app gate holds nothing, so no window is recorded and the
  // check goes on without one.
  if (!hold || (!hold->token && !hold->appGate)) co_return;
  auto window = std::make_shared<AutofixOffWindow>();
  window->owner = owner;
  window->hold = hold;
  // Home may have gone away while the hold was being set up. No window would own the hold then, so
  // it is released here.
  if (!mounted()) {
    async::detach(MyVPN::endCheckHold(hold));
    co_return;
  }
  autofixOffWindow_ = window;
  ReconnectHold::setCheckWindow(true);
  // The bypass proxy is needed only when the hold keeps the app's own
  // traffic inside it, which the service's hold here never does.
  if (hold->appInsideHold())
    trace("autofix: bypass proxy not started, the check cannot reach the server");
  // The timer is not cancelled; it is made stale. Armed with generation 1, a later disarm raises
  // the number to 2, and the callback returns when it compares the two.
  const int generation = ++window->expiryGeneration;
  window->expiryArmed = true;
  // The callback holds the window and the page's life weakly, so a pending timer keeps neither of
  // them alive.
  std::weak_ptr<AutofixOffWindow> weak = window;
  MyVPN::clock().after(HomePage::autofixWindowLimit,
                       [this, weak, generation, life = std::weak_ptr<bool>(life_)] {
                         auto w = weak.lock();
                         if (!w || life.expired() || !*life.lock()) return;
                         if (!w->expiryArmed || w->expiryGeneration != generation) return;
                         autofixExpireWindow(w);
                       });
  trace("autofix: VPN off for the check, rest of the device held");
}

// A running reconnect closes the window itself, so the expiry leaves it alone. The controller is
// told first, then the window closes with the VPN brought back.
void HomePageState::autofixExpireWindow(WindowPtr window) {
  if (window->closed || window->reconnecting) return;
  trace("autofix: the check ran out of time, bringing the VPN back");
  if (auto controller = window->owner->controller.lock()) controller->expireCheck();
  async::detach(autofixCloseWindow(window, true));
}

// Closes the window once the wizard reaches a phase that needs no further check, and asks for the
// VPN back. During a reconnect it steps aside, because autofixReconnect decides on the restore
// from the final state.
void HomePageState::autofixPhaseChanged(OwnerPtr owner) {
  const auto controller = owner->controller.lock();
  if (!autofixWindowOpenFor(*owner) || autofixOffWindow_->reconnecting || !controller) return;
  switch (controller->phase()) {
    case AutofixPhase::noInternet:
    case AutofixPhase::noSolution:
    case AutofixPhase::failed:
    case AutofixPhase::done:
    case AutofixPhase::notHelped:
    case AutofixPhase::unconfirmed:
      async::detach(autofixCloseWindow(autofixOffWindow_, true));
      break;
    default:
      break;
  }
}

namespace {

// Turns a task without a result into one that yields true, so that the value returned by withLimit
// tells completion from a timeout.
async::Task<bool> finished(async::Task<> task) {
  co_await std::move(task);
  co_return true;
}

// Closes in a fixed order: disarm the timer, bring the VPN back if asked, mark the window closed,
// then release the hold. Releasing earlier would lift the hold on the rest of the device before
// the tunnel had its chance to return.
async::Task<std::monostate> runClose(HomePageState* page, std::weak_ptr<bool> life,
                                     WindowPtr window, bool restore) {
  trace(QStringLiteral("autofix: closing the window, restore=") + word(restore));
  window->expiryArmed = false;
  ++window->expiryGeneration;
  if (restore && !life.expired() && *life.lock()) {
    std::function<async::Task<>()> bringBack = [page, window] {
      // The lenient form is used because the wizard may have moved the selection or the intent
      // during the check; the same flow and account are enough.
      return page->autofixRestoreConnect(window->owner, true);
    };
    try {
      async::Task<> restoring = ReconnectHold::bypassCheck(bringBack);
      async::Task<bool> call = finished(std::move(restoring));
      // The restore is given a limited time so that a hanging connect cannot keep the hold in
      // place indefinitely.
      const auto done = co_await home::withLimit(std::move(call), HomePage::autofixRestoreLimit);
      if (!done) trace("autofix: the VPN did not come back in time (TimeoutException)");
    } catch (const std::exception& e) {
      trace(QStringLiteral("autofix: the VPN did not come back in time (") +
            QString::fromStdString(errorText(std::current_exception())) + ")");
    }
  }
  window->closed = true;
  // A newer window may already have replaced this one. Comparing the pointers keeps its record and
  // its check-window flag untouched.
  if (!life.expired() && *life.lock() && page->autofixOffWindow_ == window) {
    page->autofixOffWindow_.reset();
    ReconnectHold::setCheckWindow(false);
  }
  trace("autofix: releasing the hold");
  // Runs even if the page is gone or the restore failed, since the hold belongs to the window and
  // does not depend on the page.
  co_await MyVPN::endCheckHold(window->hold);
  trace("autofix: window closed");
  co_return std::monostate{};
}

}  // namespace

async::Task<> HomePageState::autofixCloseWindow(WindowPtr window, bool restore,
                                                bool respectDeadTunnel) {
  // The first call decides how the window closes; later calls, whatever restore value they pass,
  // wait for the same shared task. That keeps the hold from being released twice when a phase
  // change and an expiry meet.
  if (!window->closing) {
    const auto controller = window->owner->controller.lock();
    const auto facts = controller ? controller->facts : std::nullopt;
    // Only a measured false counts. An unset value compares unequal to false, so a tunnel that was
    // never measured is still brought back.
    if (restore && respectDeadTunnel && facts && facts->tunnelInternet == false)
      restore = false;  // a dead tunnel is not brought back
    window->closing = SharedTask<std::monostate>(runClose(this, life_, window, restore));
  }
  co_await window->closing->get();
}

// Drops the window at once, with no restore and no waiting. The member is cleared before anything
// else, and disarming the timer keeps a late expiry from acting on the window.
void HomePageState::dropAutofixWindow() {
  WindowPtr window = std::exchange(autofixOffWindow_, nullptr);
  if (!window || window->closed) return;
  window->expiryArmed = false;
  ++window->expiryGeneration;
  window->closed = true;
  ReconnectHold::setCheckWindow(false);
  async::detach(MyVPN::endCheckHold(window->hold));
}

// With a window open the return goes through closing it, so the hold is released after the
// connect; without one the strict restore runs directly.
async::Task<> HomePageState::autofixRestore(OwnerPtr owner) {
  if (autofixWindowOpenFor(*owner)) {
    co_await autofixCloseWindow(autofixOffWindow_, true);
    co_return;
  }
  co_await autofixRestoreConnect(owner, false);
}

// Strict mode requires that nothing changed since the owner last caught up. Lenient mode requires
// only the same flow and account, and then puts the original service and protocol back as the
// selection.
async::Task<> HomePageState::autofixRestoreConnect(OwnerPtr owner, bool lenient) {
  if (lenient) {
    if (!owner->sameFlow()) {
      trace("autofix: no return of the VPN, another flow took over");
      co_return;
    }
  } else if (!owner->current()) {
    co_return;
  }
  // Only a VPN that is off is brought back; in any other state somebody has already started or
  // kept a connection.
  if (connectState_ != ConnectState::disconnect) {
    trace(q("autofix: no return of the VPN needed, state=" + valueName(connectState_)));
    co_return;
  }
  if (lenient) trace("autofix: bringing the VPN back");
  const ActiveService* listed = serviceWithId(services_, owner->serviceId);
  // A service that has left the list cannot be restored, and the run ends before the selection is
  // touched.
  if (listed == nullptr) co_return;
  selectedService_ = *listed;
  // The targets move together with the selection; otherwise contextCurrent() would compare against
  // the old values and the connect below would count as superseded.
  owner->targetServiceId = owner->serviceId;
  selectedProtocol_ = owner->protocol;
  owner->targetProtocol = owner->protocol;
  update();
  MyVPN::selectedProtocol_ = owner->protocol;
  // The lenient test let a foreign intent through, so the present revision is taken over here;
  // without that the connect would start with a failing isCurrent.
  if (lenient) owner->intent = MyVPN::intentRevision;
  ConnectArgs args;
  args.protocol = owner->protocol;
  args.isCurrent = currentOf(owner);
  args.ownerCurrent = contextOf(owner);
  args.onOwnIntent = adoptOf(owner);
  try {
    // A failed connect is not reported from here: exceptions end the restore quietly, and callers
    // read the outcome from home's state.
    co_await connect_(std::move(args));
  } catch (const std::exception&) {
  }
}

// Stops the tunnel under the context test alone, so a changed intent does not block it. Returns
// true only when the tunnel is confirmed down, and false when the owner lost its context, when
// another VPN is active or when both attempts fail.
async::Task<bool> HomePageState::autofixForceStop(OwnerPtr owner, DisconnectSource source) {
  if (!owner->resync()) co_return false;
  // The active VPN may be the service the run started with or the one it moved to; a third one
  // belongs to somebody else and is left running.
  if (!MyVPN::activeServiceId.empty() && MyVPN::activeServiceId != owner->serviceId &&
      MyVPN::activeServiceId != owner->targetServiceId) {
    trace("autofix: force stop refused, another VPN is up");
    co_return false;
  }
  const milliseconds started = MyVPN::clock().now();
  trace(q("autofix: force stop, state=" + valueName(connectState_)));
  // Decided once and used for both attempts, so the second stop treats the hold like the first.
  const bool keepHold = autofixWindowOpenFor(*owner);
  try {
    DisconnectArgs args;
    args.source = source;
    args.isCurrent = contextOf(owner);
    args.onOwnIntent = adoptOf(owner);
    args.keepReconnectHold = keepHold;
    co_await disconect_(std::move(args));
  } catch (const std::exception& e) {
    trace(QStringLiteral("autofix: force stop raised ") +
          QString::fromStdString(errorText(std::current_exception())));
  }
  if (!owner->resync()) co_return false;
  bool down = co_await MyVPN::waitUntilDisconnected(milliseconds(20'000), contextOf(owner));
  if (!owner->resync()) co_return false;
  if (!down) {
    try {
      // The second attempt goes straight to MyVPN instead of through home's own stop, with a
      // shorter wait: at most 20 s for the first wait and 10 s for this one, besides the time the
      // stops take.
      co_await MyVPN::disconnect(contextOf(owner), keepHold, source);
    } catch (const std::exception&) {
    }
    if (!owner->resync()) co_return false;
    down = co_await MyVPN::waitUntilDisconnected(milliseconds(10'000), contextOf(owner));
    if (!owner->resync()) co_return false;
  }
  trace(QStringLiteral("autofix: force stop done, down=") + word(down) + " in " +
        QString::number((MyVPN::clock().now() - started).count()) + " ms");
  // Home shows the VPN as off only after confirmation; otherwise it would offer to connect over a
  // tunnel that is still running.
  if (down && mounted()) {
    connectState_ = ConnectState::disconnect;
    reconnectingInPlace_ = false;
    setHomeError(std::nullopt);
    update();
  }
  co_return down;
}

async::Task<bool> HomePageState::autofixAliveNow(OwnerPtr owner) {
  if (!owner->resync()) co_return false;
  // Only a settled connection of the selected service is worth inspecting. An attempt in flight or
  // another active service answers false at once, without recording anything.
  if (!selectedService_ || connectState_ != ConnectState::connect || attempts_.inFlight() ||
      MyVPN::activeServiceId != selectedService_->id)
    co_return false;
  // Copied before the wait, so that the result is credited to the tunnel that was inspected even
  // if the selection moves in the meantime.
  const std::string serviceId = selectedService_->id;
  const VPNProtocolType protocol = selectedProtocol_;
  const TunnelHealth health = co_await tunnelHealth().inspect(false);
  trace(q(std::string("autofix: connect and check on a live tunnel: ") +
          (health == TunnelHealth::alive  ? "alive"
           : health == TunnelHealth::dead ? "dead"
                                          : "unknown")));
  // False therefore has two meanings, a dead tunnel or no usable answer, and only the first is
  // recorded as traffic.
  if (owner->contextCurrent() && selectedService_ && selectedService_->id == serviceId &&
      MyVPN::activeServiceId == serviceId && connectState_ == ConnectState::connect &&
      health != TunnelHealth::unknown) {
    services::AutofixTrigger::recordTraffic(health == TunnelHealth::alive, wireOf(protocol),
                                            serviceId);
    co_return health == TunnelHealth::alive;
  }
  co_return false;
}

// --- The reconnect run.

namespace {

// One connect attempt of a run and why it failed.
struct ReconnectStart {
  OwnerPtr owner;
  // Optional; an empty function means that nobody can withdraw the request.
  std::function<bool()> wanted;
  bool check = false;
  // Unset when the run names no protocol; the run then expects whatever protocol is selected.
  std::optional<VPNProtocolType> targetType;
  std::optional<ActiveService> target;
  // Set when an attempt does not start, and cleared at the next one. The run reads it to explain a
  // superseded start.
  std::optional<std::string> failure;
};

// True means that a connection is under way or exists, not that traffic flows; the loop in
// autofixReconnectRun watches the state from there.
async::Task<bool> startReconnect(HomePageState* page, std::shared_ptr<ReconnectStart> run) {
  run->failure.reset();
  const OwnerPtr owner = run->owner;
  if (!owner->current() || (run->wanted && !run->wanted())) {
    run->failure = "not current before connect";
    co_return false;
  }
  // Home may already be connecting, for instance after a protocol switch. A second connect would
  // disturb that, so the attempt counts as started.
  if (page->connectState_ == ConnectState::connect ||
      page->connectState_ == ConnectState::connecting)
    co_return true;
  const int stopRevision = MyVPN::lastStopRevision_;
  try {
    ConnectArgs c;
    c.protocol = run->targetType;
    // A check reconnect names its service; an autofix run connects the selection.
    if (run->check) c.service = run->target;
    c.isCurrent = currentOf(owner);
    c.ownerCurrent = contextOf(owner);
    c.onOwnIntent = adoptOf(owner);
    co_await page->connect_(std::move(c));
  } catch (const std::exception&) {
    run->failure = "connect threw";
    co_return false;
  }
  // Tested before the resync below, because resync accepts any intent and would hide a stop made
  // by somebody else during the connect.
  if (MyVPN::lastStopRevision_ != stopRevision) {
    run->failure = "stopped by another source during connect";
    co_return false;
  }
  // Catches up with intent changes made during the connect; a changed selection, protocol or
  // account still ends the attempt.
  if (!owner->resync()) {
    run->failure = "context changed during connect";
    co_return false;
  }
  co_return owner->current();
}

}  // namespace

// Looks for errors that waiting will not cure, such as a denied permission or a busy device. The
// text is lower-cased first, so entries in the list must be lower case. An empty text matches none
// of them and can be retried.
bool HomePageState::autofixRetryable(const std::string& detail) {
  std::string text = detail;
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  for (const char* fatal :
       {"vpn_permission_denied", "net_admin_required", "system_extension",
        "local device key unavailable",
        "orvix_device_key_unavailable", "not signed in", "cannot create the tunnel interface",
        "device or resource busy", "address already in use"})
    if (text.find(fatal) != std::string::npos) return false;
  return true;
}

// Answers true for a tunnel with traffic, false for a reconnect that failed, and no value when the
// run was superseded or could not tell. It also takes charge of the owner's open check window and
// closes it whatever the outcome.
async::Task<std::optional<bool>> HomePageState::autofixReconnect(OwnerPtr owner,
                                                                 AutofixReconnectArgs args) {
  if (!owner) co_return std::nullopt;
  WindowPtr window;
  // A window that is already closing has its own shared task with its own decision, so it is not
  // adopted here.
  if (autofixOffWindow_ && autofixOffWindow_->owner == owner && !autofixOffWindow_->closed &&
      !autofixOffWindow_->closing)
    window = autofixOffWindow_;
  if (window) {
    // Makes the expiry and the phase listener leave the window alone; the new generation also
    // makes the pending timer stale.
    window->reconnecting = true;
    window->expiryArmed = false;
    ++window->expiryGeneration;
  }
  std::optional<bool> verdict;
  // The exception is kept and thrown again later, because a coroutine cannot wait inside a catch
  // block and the window must be closed first.
  std::exception_ptr error;
  try {
    verdict = co_await autofixReconnectRun(owner, std::move(args));
  } catch (...) {
    error = std::current_exception();
  }
  if (window) {
    trace(q("autofix: reconnect over, state=" + valueName(connectState_)));
    // The old VPN is brought back only if the run left home disconnected. The last argument turns
    // off the dead-tunnel rule, so an earlier measurement does not prevent this restore.
    const bool restore = mounted() && connectState_ == ConnectState::disconnect;
    co_await autofixCloseWindow(window, restore, false);
  }
  if (error) std::rethrow_exception(error);
  co_return verdict;
}

async::Task<std::optional<bool>> HomePageState::autofixReconnectRun(
    OwnerPtr ownerParam, AutofixReconnectArgs argsParam) {
  // Locals, not the parameters, are what the helpers below capture.
  const OwnerPtr owner = std::move(ownerParam);
  const AutofixReconnectArgs args = std::move(argsParam);
  // The source given to the owner selects the mode: a check reconnect names its service, probes
  // the port and does not use the general retries.
  const bool check = owner->source == DisconnectSource::checkReconnect;
  const std::function<bool()> wanted = args.wanted;
  // Tested after waits in place of current() wherever the caller may also withdraw its wish;
  // without a wanted function only the owner counts.
  const auto live = [&] { return owner->current() && (!wanted || wanted()); };
  // Every superseded or undecidable ending goes through here: it traces the reason, hands it to
  // onUnknown and returns no value, which keeps it apart from a real failure (false).
  const auto stopped = [&](const std::string& reason) -> std::optional<bool> {
    trace(q(std::string(check ? "check" : "autofix") + " reconnect: stopped (" + reason +
            "), context=" + word(owner->contextCurrent()) + ", intent=" + word(owner->current())));
    if (args.onUnknown) args.onUnknown(reason);
    return std::nullopt;
  };

  if (args.resyncFirst && !owner->resync()) co_return stopped("context changed at start");
  if (!live()) co_return stopped("not current at start");
  if (check) trace(q("check reconnect: start, state=" + valueName(connectState_)));
  // A fixed point in time, taken before the list refresh, so the refresh, the stop and the
  // protocol switch all use up part of the same allowance.
  const milliseconds deadline = MyVPN::clock().now() + HomePage::autofixReconnectDeadline;

  // An autofix run works on the fresh list; a check reconnect does not wait for it.
  if (!check && revalidateServicesAndWait)
    co_await revalidateServicesAndWait(true);
  else if (revalidateServices)
    revalidateServices(true);
  if (!owner->current()) co_return stopped("services refresh");

  std::optional<std::string> protocol = args.protocol;
  std::optional<models::LocationSplitConfig> split;
  // Both split solutions need the account's current split configuration to find the service to
  // connect.
  const bool splitFix =
      args.solution && (args.solution->kind == models::AutofixKind::splitExisting ||
                        args.solution->kind == models::AutofixKind::splitBuy);
  if (splitFix) {
    try {
      const Check test = currentOf(owner);
      const http::Json reply = co_await MyAPI::locationSplitRequest(QString(), owner->scope, test);
      const auto data = reply.find("data");
      // A reply without a data object is handled like a failed request: the run ends as unknown,
      // because no connection has been tried yet.
      if (data == reply.end() || !data->is_object()) throw std::runtime_error("no data");
      split = models::LocationSplitConfig::fromJson(*data);
    } catch (const std::exception&) {
      co_return stopped("split config");
    }
    if (!owner->current()) co_return stopped("split superseded");
    // A split solution runs over this protocol, whatever protocol the caller asked for.
    protocol = "tolvan-orvix";
  }

  std::optional<ActiveService> target;
  if (check) {
    // A check reconnect stays on the owner's service. If the list lacks it, the selected copy
    // serves, provided its id is the same.
    if (const ActiveService* s = serviceWithId(services_, owner->serviceId))
      target = *s;
    else if (selectedService_ && selectedService_->id == owner->serviceId)
      target = selectedService_;
  } else {
    target = autofixConnectionTarget(services_, args.solution ? &*args.solution : nullptr,
                                     owner->serviceId, split);
  }
  if (!target) co_return stopped("no target VPN");
  const std::string targetId = target->id;

  // The cached profile is dropped before the connect, so that the new attempt does not start from
  // a stale one.
  co_await orvix::OrvixProfileCache::invalidate(q(targetId), currentOf(owner));
  if (!owner->current()) co_return stopped("profile cache");

  // The probe needs an address and applies to this protocol or to no named one; a blank or missing
  // IPv4 address skips it and leaves an existing override as it is.
  if (check && (!protocol || *protocol == "tolvan-orvix") && target->ipv4 &&
      !QString::fromStdString(*target->ipv4).trimmed().isEmpty()) {
    const std::optional<QString> port = co_await MyAPI::probeWorkingOrvixPort(
        QString::fromStdString(*target->ipv4).trimmed(), q(targetId));
    if (!owner->current()) co_return stopped("port probe");
    // Port 22 and "nothing found" both clear the override. A probe answering "443" stores 443,
    // while one answering "22" stores nothing.
    MyAPI::setOrvixPortOverride(q(targetId),
                                !port || *port == QStringLiteral("22") ? std::nullopt : port);
  }

  if (!selectedService_ || selectedService_->id != targetId) {
    // The owner's target changes together with the selection and no wait separates them, so
    // contextCurrent() stays true across the move.
    owner->targetServiceId = targetId;
    selectedService_ = *target;
    update();
  }
  const std::optional<VPNProtocolType> targetType =
      protocol ? vpn::VPNProtocolFactory::typeFromBackendName(*protocol) : std::nullopt;
  bool skipToConnect = false;
  // Three cases follow. The same or no named protocol with a tunnel up is stopped first; a
  // different protocol goes through switchProtocol; with home already disconnected on the right
  // protocol neither is needed and the run goes straight to the connect.
  if ((!targetType || *targetType == selectedProtocol_) &&
      (connectState_ == ConnectState::connect || connectState_ == ConnectState::connecting)) {
    // Kept as a flag because the force stop has to be awaited, which is not possible inside the
    // catch block.
    bool threw = false;
    try {
      DisconnectArgs stop;
      stop.source = owner->source;
      stop.isCurrent = currentOf(owner);
      stop.onOwnIntent = adoptOf(owner);
      stop.capturedStop = owner->stop;
      co_await disconect_(std::move(stop));
    } catch (const std::exception&) {
      threw = true;
    }
    if (threw) {
      if (!owner->contextCurrent()) co_return stopped("stop threw");
      // The owner's own source is passed on, so a check reconnect does not appear as an autofix
      // stop.
      if (const auto awaited = co_await autofixForceStop(owner, owner->source); !awaited)
        co_return stopped("force stop failed");
      if (!owner->current()) co_return stopped("after force stop");
      // The force stop has already waited for the tunnel to go down, so the wait below is skipped.
      skipToConnect = true;
    }
    if (!skipToConnect) {
      if (!owner->current()) co_return stopped("after stop");
      // Connecting before the old tunnel is down could collide with it; after 15 s without
      // confirmation the run gives up as unknown.
      if (const auto awaited =
              co_await MyVPN::waitUntilDisconnected(milliseconds(15'000), currentOf(owner));
          !awaited)
        co_return stopped("not disconnected in 15 s");
      if (!owner->current()) co_return stopped("after disconnected");
    }
  } else if (targetType && *targetType != selectedProtocol_) {
    SwitchArgs sw;
    sw.by = "autofix";
    sw.isCurrent = currentOf(owner);
    sw.ownerCurrent = contextOf(owner);
    sw.onOwnIntent = adoptOf(owner);
    sw.capturedStop = owner->stop;
    // The switch changes home's selected protocol. Recording it as the new target keeps
    // contextCurrent() true; otherwise the run would take its own switch for a foreign one.
    sw.onOwnProtocol = [owner](VPNProtocolType p) { owner->targetProtocol = p; };
    co_await switchProtocol(*targetType, std::move(sw));
    // Ownership alone is not enough here: a failed stop or the user's button during the switch
    // also ends the run.
    if (!owner->current() || switchStopError_ || switchOverriddenByButton_)
      co_return stopped("protocol switch");
  }

  auto run = std::make_shared<ReconnectStart>();
  run->owner = owner;
  run->wanted = wanted;
  run->check = check;
  run->targetType = targetType;
  run->target = target;
  std::optional<std::string>& startFailure = run->failure;
  // Tells the two reasons for a failed start apart: if the run is still wanted and current, the
  // connect itself failed and the verdict is false; otherwise it was superseded and the verdict
  // stays open.
  const auto failedStart = [&]() -> std::optional<bool> {
    if (live()) return false;
    return stopped(startFailure.value_or("connect superseded"));
  };

  {
    async::Task<bool> first = startReconnect(this, run);
    if (const auto awaited = co_await std::move(first); !awaited) co_return failedStart();
  }
  // General retries are left to runs that test no particular protocol. When a protocol is named, a
  // failure is itself the answer.
  const bool retries = !check && !args.protocol &&
                       !(args.solution && args.solution->kind == models::AutofixKind::protocol);

  // Follows the attempt until it connects, fails for good or runs out of time. Losing ownership
  // also ends the loop, and the tests after it tell these cases apart.
  while (live() && MyVPN::clock().now() < deadline) {
    if (!selectedService_ || selectedService_->id != targetId) co_return stopped("selection moved");
    if (connectState_ == ConnectState::connect && !attempts_.inFlight()) break;
    // A transition is still going on, so the state is polled every half second; only a settled
    // disconnect counts as a failed attempt.
    if (connectState_ != ConnectState::disconnect || attempts_.inFlight()) {
      co_await MyVPN::sleep(milliseconds(500));
      continue;
    }
    // A missing result or missing detail becomes an empty text, which passes as retryable when
    // general retries are allowed.
    std::string detail = MyVPN::lastConnectResult && MyVPN::lastConnectResult->detail()
                             ? *MyVPN::lastConnectResult->detail()
                             : std::string();
    std::transform(detail.begin(), detail.end(), detail.begin(), ::tolower);
    // A node that is not ready yet is worth another try even in runs without general retries,
    // since the failure says nothing about the chosen protocol.
    const bool nodeNotReady = detail.find("orvix_node_not_ready") != std::string::npos ||
                              detail.find("orvix node is not ready") != std::string::npos;
    if (!retries && !nodeNotReady) co_return false;
    if (!autofixRetryable(detail)) co_return false;
    co_await MyVPN::sleep(milliseconds(10'000));
    // Ten seconds have passed, so ownership and selection are tested again before a new connect.
    // If the deadline has also gone by, the verdict is false and no attempt is started.
    if (live() && selectedService_ && selectedService_->id == targetId) {
      if (MyVPN::clock().now() >= deadline) co_return false;
      async::Task<bool> again = startReconnect(this, run);
      if (const auto awaited = co_await std::move(again); awaited) continue;
      co_return failedStart();
    }
    co_return stopped("superseded while retrying");
  }

  if (!live() || !selectedService_ || selectedService_->id != targetId)
    co_return stopped("superseded after wait");
  // Reached when time ran out while the run was still wanted: no connection was made, so the fix
  // did not help.
  if (connectState_ != ConnectState::connect) co_return false;
  const VPNProtocolType expected = targetType.value_or(selectedProtocol_);
  // Home can be connected and still carry a different tunnel; its health would say nothing about
  // this run.
  if (MyVPN::activeServiceId != targetId || MyVPN::activeProtocolType() != expected)
    co_return stopped("another VPN or protocol active");
  // Marks the new session before the inspection, so the health check works on this connection.
  tunnelHealth().sessionStarted();
  const TunnelHealth health = co_await tunnelHealth().inspect(true);
  // Everything is compared again after the inspection, because a tunnel replaced meanwhile would
  // lend its result to this run. Unknown health gives no verdict and records nothing.
  if (!owner->current() || !selectedService_ || selectedService_->id != targetId ||
      MyVPN::activeServiceId != targetId || MyVPN::activeProtocolType() != expected ||
      connectState_ != ConnectState::connect || health == TunnelHealth::unknown)
    co_return stopped("health unknown or moved");
  services::AutofixTrigger::recordTraffic(health == TunnelHealth::alive,
                                          wireOf(owner->targetProtocol), targetId);
  co_return health == TunnelHealth::alive;
}

// --- The connection check's advice.

async::Task<std::optional<bool>> HomePageState::checkReconnect() {
  if (!selectedService_) {
    trace("check reconnect: no selected VPN");
    co_return std::nullopt;
  }
  // The account and the service id are noted before the run, to judge afterwards whether a missing
  // verdict still concerns the user.
  const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
  const std::string noted = selectedService_->id;
  // The source puts the reconnect run into check mode, and the new owner retires an autofix flow
  // that is still open.
  OwnerPtr owner = HomeAutofixOwner::create(*this, DisconnectSource::checkReconnect);
  // The selected service and protocol, no split solution, no retries.
  AutofixReconnectArgs plain;
  const std::optional<bool> result = co_await autofixReconnect(owner, std::move(plain));
  trace(QStringLiteral("check reconnect: result=") +
        (result ? QString(word(*result)) : QStringLiteral("null")));
  if (!mounted()) co_return result;
  // No verdict because the user moved to another service or account stays silent. With both
  // unchanged it is shown as a failure, like false.
  if (!result && !(scope->isCurrent() && selectedService_ && selectedService_->id == noted))
    co_return result;
  Q_EMIT snackBarRequested(home::tr_(result && *result ? "connection_check_reconnect_ok"
                                                       : "connection_check_reconnect_failed"),
                           QStringLiteral("connection-check-reconnect-result"), QString(),
                           QString());
  co_return result;
}

async::Task<> HomePageState::applyConnectionCheckAdvice(ConnectionCheckAdvice advice) {
  if (!mounted()) co_return;
  switch (advice) {
    case ConnectionCheckAdvice::switchToOrvix:
      co_await switchProtocol(VPNProtocolType::tolvanOrvix);
      break;
    case ConnectionCheckAdvice::changeLocation:
      // Locations are changed only for services outside the shared tier; for the others the advice
      // does nothing.
      if (selectedService_ && selectedService_->vpnTier != "shared") {
        // Moved only under the account the service was loaded for.
        const services::ScopePtr loaded = serviceScope(selectedService_->id);
        if (loaded && loaded->isCurrent()) {
          auto page = openChangeLocation(QVariant::fromValue(loaded), q(selectedService_->id));
          co_await std::move(page);
        }
      }
      break;
    case ConnectionCheckAdvice::reconnect:
      // The result is not needed, because checkReconnect shows its own message.
      co_await checkReconnect();
      break;
    case ConnectionCheckAdvice::fixSplitTunneling:
      Q_EMIT splitRoutesRequested();
      break;
    case ConnectionCheckAdvice::chooseVpn:
      // Without any service the page orders a first location.
      if (services_.empty()) {
        auto page =
            openChangeLocation(QVariant::fromValue(MyAPI::captureAccountRequestScope()), QString());
        co_await std::move(page);
      }
      break;
    default:
      break;
  }
}

// --- The split-exit notice.

void HomePageState::showSplitExitNotice() {
  if (!mounted()) return;
  // The active VPN takes precedence over the selection, since the missing exits concern the tunnel
  // that is running.
  std::string serviceId = MyVPN::activeServiceId;
  if (serviceId.empty() && selectedService_) serviceId = selectedService_->id;
  if (serviceId.empty()) return;
  const auto& unavailable = services::SplitExitNotice::unavailable().value();
  const auto it = unavailable.find(serviceId);
  // Once no exit is missing, the remembered key is cleared, so the same outage is announced again
  // if it returns. This comes before the connection test so that it also happens while the VPN is
  // off.
  if (it == unavailable.end() || it->second.empty()) {
    splitExitNoticeShown_.clear();
    return;
  }
  // Leaving before the key is stored means that a notice held back now can still appear once home
  // is connected.
  if (connectState_ != ConnectState::connect) return;
  std::string joined;
  for (const auto& exit : it->second) joined += (joined.empty() ? "" : ",") + exit;
  // The key joins the service and its missing exits: service "a" without "b" and "c" gives
  // "a:b,c". The same key is not announced twice in a row, while a changed set of exits is.
  const std::string key = serviceId + ":" + joined;
  if (key == splitExitNoticeShown_) return;
  splitExitNoticeShown_ = key;
  const std::string lang = Translations::instance().locale().toStdString();
  QStringList names;
  for (const auto& exit : it->second) {
    if (const ActiveService* s = serviceWithId(services_, exit)) {
      const std::string city = serviceCityName(*s, lang);
      if (!city.empty()) names << q(city);
    }
  }
  trace(q("split: running without exit(s) " + joined));
  // Names are given only if every missing exit has a known city. With two exits and one name the
  // general text is used, because a partial list would suggest that the other exit works.
  if (names.size() == static_cast<qsizetype>(it->second.size()))
    showNotice(app::tr(QStringLiteral("split_exit_unavailable_named"),
                       {{QStringLiteral("0"), names.join(QStringLiteral(", "))}}));
  else
    showNotice(home::tr_("split_exit_unavailable"));
}

}  // namespace tolvan::app
