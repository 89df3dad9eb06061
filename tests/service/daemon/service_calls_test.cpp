// The privileged channels' call shapes against the service's own handlers,
// registered through the owner check as the daemon registers them: every
// method the window may send is served, the check classes only methods that
// exist, and the wire text stays what windows of other builds send.

#include "platform/channels/service_calls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>

#include "platform/channels/method_channel.h"
#include "platform/channels/service_socket.h"
#include "platform/channels/standard_codec.h"
#include "platform/filter/filter.h"
#include "platform/netcfg/netcfg.h"
#include "platform/svc/service_manager.h"
#include "service/daemon/ownership_gate.h"
#include "service/driver/orvix_driver.h"
#include "service/engines/bridge_log.h"
#include "service/engines/vpn_bridge.h"
#include "service/netctl/interface_dns.h"
#include "service/netctl/reconnect_hold.h"
#include "tests/support/kept_handlers.h"

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;
using channels::BinaryMessageHandler;
using channels::BinaryReply;
using channels::ByteList;
using channels::EncodableValue;
using channels::MethodResponse;

// A hold clock that never fires.
struct StillTimers : HoldTimers {
  // The time stands still at one fixed value, so no deadline measured on this clock ever comes.
  uint64_t nowMs() override { return 1'000'000; }
  // The callback is dropped, which is why nothing fires, and the int reference is left as the
  // caller set it. Ids count up before they are returned, so the first is 1 and 0 is never handed
  // out.
  Id start(uint64_t, std::function<void()>, int&) override { return ++next; }
  void cancel(Id) override {}
  void stop() override {}
  Id next = 0;
};

// Fixed answers in place of lookups on the machine: the service has a path and an id made of its
// socket mark, while engines and the resolver have no id at all.
HoldSources holdSources() {
  HoldSources sources;
  sources.ownPath = [] { return std::optional<std::string>("/usr/lib/tolvan-vpn/tolvan-vpnd"); };
  sources.ownAppId = [] {
    filter::AppId id;
    id.mark = filter::kServiceSocketMark;
    return std::optional<filter::AppId>(id);
  };
  // An empty optional says that there is no id, whatever engine path is asked for.
  sources.engineAppId = [](const std::string&) { return std::optional<filter::AppId>(); };
  sources.resolverAppId = [] { return std::optional<filter::AppId>(); };
  return sources;
}

// The service's three channels on in-memory networking, filters and services,
// behind the owner check.
class ServiceCalls : public ::testing::Test {
 protected:
  // The bridge is made first because the driver is created from it. Registration comes last, when
  // all three objects exist, and each goes through the gate, which is built over the kept handlers
  // that call() looks in.
  void SetUp() override {
    // The PID keeps test processes running side by side out of each other's folders. A folder left
    // by an earlier process with the same PID is removed before use.
    root_ = fs::temp_directory_path() / ("tolvan-service-calls-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "vpn");
    CloseBridgeLogForTesting();
    auto net = std::make_shared<netcfg::MemoryNetConfig>();
    net->setInterface({1, "lo", true, true, 65536, true});
    net->setInterface({2, "eth0", true, true, 1500, false});
    VpnBridge::Options options;
    // Answering true here lets the bridge's handlers run the same whatever rights the test process
    // has.
    options.holdsNetAdmin = [] { return true; };
    options.net = net;
    // The bridge, the driver and the hold each get a memory engine of their own, so filters set by
    // one are not seen by the others.
    options.filters = std::make_shared<filter::MemoryEngine>();
    options.dnsRecord = std::make_shared<MemoryRecord>();
    options.vpnDir = root_ / "vpn";
    options.programDataDir = root_ / "data";
    options.legacyConfigDir = root_ / "legacy";
    options.machineIdFile = root_ / "machine-id";
    options.services = std::make_shared<svc::MemoryServiceManager>();
    bridge_ = VpnBridge::Create(std::move(options));
    OrvixDriverEnv env;
    env.filters = std::make_shared<filter::MemoryEngine>();
    env.log = [](std::string_view) {};
    env.openLog = [] {};
    env.debugOutput = [](std::string_view) {};
    driver_ = OrvixDriver::Create(bridge_, std::move(env));
    hold_ = std::make_unique<ReconnectHold>(std::make_shared<filter::MemoryEngine>(), holdSources(),
                                            std::make_unique<StillTimers>());
    bridge_->RegisterVpnChannel(gate_);
    driver_->RegisterOrvixChannel(gate_);
    hold_->RegisterReconnectHold(gate_);
  }
  // The hold goes first, then the bridge is shut down while the driver made from it still exists,
  // and only then are both released. The folder is removed last, after the log is closed.
  void TearDown() override {
    hold_.reset();
    bridge_->Shutdown();
    driver_.reset();
    bridge_.reset();
    CloseBridgeLogForTesting();
    fs::remove_all(root_);
  }

  // One call with no arguments, answered from whichever thread the handler
  // answers on.
  MethodResponse call(const std::string& channel, const std::string& method) {
    // The handler is called directly, with no socket between. A channel without a handler fails
    // the test and gives a default response, so the caller's loop goes on to the next method.
    const auto handler = served_.handlers.find(channel);
    if (handler == served_.handlers.end()) {
      ADD_FAILURE() << channel << " is not served";
      return {};
    }
    // The promise is shared with the reply callback because an answer may come after the wait
    // below has given up. A promise on this stack frame would be gone by then.
    auto answer = std::make_shared<std::promise<MethodResponse>>();
    auto future = answer->get_future();
    handler->second(channels::StandardMethodCodec::encodeMethodCall({method, EncodableValue()}),
                    [answer](std::optional<ByteList> bytes) {
                      answer->set_value(channels::MethodChannel::responseFromReply(bytes));
                    });
    // The wait is bounded so that a handler that drops its reply fails by name here; get() alone
    // would block the whole run.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << channel << " " << method << " was never answered";
      return {};
    }
    return future.get();
  }

  fs::path root_;
  test::KeptHandlers served_;
  // The gate is built on served_, so it must be declared after it: members are made in this order
  // and destroyed in reverse.
  OwnershipGate gate_{served_, {}};
  std::shared_ptr<VpnBridge> bridge_;
  std::shared_ptr<OrvixDriver> driver_;
  std::unique_ptr<ReconnectHold> hold_;
};

// The size is deduced from the array, so lists of different lengths fit. The set sorts the names
// and drops duplicates.
template <size_t N>
std::set<std::string> namesOf(const std::array<const char*, N>& methods) {
  return {methods.begin(), methods.end()};
}

// The map is built once and returned by reference. Callers compare a find() from one call with an
// end() from another, which is valid only because both come from the same map.
const std::map<std::string, std::set<std::string>>& methodsByChannel() {
  static const std::map<std::string, std::set<std::string>> kAll = {
      {channels::engine_calls::kChannel, namesOf(channels::engine_calls::kMethods)},
      {channels::core_calls::kChannel, namesOf(channels::core_calls::kMethods)},
      {channels::hold_calls::kChannel, namesOf(channels::hold_calls::kMethods)},
  };
  return kAll;
}

// A method the window sends that no handler serves answers "not
// implemented": the window would take it for a service without the call.
TEST_F(ServiceCalls, EveryListedMethodIsServed) {
  for (const auto& [channel, methods] : methodsByChannel()) {
    for (const std::string& method : methods) {
      // The calls carry no arguments, so many may well be answered with an error. That passes too:
      // what counts is that some handler knew the method.
      EXPECT_NE(call(channel, method).kind, MethodResponse::Kind::notImplemented)
          << channel << " " << method;
    }
  }
  // What the window sends unserved stays "not implemented", which it takes
  // for a platform without the call.
  for (const char* unserved : {channels::core_calls::kBypassProxyStart, channels::core_calls::kBypassProxyStop})
    EXPECT_EQ(call(channels::core_calls::kChannel, unserved).kind, MethodResponse::Kind::notImplemented)
        << unserved;
  // Exactly the three listed channels are registered; a fourth would fail here even though the
  // loop above never calls it.
  EXPECT_EQ(served_.handlers.size(), 3u);
}

// A class naming a misspelt method would leave the real one unowned: any
// user could then stop or read another user's tunnel.
TEST(ServiceCallShapes, TheOwnerCheckClassesOnlyListedMethods) {
  for (const GatedCall& gated : GatedCalls()) {
    const auto channel = methodsByChannel().find(gated.channel);
    // The assertion ends the test on an unknown channel, before the next line would dereference
    // end().
    ASSERT_NE(channel, methodsByChannel().end()) << gated.channel;
    EXPECT_TRUE(channel->second.count(gated.method)) << gated.channel << " " << gated.method;
  }
  std::set<std::string> channels;
  for (const auto& [channel, methods] : methodsByChannel()) channels.insert(channel);
  // Equality works both ways: a channel missing from the service's list fails, and so does an
  // extra one.
  EXPECT_EQ(channels::ServiceChannels(), channels);
}

// Each name is followed by a space, the last one too, so {"b", "a"} gives "a b ". Expected texts
// therefore are in sorted order and end in a space.
std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

// What windows and services of other builds send and serve.
TEST(ServiceCallShapes, TheWireTextStays) {
  // The channel names and methods are spelt out here instead of taken from the constants, so that
  // changing a constant fails the test. at() throws when a channel was renamed.
  EXPECT_EQ(joined(methodsByChannel().at("com.tolvanvpn.vpn")),
            "connect disconnect getMachineGuid hysteriaConnect hysteriaDisconnect hysteriaStatus "
            "installerStatus launchInstaller missingRights openvpnConnect openvpnDisconnect "
            "openvpnQuality setupVPN status tolvanConnect tolvanDisconnect tolvanQuality "
            "tolvanStatus wireguardCleanupRoutes wireguardConnect wireguardDiag "
            "wireguardDisconnect wireguardQuality wireguardSetupRoutes wireguardStatus "
            "wstunnelConnect wstunnelDisconnect ");
  EXPECT_EQ(joined(methodsByChannel().at("app.tolvanvpn/orvix")),
            "adapterState appRoutesStatus blockNotice blockedEvents capabilities "
            "clearBlockedEvents clearDiagnostics connect diagnostics disconnect qualityMetrics "
            "renew routeCheck status ");
  EXPECT_EQ(joined(methodsByChannel().at("app.tolvanvpn/reconnect_hold")), "arm release ");
  namespace arg = channels::core_calls::arg;
  // The order in this list does not matter, as the set sorts it. Two constants with the same text
  // would collapse into one name and fail the comparison.
  EXPECT_EQ(joined({arg::kProfile, arg::kTrustRoots, arg::kSeed, arg::kKeyId, arg::kFeatures,
                    arg::kForceOrvix1, arg::kAppRoutes, arg::kOperationId,
                    arg::kBlockNoticeConfiguration, arg::kOwnerEpoch, arg::kCommandNonce}),
            "app_routes block_notice_configuration command_nonce features force_orvix1 key_id "
            "operation_id owner_epoch profile seed trust_roots ");
  namespace refusal = channels::refusal;
  // Sorting is by byte, so NET_ADMIN_REQUIRED comes before NOT_OWNER: E is below O.
  EXPECT_EQ(joined({refusal::kInvalidArgs, refusal::kMissingArgs, refusal::kOperationOwnerRequired,
                    refusal::kOperationUnknown, refusal::kConnectCancelled, refusal::kNetAdminRequired,
                    refusal::kNotOwner}),
            "CONNECT_CANCELLED INVALID_ARGS MISSING_ARGS NET_ADMIN_REQUIRED NOT_OWNER "
            "OPERATION_OWNER_REQUIRED OPERATION_UNKNOWN ");
  namespace install_state = channels::engine_calls::install_state;
  EXPECT_EQ(joined({install_state::kRunning, install_state::kInstalled, install_state::kFailed}),
            "failed installed running ");
}

}  // namespace
}  // namespace tolvan::service
