// Split tunnelling by relay rules: one Xray engine built from the account's
// own services and the rules, started through the engine start queue.

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/split_tunnel_xray_config_builder.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::app {

using models::ActiveService;
using models::RelayRoutingRule;
using services::MyAPI;
using vpn::ConnectResult;
using vpn::ConnectResultReason;
using vpn::VPNProtocolFactory;
using vpn::VPNProtocolType;

namespace {

// What an attempt was started under, kept in one shared object so that the test handed to the
// start queue and the coroutine itself judge by the same values.
struct SplitAttempt {
  ScopePtr scope;
  bool signedIn = false;
  int intent = 0;
  int revision = 0;
  std::size_t ruleCount = 0;

  bool isCurrent() const {
    return MyVPN::intentRevision == intent && MyVPN::accountRevision() == revision &&
           MyVPN::credentialsCurrent_(scope, signedIn);
  }
  // Only reports; the caller still has to return. The count is that of the rules passed in,
  // including those skipped later.
  void fail(const std::string& reason, std::optional<std::string> detail = {}) const {
    if (auto& report = MyVPN::neighbours().splitConnectFailed)
      report(std::move(detail), reason, static_cast<int>(ruleCount));
  }
};

// The backend's name for the exit's protocol: its entry's identifier, else the type's name.
std::string exitProtocolName(const ActiveService& service, VPNProtocolType type) {
  for (const auto& entry : service.protocols) {
    if (VPNProtocolFactory::typeFromServiceProtocol(entry) == type) return entry.identifier();
  }
  return vpn::backendName(type);
}

// Runs when the queue reaches this start, not when it is requested. Setting the active driver and
// protocol here keeps a waiting attempt from displacing the driver of the engine that still runs.
async::Task<ConnectResult> splitStart(DriverPtr driver, std::string configuration,
                                      std::vector<std::string> excluded,
                                      std::shared_ptr<bool> begun) {
  MyVPN::activeDriver = driver;
  MyVPN::selectedProtocol_ = VPNProtocolType::xray;
  *begun = true;
  co_return co_await driver->connect(std::move(configuration), std::move(excluded));
}

}  // namespace

std::optional<std::string> MyVPN::orvixExclusionServiceId() {
  if (!activeServiceId.empty()) return activeServiceId;
  if (selectedServiceIdHook) return selectedServiceIdHook();
  return std::nullopt;
}

// Loads the configuration of each exit the rules need, turns the rules into one Xray configuration
// and starts it through runNativeStart_. False means failed or superseded; only failures are
// reported, while a superseded attempt ends silently.
async::Task<bool> MyVPN::connectSplitTunnel(std::vector<ActiveService> services,
                                            std::vector<RelayRoutingRule> rules) {
  auto a = std::make_shared<SplitAttempt>();
  a->scope = MyAPI::captureAccountRequestScope();
  a->signedIn = MyAPI::auth();
  // Raising the revision makes earlier connects and restores fail their own current test.
  a->intent = ++intentRevision;
  a->revision = accountRevision();
  a->ruleCount = rules.size();
  const Test current = [a] { return a->isCurrent(); };

  std::vector<ActiveService> indexed;
  const auto find = [&indexed](const std::string& id) -> ActiveService* {
    for (auto& s : indexed)
      if (s.id == id) return &s;
    return nullptr;
  };
  // Merges duplicates by id: the later entry replaces the earlier one in its place, so A1, B, A2
  // becomes A2, B.
  for (const ActiveService& s : services) {
    if (ActiveService* known = find(s.id))
      *known = s;
    else
      indexed.push_back(s);
  }

  for (const std::string& id : vpn::splitTunnelExitServiceIds(services, rules)) {
    ActiveService* exit = find(id);
    // An unknown exit, or one without a configuration summary, is passed over here and does not
    // end the attempt; the link lookup below decides whether its rules can be used.
    if (!exit || !exit->configurationSummary) continue;
    const std::optional<VPNProtocolType> type = vpn::splitTunnelExitProtocol(*exit);
    if (!type) {
      a->fail("no_exit_protocol");
      co_return false;
    }
    const int intent = a->intent;
    const ScopePtr scope = a->scope;
    const bool signedIn = a->signedIn;
    const Test downloadCurrent = [intent, scope, signedIn] {
      return intentRevision == intent && credentialsCurrent_(scope, signedIn);
    };
    // Starts out as a failure, so a missing fetch neighbour ends in exit_config_unavailable like a
    // failed download.
    services::DataOrFailure<ActiveService> loaded =
        services::DataOrFailure<ActiveService>::expected(
            QStringLiteral("Configuration unavailable"));
    if (auto& fetch = neighbours().getServiceConfiguration) {
      const std::string name = exitProtocolName(*exit, *type);
      loaded = co_await fetch(*exit, name, a->scope, downloadCurrent);
    }
    if (!a->isCurrent()) co_return false;
    exit = find(id);
    if (!loaded.isSuccess() || !loaded.data) {
      a->fail("exit_config_unavailable");
      co_return false;
    }
    *exit = *loaded.data;
  }

  std::vector<vpn::ResolvedSplitTunnelRule> resolved;
  for (const RelayRoutingRule& rule : rules) {
    // Rules with other targets make no routing entry, but androidExcludedPackages below still gets
    // the whole list.
    if (rule.targetType != models::RelayRuleTargetType::domain &&
        rule.targetType != models::RelayRuleTargetType::ip)
      continue;
    std::optional<std::string> link;
    if (rule.destinationType == models::RelayRuleDestinationType::service &&
        rule.destinationServiceId && !rule.destinationServiceId->empty()) {
      const ActiveService* exit = find(*rule.destinationServiceId);
      if (!exit) continue;
      link = vpn::xrayFamilyExitUrlForService(*exit);
      // A rule meant for a service is dropped when that service has no usable link. Passing it on
      // without a link would make it look like a rule that names no service.
      if (!link) continue;
    }
    resolved.push_back({rule.target, rule.targetType, link});
  }
  const std::vector<std::string> excluded = vpn::androidExcludedPackages(rules);

  std::optional<std::string> configuration = vpn::SplitTunnelXrayConfigBuilder::build(resolved);
  // No routing rule was usable. Going on makes sense only if packages are excluded: then the first
  // service becomes the exit of a configuration without rules. For example, a rule list that
  // yields one excluded package and no domain or ip entry ends up here.
  if (!configuration) {
    if (excluded.empty()) {
      a->fail("no_usable_rule");
      co_return false;
    }
    const ActiveService* first = services.empty() ? nullptr : find(services.front().id);
    const std::optional<std::string> link =
        first ? vpn::xrayFamilyExitUrlForService(*first) : std::nullopt;
    if (!link) {
      a->fail("no_fallback_exit");
      co_return false;
    }
    configuration = vpn::SplitTunnelXrayConfigBuilder::build({}, link);
    if (!configuration) {
      a->fail("fallback_config_failed");
      co_return false;
    }
  }

  DriverPtr driver = createDriver(VPNProtocolType::xray);
  if (!driver) {
    a->fail("no_engine");
    co_return false;
  }
  // Shared between the start function, which sets it just before the engine is called, and the
  // queue, which reads it to tell whether there is an engine start to stop again.
  auto begun = std::make_shared<bool>(false);
  const Test startBegun = [begun] { return *begun; };
  const std::string text = *configuration;
  // The captures are passed on as copies, so the coroutine owns its data even after this lambda is
  // gone.
  const std::function<async::Task<ConnectResult>()> start = [driver, text, excluded, begun] {
    return splitStart(driver, text, excluded, begun);
  };
  const ConnectResult result = co_await runNativeStart_(driver, current, startBegun, start);
  // A newer attempt owns the shared state by now; writing any of the fields below would overwrite
  // its result.
  if (!a->isCurrent()) co_return false;

  lastConnectResult = result;
  if (!result.isSuccess() && result.reason() != ConnectResultReason::superseded)
    a->fail("bridge_" + vpn::valueName(result.reason()), result.detail());
  // A split tunnel has no single active service, so the id is cleared along with it. This happens
  // after a failed start as well, leaving neither of the two set.
  splitTunnelActive = result.isSuccess();
  activeServiceId.clear();
  async::detach(rememberActive_({}, std::nullopt));
  if (result.isSuccess()) {
    if (auto& forget = neighbours().desiredForget) forget("split_tunnel");
  }
  connectionRevision().setValue(connectionRevision().value() + 1);
  co_return result.isSuccess();
}

}  // namespace tolvan::app
