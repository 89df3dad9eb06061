// Protocol switches, tunnel moves, the protocol choice and the assistant's
// switch.

#include "app/localization/app_locale.h"
#include "app/localization/translations.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/app_action_events.h"
#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/new_service_watch.h"
#include "app/services/purchased_service_intent.h"
#include "app/services/russia_protocol_policy/russia_protocol_policy.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

using services::MyAPI;
using vpn::VPNProtocolType;
using namespace std::chrono_literals;
using namespace home;

namespace {

bool contains(const std::vector<VPNProtocolType>& list, VPNProtocolType p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

bool home::orvixOnlyService(const models::ActiveService& service) {
  return service.isFree() || service.vpnTier == "shared";
}

namespace {

// Prefers the core wherever it stands in the list, otherwise takes the first entry; only an empty
// list gives no value.
std::optional<VPNProtocolType> automaticProtocol(const std::vector<VPNProtocolType>& list) {
  if (list.empty()) return std::nullopt;
  if (contains(list, VPNProtocolType::tolvanOrvix)) return VPNProtocolType::tolvanOrvix;
  return list.front();
}

std::optional<std::string> idOf(const std::optional<models::ActiveService>& service) {
  return service ? std::optional<std::string>(service->id) : std::nullopt;
}

// Adapts connect_ to the bool task that the hold runs. True means that connect_ returned without
// throwing, not that the tunnel is up. The arguments are taken by value so they live as long as
// the coroutine.
async::Task<bool> connectInsideHold(HomePageState* page, ConnectArgs args) {
  co_await page->connect_(std::move(args));
  co_return true;
}

async::Task<bool> answerFalse() {
  co_return false;
}

// A switch's stop: the active tunnel's, only while the switch is still current.
PreparedStop activeTunnelStop(Check contextCurrent) {
  // With no active service there is nothing to capture, so callers still get a callable stop, one
  // that answers false.
  if (MyVPN::activeServiceId.empty()) return [] { return answerFalse(); };
  auto conditional = MyVPN::captureCurrentConditionalStop(
      std::move(contextCurrent), MyVPN::activeServiceId, DisconnectSource::switching);
  return [conditional] { return conditional(); };
}

}  // namespace

// The narrowing needs the core to be in the list; if it is not, even a free or split service keeps
// the full list, so the result is not emptied here.
std::vector<VPNProtocolType> HomePageState::availableProtocols() const {
  auto list = MyVPN::availableProtocolsForService(selectedService_);
  // A free or shared service, and one with split tunnelling, runs only the core.
  if (selectedService_ &&
      (orvixOnlyService(*selectedService_) || selectedService_->splitTunneling) &&
      contains(list, VPNProtocolType::tolvanOrvix))
    return {VPNProtocolType::tolvanOrvix};
  return list;
}

// Settles which protocol the page shows for the selected service. With the tunnel down it chooses
// one and writes it to MyVPN; in other connection states it copies MyVPN's choice to the page.
void HomePageState::syncSelectedProtocolWithService() {
  const auto list = availableProtocols();
  // A running switch compares selectedProtocol_ with the value it set itself, so changing it here
  // would make that switch count as overtaken and stop halfway.
  if (switching_) return;
  if (connectState_ != ConnectState::disconnect) {
    if (MyVPN::selectedProtocol_) selectedProtocol_ = *MyVPN::selectedProtocol_;
    return;
  }
  if (list.empty()) return;
  const VPNProtocolType previous = selectedProtocol_;
  // The order is the split tunnelling pin, then the preferred protocol if the service offers it,
  // then the automatic choice.
  std::optional<VPNProtocolType> candidate = MyVPN::preferredProtocol;
  if (splitPinsOrvix()) {
    candidate = VPNProtocolType::tolvanOrvix;
  } else if (!candidate || !contains(list, *candidate)) {
    candidate = automaticProtocol(list);
    if (!candidate) candidate = previous;
  }
  // Whatever the candidate, the result is an entry of the list, which is known to be non-empty
  // here.
  selectedProtocol_ = contains(list, *candidate) ? *candidate : list.front();
  MyVPN::selectedProtocol_ = selectedProtocol_;
  const auto id = idOf(selectedService_);
  // Selecting another service may change the protocol as well, and that is not reported. Going
  // from service A to B stores B and stays quiet; a later sync that changes the protocol while B
  // is still selected is reported as "auto".
  const bool sameService = id && id == lastAutoSwitchReported_;
  lastAutoSwitchReported_ = id;
  if (sameService && previous != selectedProtocol_)
    ConnectionEvents::protocolSwitched("auto", wireId(previous), *id, wireId(selectedProtocol_));
}

// Judges the given service, or the selected one when none is given. It asks the factory for the
// protocols instead of availableProtocols(), whose list is already narrowed by split tunnelling.
bool HomePageState::splitPinsOrvix(const std::optional<models::ActiveService>& service) const {
  const auto& s = service ? service : selectedService_;
  if (!s || !s->splitTunneling) return false;
  return contains(vpn::VPNProtocolFactory::availableProtocolsForService(*s),
                  VPNProtocolType::tolvanOrvix);
}

// No value stands for the automatic choice: the stored preference is cleared first, and a switch
// starts only if the automatic target differs from the current selection.
async::Task<> HomePageState::applyTvProtocolChoice(std::optional<VPNProtocolType> protocol) {
  services::AppActionEvents::setting(
      "protocol", protocol ? vpn::backendName(*protocol) : std::string("auto"), std::nullopt,
      idOf(selectedService_));
  if (protocol) {
    co_await customerPicksProtocol(*protocol);
    co_return;
  }
  MyVPN::clearPreferredProtocol();
  const auto target = automaticProtocol(availableProtocols());
  SwitchArgs args;
  // Keeps runSwitch from storing the automatic target as the customer's preference, which was
  // cleared just above.
  args.customerChoice = false;
  if (target && *target != selectedProtocol_) {
    co_await switchProtocol(*target, std::move(args));
    co_return;
  }
  update();
}

void HomePageState::pickProtocol(const QString& wire) {
  if (const auto protocol = vpn::VPNProtocolFactory::typeFromBackendName(wire.toStdString()))
    async::detach(customerPicksProtocol(*protocol));
}

// Runs a pick through its gates before any switch: a free or shared service ignores other
// protocols than the core, split tunnelling shows a notice instead of switching, and the policy
// may ask for confirmation.
async::Task<> HomePageState::customerPicksProtocol(VPNProtocolType protocol) {
  auto life = life_;
  const bool core = protocol == VPNProtocolType::tolvanOrvix;
  if (!core && selectedService_ && orvixOnlyService(*selectedService_)) co_return;
  if (!core && splitPinsOrvix()) {
    const QString name = q(vpn::displayName(protocol));
    std::optional<bool> routes;
    if (probes.splitNeedsOrvixNotice) {
      routes = co_await probes.splitNeedsOrvixNotice(name);
    } else {
      ConfirmDialogOptions options;
      options.cancelText = tr_("ok");
      QVariantMap args;
      args.insert(QStringLiteral("protocol"), name);
      const QString body = app::tr(QStringLiteral("split_protocol_orvix_only_body"), args);
      const QString routesLabel = tr_("location_split_routes");
      const QString title = tr_("split_protocol_orvix_only_title");
      routes = co_await showAppConfirmDialog(dialogContext_, body,
                                             QStringLiteral("split-needs-orvix-routes"),
                                             routesLabel, title, options);
    }
    // The page may have gone while the dialog was open, so members must not be touched before this
    // check.
    if (!*life) co_return;
    update();
    if (routes.value_or(false)) Q_EMIT splitRoutesRequested();
    co_return;
  }
  const auto list = availableProtocols();
  if (RussiaProtocolPolicy::warnOnPick(AppLocale::code(), protocol,
                                       contains(list, VPNProtocolType::tolvanOrvix))) {
    // Remembers which service the warning was shown for; if the selection changes while the dialog
    // is open, the answer is not applied to the new service.
    const auto shownId = idOf(selectedService_);
    const bool coreSelected = selectedProtocol_ == VPNProtocolType::tolvanOrvix;
    std::optional<bool> answer;
    if (probes.ruProtocolWarning) {
      answer = co_await probes.ruProtocolWarning(coreSelected);
    } else {
      answer = co_await showRuProtocolWarningDialog(dialogContext_, coreSelected);
    }
    // The answer is reported before the life check and from local values alone, so it is sent even
    // when the page closed in the meantime.
    nlohmann::ordered_json props;
    props["protocol"] = wireId(protocol);
    // The answer has three states: no value is "dismissed" and changes nothing, true is "proceed"
    // and goes on with the pick, false is "orvix" and goes to the core instead.
    const std::string word = !answer ? "dismissed" : (*answer ? "proceed" : "orvix");
    props["answer"] = word;
    services::AppActionEvents::send("ru_protocol_warning_answered", std::move(props));
    if (!*life || idOf(selectedService_) != shownId) co_return;
    if (!answer) {
      update();
      co_return;
    }
    if (!*answer) {
      update();
      if (selectedProtocol_ != VPNProtocolType::tolvanOrvix)
        co_await switchProtocol(VPNProtocolType::tolvanOrvix);
      co_return;
    }
  }
  co_await switchProtocol(protocol);
}

// Records what the coming stop is for, before the old tunnel goes down and its active protocol can
// no longer be read. A service id marks a move and selects the move's error key; otherwise the
// protocol switch's key is used.
void HomePageState::beginSwitchStop(std::optional<VPNProtocolType> protocol,
                                    std::optional<std::string> serviceId) {
  switchTargetProtocol_ = protocol;
  switchFromProtocol_ = MyVPN::activeProtocolType();
  switchTargetServiceId_ = serviceId;
  switchStopErrorKey_ = serviceId ? "service_switch_stop_failed" : "protocol_switch_stop_failed";
}

void HomePageState::noteSwitchStopFailed() {
  switchStopError_ = switchStopErrorKey_;
  stopErrorSawDisconnect_ = false;
}

// State of one switch or move, shared by runSwitch and the checks and callbacks built around it.
// The numbers hold what the page is expected to show; the adopt functions advance them when the
// switch itself causes a change, so that only foreign changes make it stale.
struct SwitchContext {
  SwitchArgs args;
  HomeErrorOrigin origin;
  std::optional<std::string> serviceId;
  std::optional<models::ActiveService> target;  // moves only
  int number = 0;
  // The selection the page is expected to have now. It starts as the old protocol and becomes the
  // target in switchProtocol, while targetProtocol stays fixed.
  VPNProtocolType protocol = VPNProtocolType::tolvanOrvix;
  VPNProtocolType targetProtocol = VPNProtocolType::tolvanOrvix;
  int operation = 0;
  int intent = 0;
  PreparedStop stop;
  std::shared_ptr<SwitchHold> hold;
  // Leaves out the intent revision and the caller's isCurrent; current below is this check with
  // those added.
  Check contextCurrent;
  Check current;
  Adopt adoptIntent;
  Adopt adoptOperation;
};

// Captures the page's state, builds the checks from it, then marks the page as switching and hands
// over to runSwitch. Nothing is awaited before that, so the setup runs as one step.
async::Task<> HomePageState::switchProtocol(VPNProtocolType target, SwitchArgs argsIn) {
  auto ctx = std::make_shared<SwitchContext>();
  ctx->args = std::move(argsIn);
  auto life = life_;
  const SwitchArgs& args = ctx->args;
  if (!holds(args.isCurrent)) co_return;
  ctx->origin = HomeErrorOrigin{AccountSnapshot::capture()};
  if (!args.isCurrent) ++flowSeq_;
  if (switching_) co_return;
  ctx->serviceId = idOf(selectedService_);
  ctx->number = ++switchSeq_;
  // The caller must learn the new number at once: switchProtocolForQel compares switchSeq_ in its
  // own check, which would otherwise fail on the switch it started.
  if (args.onOwnSwitch) args.onOwnSwitch(ctx->number);
  ctx->protocol = selectedProtocol_;
  ctx->targetProtocol = target;
  ctx->operation = attempts_.operation();
  ctx->intent = MyVPN::intentRevision;
  ctx->contextCurrent = [this, life, ctx] {
    return *life && ctx->origin.isCurrent() && !switchOverriddenByButton_ &&
           switchSeq_ == ctx->number && idOf(selectedService_) == ctx->serviceId &&
           selectedProtocol_ == ctx->protocol && attempts_.operation() == ctx->operation &&
           holds(ctx->args.ownerCurrent);
  };
  ctx->current = [ctx] {
    return ctx->contextCurrent() && MyVPN::intentRevision == ctx->intent &&
           holds(ctx->args.isCurrent);
  };
  // Accepts the same revision or the next one. From 12 it takes 12 or 13; a 15 is ignored, so
  // ctx->intent no longer matches MyVPN::intentRevision and current turns false.
  ctx->adoptIntent = [ctx](int n) {
    if (n != ctx->intent && n != ctx->intent + 1) return;
    ctx->intent = n;
    if (ctx->args.onOwnIntent) ctx->args.onOwnIntent(n);
  };
  // Stricter than the intent: an operation number counts as the switch's own only if it is exactly
  // one higher.
  ctx->adoptOperation = [ctx](int n) {
    if (n != ctx->operation + 1) return;
    ctx->operation = n;
    if (ctx->args.onOwnOperation) ctx->args.onOwnOperation(n);
  };
  // A stop captured earlier by the caller takes precedence, as it was bound to the tunnel that was
  // active at that time.
  ctx->stop = args.capturedStop;
  if (!ctx->stop) ctx->stop = activeTunnelStop(ctx->contextCurrent);
  switchOverriddenByButton_ = false;
  beginSwitchStop(target, std::nullopt);
  const std::string by = args.by.value_or(args.customerChoice ? "user" : "auto");
  // Has to come before selectedProtocol_ is overwritten, since the old protocol is read from it.
  ConnectionEvents::protocolSwitched(by, wireId(selectedProtocol_), ctx->serviceId.value_or(""),
                                     wireId(target));
  switching_ = true;
  switchStopError_.reset();
  // The page's selection, the context's copy and the caller's copy change together with no await
  // between them; a check run with only some of them changed would call the switch stale.
  selectedProtocol_ = target;
  ctx->protocol = target;
  if (args.onOwnProtocol) args.onOwnProtocol(target);
  update();
  MyVPN::selectedProtocol_ = target;
  if (args.customerChoice) MyVPN::protocolChosenByCustomer = true;
  co_await runSwitch(ctx, false);
}

// Choosing the selected service again just redraws. Another service becomes the selection at once,
// and a running tunnel is then moved to it.
async::Task<> HomePageState::selectService(models::ActiveService service) {
  userSelectedService_ = true;
  const bool tunnelRuns =
      connectState_ == ConnectState::connect || connectState_ == ConnectState::connecting;
  if (selectedService_ && selectedService_->id == service.id) {
    update();
    co_return;
  }
  selectedService_ = service;
  // While the tunnel runs this takes over MyVPN's protocol instead of choosing one for the new
  // service, and moveTunnelTo then uses that protocol.
  syncSelectedProtocolWithService();
  update();
  if (!switching_ && tunnelRuns) co_await moveTunnelTo(std::move(service));
}

// Expects the service to be selected already and does nothing otherwise. It differs from
// switchProtocol in that the protocol stays and there are no caller callbacks to pass numbers on
// to.
async::Task<> HomePageState::moveTunnelTo(models::ActiveService service) {
  auto life = life_;
  if (switching_ || !selectedService_ || selectedService_->id != service.id) co_return;
  auto ctx = std::make_shared<SwitchContext>();
  ctx->origin = HomeErrorOrigin{AccountSnapshot::capture()};
  // The id is copied before the service is moved into the context on the next line.
  ctx->serviceId = service.id;
  ctx->target = std::move(service);
  ctx->number = ++switchSeq_;
  ctx->protocol = ctx->targetProtocol = selectedProtocol_;
  ctx->operation = attempts_.operation();
  ctx->intent = MyVPN::intentRevision;
  ctx->contextCurrent = [this, life, ctx] {
    return *life && ctx->origin.isCurrent() && !switchOverriddenByButton_ &&
           switchSeq_ == ctx->number && idOf(selectedService_) == ctx->serviceId &&
           selectedProtocol_ == ctx->protocol && attempts_.operation() == ctx->operation;
  };
  ctx->current = [ctx] { return ctx->contextCurrent() && MyVPN::intentRevision == ctx->intent; };
  ctx->adoptIntent = [ctx](int n) {
    if (n == ctx->intent || n == ctx->intent + 1) ctx->intent = n;
  };
  ctx->adoptOperation = [ctx](int n) {
    if (n == ctx->operation + 1) ctx->operation = n;
  };
  ctx->stop = activeTunnelStop(ctx->contextCurrent);
  switching_ = true;
  switchOverriddenByButton_ = false;
  beginSwitchStop(std::nullopt, ctx->serviceId);
  co_await runSwitch(ctx, true);
}

// The shared body of a switch and a move: stop the old tunnel under a switch
// hold, wait for it to go down, connect again inside the hold.
async::Task<> HomePageState::runSwitch(std::shared_ptr<SwitchContext> ctx, bool isMove) {
  auto life = life_;
  const VPNProtocolType target = ctx->targetProtocol;
  const bool customer = !isMove && ctx->args.customerChoice;
  // Kept for later because a catch block cannot co_await, and the hold still has to be finished
  // before the exception goes on.
  std::exception_ptr failure;
  try {
    // Runs once; each break leaves for the shared cleanup below, so an early end also finishes the
    // hold and clears switching_.
    do {
      // Stored before the tunnel is looked at, so a customer's choice made with the tunnel down is
      // remembered too.
      if (customer) MyVPN::rememberPreferredProtocol(target);
      // With no tunnel up or connecting, a protocol switch is complete once the selection has
      // changed. A move skips this test, as selectService has already made it.
      if (!isMove && connectState_ != ConnectState::connect &&
          connectState_ != ConnectState::connecting)
        break;
      if (!isMove) trace(q("switch protocol: → " + vpn::valueName(target) + ", tearing down"));
      std::optional<models::ActiveService> service = isMove ? ctx->target : selectedService_;
      if (!service) break;
      if (!ctx->current()) break;
      // Loaded while the old tunnel is still up, so a failed load shows an error and leaves that
      // tunnel alone.
      auto configured = co_await MyVPN::loadServiceConfiguration(*service, target);
      if (!ctx->current()) break;
      if (!configured.isSuccess()) {
        setHomeError(configured.message, ctx->origin);
        update();
        break;
      }
      if (configured.data) service = *configured.data;
      // Taken before the stop, and kept in the context so that the code after the loop can finish
      // it on whichever path the loop ends.
      ctx->hold = co_await MyVPN::holdForSwitch(*service, target);
      if (!ctx->current()) break;
      DisconnectArgs stop;
      stop.source = DisconnectSource::switching;
      // The stop gets the check together with the adopt functions: intent and operation numbers it
      // reports as its own move the expected values along, and the check stays true.
      stop.isCurrent = ctx->current;
      stop.onOwnIntent = ctx->adoptIntent;
      stop.capturedStop = ctx->stop;
      stop.onOwnOperation = ctx->adoptOperation;
      co_await disconect_(std::move(stop));
      if (!ctx->current()) break;
      const bool down =
          co_await MyVPN::waitUntilDisconnected(HomePage::switchStopWait, ctx->current);
      if (!down) {
        // An overtaken switch shows no stop error, since the page then belongs to whatever
        // replaced it.
        if (ctx->current()) {
          noteSwitchStopFailed();
          update();
        }
        break;
      }
      if (!ctx->current()) break;
      if (isMove) {
        if (!MyVPN::canConnect(*service, target)) break;
        connectState_ = ConnectState::disconnect;
        update();
      } else {
        connectState_ = ConnectState::disconnect;
        update();
        if (!selectedService_ || !MyVPN::canConnect(*service, target)) break;
        selectedProtocol_ = target;
        MyVPN::selectedProtocol_ = target;
        if (customer) {
          MyVPN::protocolChosenByCustomer = true;
          MyVPN::rememberPreferredProtocol(target);
        }
      }
      ConnectArgs again;
      again.protocol = target;
      again.service = *service;
      // A move always counts as started by the user; a protocol switch does if the customer chose
      // it and by is not "autofix". So customerChoice with by unset gives true, and with "autofix"
      // gives false.
      again.userInitiated =
          isMove || (customer && ctx->args.by != std::optional<std::string>("autofix"));
      again.isCurrent = ctx->current;
      again.ownerCurrent = ctx->contextCurrent;
      again.onOwnIntent = ctx->adoptIntent;
      again.onOwnOperation = ctx->adoptOperation;
      if (!isMove) again.onPendingAttempt = ctx->args.onPendingAttempt;
      const std::function<async::Task<bool>()> attempt = [this, again] {
        return connectInsideHold(this, again);
      };
      co_await ctx->hold->run(attempt);
    } while (false);
  } catch (...) {
    failure = std::current_exception();
    if (*life && ctx->current()) {
      noteSwitchStopFailed();
      update();
    }
  }
  // Comes before switching_ is cleared, so no other switch can start while the hold is being
  // finished. It is told whether this switch is still the current one.
  if (ctx->hold) co_await ctx->hold->finish(*life && ctx->current());
  if (!*life) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // Cleared even for an overtaken switch: both ways into runSwitch refuse to start while it is
  // set, so the flag belongs to this run.
  switching_ = false;
  if (ctx->current()) {
    co_await resyncButtonWithTunnel(ctx->current);
    if (*life && ctx->current()) update();
  }
  if (*life) update();
  // Thrown on only after the hold and the page's state are settled.
  if (failure) std::rethrow_exception(failure);
}

// --- The assistant.

std::optional<std::string> HomePageState::selectedServiceIdForQel() const {
  return idOf(selectedService_);
}

// What the assistant's switch expects of the page and the account. As in SwitchContext, the
// numbers advance when the switch reports its own steps, and any other change makes it stale.
struct QelOperation {
  services::ScopePtr scope;
  int revision = 0;
  QString owner;
  std::string targetId;
  VPNProtocolType protocol = VPNProtocolType::tolvanOrvix;
  int operation = 0;
  int attempt = 0;
  int switchNumber = 0;
  // Each entry pairs the function that cancels a connection attempt with the check that tells
  // whether it is still pending.
  std::vector<std::pair<std::function<void()>, Check>> pending;
  Check originIsCurrent;
};

// Selects the service, switches the protocol, and connects if the switch left the tunnel down.
// True means the tunnel is up or connecting with no attempt pending; a refusal, failure or
// overtaken run gives false.
async::Task<bool> HomePageState::switchProtocolForQel(
    models::ActiveService service, VPNProtocolType protocol, Check originIsCurrent,
    std::function<void(Check)> onOwnershipCaptured,
    std::function<void(std::function<void()>)> onPendingCancellationCaptured) {
  auto life = life_;
  if (!*life || !MyAPI::auth() || !holds(originIsCurrent) || switching_ || attempts_.inFlight())
    co_return false;
  auto op = std::make_shared<QelOperation>();
  op->originIsCurrent = originIsCurrent;
  op->scope = MyAPI::captureAccountRequestScope();
  op->revision = MyAPI::accountRevision().value();
  op->owner = MyAPI::accessTokenOwner(MyAPI::accessToken);
  models::ActiveService target = service;
  // Prefers the page's own entry with the same id over the caller's copy, which is used if the
  // list has none.
  for (const auto& s : services_)
    if (s.id == service.id) {
      target = s;
      break;
    }
  // Refused before anything has been changed, so the selection and the stored purchase intent stay
  // as they were.
  if (protocol != VPNProtocolType::tolvanOrvix &&
      (splitPinsOrvix(target) || orvixOnlyService(target)))
    co_return false;
  op->targetId = target.id;
  op->protocol = selectedProtocol_;
  op->operation = attempts_.operation();
  op->attempt = MyVPN::intentRevision;
  op->switchNumber = switchSeq_;
  // Expects the target to be selected, so when another service is still selected it is false until
  // the assignment below.
  const Check context = [this, life, op] {
    return *life && MyAPI::auth() && op->scope->isCurrent() &&
           MyAPI::accountRevision().value() == op->revision &&
           MyAPI::accessTokenOwner(MyAPI::accessToken) == op->owner &&
           idOf(selectedService_) == op->targetId && selectedProtocol_ == op->protocol &&
           attempts_.operation() == op->operation && switchSeq_ == op->switchNumber &&
           holds(op->originIsCurrent);
  };
  const Check current = [context, op] { return context() && MyVPN::intentRevision == op->attempt; };
  // Shares op with the callbacks, so it also reaches attempts added after it was handed out, and
  // skips those no longer pending.
  const std::function<void()> cancelPending = [op] {
    for (auto& [cancel, pending] : op->pending)
      if (pending()) cancel();
  };
  const PreparedStop stop = activeTunnelStop(context);
  ++homeIntentSeq_;
  userSelectedService_ = true;
  services::NewServiceWatch::instance().customerChose(op->owner.toStdString());
  async::detach(services::PurchasedServiceIntent::instance().forget());
  // Set directly and not through selectService, which would start a move of a running tunnel and
  // pick a protocol; switchProtocol below does the one stop and reconnect.
  if (!selectedService_ || selectedService_->id != target.id) {
    selectedService_ = target;
    update();
  }
  if (!(context() && MyVPN::intentRevision == op->attempt)) co_return false;
  if (onOwnershipCaptured) onOwnershipCaptured(current);
  if (onPendingCancellationCaptured) onPendingCancellationCaptured(cancelPending);
  // The two callbacks run the caller's code, which may have changed the state the check depends
  // on.
  if (!current()) co_return false;

  // With switchNumber 4, switchProtocol raises the page's number to 5 and reports it, which is
  // accepted; a 6 from another switch is not, and context turns false.
  const Adopt onOwnSwitch = [op](int n) {
    if (n == op->switchNumber + 1) op->switchNumber = n;
  };
  const Adopt onOwnOperation = [op](int n) {
    if (n == op->operation + 1) op->operation = n;
  };
  const Adopt onOwnIntent = [op](int n) {
    if (n == op->attempt || n == op->attempt + 1) op->attempt = n;
  };
  const auto onOwnProtocol = [op](VPNProtocolType p) { op->protocol = p; };
  const auto onPendingAttempt = [op](std::function<void()> cancel, Check pending) {
    op->pending.emplace_back(std::move(cancel), std::move(pending));
  };
  // True for an empty list as well, as when the switch made no connection attempt.
  const auto nothingPending = [op] {
    return std::none_of(op->pending.begin(), op->pending.end(),
                        [](const auto& entry) { return entry.second(); });
  };
  SwitchArgs args;
  args.isCurrent = current;
  args.ownerCurrent = context;
  args.capturedStop = stop;
  args.onOwnIntent = onOwnIntent;
  args.onOwnOperation = onOwnOperation;
  args.onOwnSwitch = onOwnSwitch;
  args.onOwnProtocol = onOwnProtocol;
  args.onPendingAttempt = onPendingAttempt;
  // An error left from before the switch is no failure of it; one it raised
  // (its configuration did not load) is, even with the old tunnel still up.
  const int errorsBefore = homeErrorSeq_;
  co_await switchProtocol(protocol, std::move(args));
  if (!current()) co_return false;
  const bool up = [this] {
    return connectState_ == ConnectState::connect || connectState_ == ConnectState::connecting;
  }();
  // The sequence number tells a new error from an old one: with 3 before the switch, an error
  // still at 3 is ignored and one at 4 counts as failure. Stop errors count whatever their number.
  const bool switchFailed = switchStopError_ || isStopFailedText(homeError_) ||
                            (homeError_ && homeErrorSeq_ != errorsBefore);
  if (!nothingPending() || switchFailed || switchOverriddenByButton_) co_return false;
  // If the tunnel was down beforehand, runSwitch changed the selection without connecting, so the
  // connection is made here with the same checks and adopt functions.
  if (up) co_return true;
  if (!selectedService_ || !MyVPN::canConnect(*selectedService_, protocol)) co_return false;
  ConnectArgs again;
  again.protocol = protocol;
  again.userInitiated = true;
  again.isCurrent = current;
  again.ownerCurrent = context;
  again.onOwnIntent = onOwnIntent;
  again.onOwnOperation = onOwnOperation;
  again.onPendingAttempt = onPendingAttempt;
  co_await connect_(std::move(again));
  // Checked afresh after the await, because the page, the account or the selection may have
  // changed while connecting.
  co_return current() && nothingPending() &&
      (connectState_ == ConnectState::connect || connectState_ == ConnectState::connecting);
}

}  // namespace tolvan::app
