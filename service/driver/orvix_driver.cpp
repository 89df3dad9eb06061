/*
 * Serves the core channel: quick questions are answered in place, while connect, stop, renew and
 * block notices run on bridge workers that hold the bridge mutex. A connect admits an operation,
 * reserves it in the core, then changes the system step by step and publishes the connected state
 * last. A failed connect, a stop and a shutdown all end in DrainOwnedOperation, which has the core
 * release the operation before the adapter, routes and DNS limits are undone. Carrier routes are
 * also recorded outside the process, so the next start can remove what a killed run left.
 */
#include "service/driver/orvix_driver.h"

#include "service/engines/dns_confinement.h"
#include "service/engines/net_admin_right.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "service/driver/orvix_relays.h"
#include "service/engines/bridge_log.h"
#include "service/netctl/interface_dns.h"

namespace tolvan::service {

using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResult;
using owned_orvix::Operation;
using OperationPtr = std::shared_ptr<Operation>;

// ---- helpers ----

std::map<std::string, std::string> ParseKeyValues(std::string_view text) {
  // Reads the core's start reply. In "OK mtu=1400 dns=a,b" the piece "OK" has no '=' and is
  // dropped, leaving mtu and dns. A value may itself hold '=', since the first one splits, and a
  // repeated key keeps its last value.
  std::map<std::string, std::string> values;
  size_t start = 0;
  // The last piece sets end to the size and start to one past it, which ends the loop; an empty
  // text makes one pass over an empty piece.
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const size_t equals = piece.find('=');
    if (equals != std::string_view::npos && equals > 0)
      values[std::string(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
    start = end + 1;
  }
  return values;
}

std::vector<std::string> SplitCommaList(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    // Empty items are dropped: "a,,b" gives two, and an empty text gives an empty list, which
    // StartCore() answers with its default DNS server.
    if (end > start) items.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

namespace {

bool parseIPv4(const std::string& text, netcfg::IpBytes& bytes) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(&address);
  bytes.assign(p, p + 4);
  return true;
}

std::string ipv4Text(const netcfg::IpBytes& bytes) {
  // Anything but four bytes, such as an absent or an IPv6 gateway, gives an empty text, which
  // BestRouteTo() passes on as no next hop.
  if (bytes.size() != 4) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  return text;
}

// Digits and dots only, exactly three dots.
bool isDottedIPv4(const std::string& text) {
  if (text.empty()) return false;
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

const EncodableMap* mapOf(const EncodableValue& value) {
  return value.getIf<EncodableMap>();
}

// The time takes the first 16 hex digits and the sequence the last 16, so two ids made within one
// millisecond still differ. The buffer's 33rd byte is the NUL.
std::string generatedOperationId(uint64_t sequence) {
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  char id[33];
  std::snprintf(id, sizeof id, "%016" PRIx64 "%016" PRIx64, static_cast<uint64_t>(ticks), sequence);
  return id;
}

// A text the core returned, copied and released.
std::string takeText(const OrvixCoreExports& core, char* text, const std::string& fallback) {
  // The core allocated the text, so its own OrvixFreeString must free it, after the copy. A null
  // reply is not handed back to the core.
  if (text == nullptr) return fallback;
  std::string copy(text);
  core.OrvixFreeString(text);
  return copy;
}

}  // namespace

bool BestRouteTo(netcfg::NetConfig& net, const std::string& address, uint32_t& interfaceIndex,
                 std::string& nextHop, uint32_t excluded) {
  // Both outputs are cleared first, so an address that does not parse, a failed lookup or a
  // blackhole route leaves them at 0 and empty.
  interfaceIndex = 0;
  nextHop.clear();
  netcfg::IpBytes bytes;
  if (!parseIPv4(address, bytes)) return false;
  auto route = netcfg::bestRouteAvoiding(net, bytes, excluded);
  if (!route.ok() || route.value.blackhole) return false;
  interfaceIndex = route.value.interfaceIndex;
  const std::string hop = ipv4Text(route.value.gateway);
  // A gateway of all zeros means the address is reached directly on the link, which the route
  // calls here express as an empty next hop.
  if (hop != "0.0.0.0") nextHop = hop;
  return interfaceIndex != 0;
}

// A Luid carries the interface index in this code, so the narrowing gives a number that can be
// compared with the adapter's index; callers read 0 as no known route.
uint32_t BestInterfaceIndexFor(netcfg::NetConfig& net, const std::string& address) {
  return static_cast<uint32_t>(BestInterfaceLuidFor(net, address));
}

// ---- the driver ----

std::shared_ptr<OrvixDriver> OrvixDriver::Create(std::shared_ptr<VpnBridge> bridge,
                                                 OrvixDriverEnv env) {
  auto driver = std::make_shared<OrvixDriver>(bridge, std::move(env));
  // The driver holds the bridge, and the bridge will hold these hooks: a strong pointer in them
  // would make a cycle that keeps both alive.
  std::weak_ptr<OrvixDriver> weak = driver;
  VpnBridge::OwnedShutdown hooks;
  // First half of the shutdown: it cancels the current operation, asks the core for its release
  // and remembers the operation for the second half. False means there was nothing to cancel.
  hooks.cancelAndRelease = [weak] {
    auto self = weak.lock();
    if (!self) return false;
    OperationPtr operation = self->registry_.Current();
    if (!operation) return false;
    operation->RequestCancel();
    operation->ConfirmRelease();
    std::lock_guard lock(self->shutdownLock_);
    self->shutdownOperation_ = operation;
    return true;
  };
  // Second half: it undoes what the cancelled operation left in the system.
  hooks.drainAfterWorkers = [weak] {
    auto self = weak.lock();
    if (!self) return;
    OperationPtr operation;
    {
      // Swapped out under the lock, so a repeated call finds nothing, and the drain below runs
      // without the lock.
      std::lock_guard lock(self->shutdownLock_);
      operation.swap(self->shutdownOperation_);
    }
    // A stop may have retired the operation in the meantime, and then there is nothing left to
    // drain.
    if (!operation || !self->registry_.IsCurrent(operation)) return;
    if (self->DrainOwnedOperation(*operation)) {
      self->registry_.RetireIfDrained(operation);
    } else {
      self->Log("WARNING: shutdown left the owned core operation undrained");
    }
  };
  bridge->SetOwnedShutdown(std::move(hooks));
  // Done before the driver is handed out, so before a connect can reach it: a connect rewrites the
  // record, and the routes listed by the previous run would be forgotten.
  driver->RemoveLeftCarrierRoutes();
  return driver;
}

// net_ and core_ are built through bridge_, so bridge_ must stay declared before them. The body
// then gives a default to each hook the caller left empty, so that one can be replaced without the
// others.
OrvixDriver::OrvixDriver(std::shared_ptr<VpnBridge> bridge, OrvixDriverEnv env)
    : bridge_(std::move(bridge)),
      env_(std::move(env)),
      net_(bridge_->net()),
      core_(bridge_->options().vpnDir) {
  if (!env_.filters) env_.filters = filter::nftablesEngine();
  if (!env_.log) env_.log = [](std::string_view line) { BridgeLog(line); };
  if (!env_.openLog)
    env_.openLog = [dir = bridge_->options().vpnDir] {
      OpenBridgeLog(dir);
      RestartBridgeLogClock();
    };
  if (!env_.debugOutput)
    env_.debugOutput = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stderr);
    };
}

void OrvixDriver::Log(std::string_view line) {
  env_.log(line);
}

namespace {
// The entry's name in the bridge's record. A start looks under it for what an earlier run wrote,
// so a changed name would leave those routes unfound.
constexpr const char* kCarrierRoutesValue = "OrvixCarrierRoutes";
}  // namespace

void OrvixDriver::RecordCarrierRoutes() {
  // The entry is rewritten whole from carrierRoutes_ at each change, and an empty list removes it.
  // A route without a next hop ends its line in a space, which RemoveLeftCarrierRoutes() needs to
  // find the third field.
  OverrideRecord& record = bridge_->dnsRecord();
  if (carrierRoutes_.empty()) return record.remove(kCarrierRoutesValue);
  // One "destination luid next-hop" line per route.
  std::string text;
  for (const auto& route : carrierRoutes_)
    text += route.destination + " " + std::to_string(route.luid) + " " + route.nextHop + "\n";
  if (!record.write(kCarrierRoutesValue, text))
    Log("WARNING: could not record the carrier exception routes");
}

// Removes the routes listed by a run that ended without its clean-up. Each is deleted by its full
// identity of destination, interface and next hop, so another route to the same destination is not
// the one named.
void OrvixDriver::RemoveLeftCarrierRoutes() {
  const std::string name = kCarrierRoutesValue;
  bool failed = false;
  const auto text = bridge_->dnsRecord().read(name, failed);
  if (!text) return;
  int removed = 0;
  // A route that would not go away stays recorded, for the next start to try.
  std::string kept;
  for (const std::string& line : SplitLines(*text)) {
    // Splits at the first two spaces; whatever follows the second is the next hop and may be
    // empty. A line with fewer spaces is skipped and so drops out of the record.
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    const std::string destination = line.substr(0, first);
    // strtoull stops at the second space and gives 0 for a field that is no number, which the next
    // check skips.
    const Luid luid = std::strtoull(line.c_str() + first + 1, nullptr, 10);
    if (!isDottedIPv4(destination) || luid == 0) continue;
    if (DeleteRoute(net_, luid, destination + "/32", line.substr(second + 1)) == 0)
      ++removed;
    else
      kept += line + "\n";
  }
  // The record ends up holding just the routes that could not be deleted, or is removed when there
  // are none.
  if (kept.empty())
    bridge_->dnsRecord().remove(name);
  else
    bridge_->dnsRecord().write(name, kept);
  // The log is opened here because no connect has opened it yet, and only when there is something
  // to report.
  if (removed > 0 || !kept.empty()) env_.openLog();
  if (removed > 0)
    Log("startup: removed " + std::to_string(removed) +
        " carrier exception route(s) left by a previous run");
  if (!kept.empty())
    Log("WARNING: startup: carrier exception route(s) left by a previous run could not be "
        "removed; kept for the next start");
}

void OrvixDriver::RegisterOrvixChannel(channels::BinaryMessenger& messenger) {
  // The handler may outlive the driver, so it holds it weakly and still answers once the driver is
  // gone. weak_from_this() needs a driver that a shared_ptr already owns, as Create() provides.
  std::weak_ptr<OrvixDriver> weak = weak_from_this();
  channels::MethodChannel(messenger, kChannel)
      .setMethodCallHandler(
          [weak](const channels::MethodCall& call, std::unique_ptr<MethodResult> result) {
            if (auto self = weak.lock()) return self->HandleOrvixCall(call, std::move(result));
            result->error(channels::refusal::kShuttingDown, "The VPN bridge is shutting down");
          });
}

bool OrvixDriver::CoreRunning() {
  // The load check comes first: before a load the slots are null.
  return core_.loaded() && core_.exports().OrvixIsRunning && core_.exports().OrvixIsRunning() != 0;
}

std::string OrvixDriver::CoreText(char* (*const& slot)(), const std::string& fallback) {
  // Optional exports may be null in a loaded core, so the slot is tested too. The fallback covers
  // three cases: no core, no export, and an export that returns null.
  if (!core_.loaded() || slot == nullptr) return fallback;
  return takeText(core_.exports(), slot(), fallback);
}

void OrvixDriver::HandleOrvixCall(const channels::MethodCall& call,
                                  std::unique_ptr<MethodResult> result) {
  const std::string& method = call.method;
  // Taken before the core may be loaded, when its slots are null; each use below is behind a
  // loaded() check.
  const auto& core = core_.exports();
  if (method == channels::core_calls::kBlockNotice) return BlockNotice(call.arguments, std::move(result));
  // Constants, answered without loading the core, so a caller can ask before its first connect.
  if (method == channels::core_calls::kCapabilities) {
    return result->success(EncodableMap{{channels::core_calls::reply::kWireMajor, int32_t(1)},
                                        {channels::core_calls::reply::kPacketAdapter, true},
                                        {channels::core_calls::reply::kOwnedOperations, int32_t(1)}});
  }
  if (method == channels::core_calls::kConnect) {
    // Refused before the arguments are read or an operation is admitted, so a service without the
    // right to change the network leaves nothing to undo.
    if (const std::string& missing = bridge_->missingRight(); !missing.empty())
      return result->error(kNetAdminMissingCode, missing);
    return Connect(call.arguments, std::move(result));
  }
  if (method == channels::core_calls::kDisconnect) return Disconnect(call.arguments, std::move(result));
  if (method == channels::core_calls::kStatus) return result->success(Status());
  if (method == channels::core_calls::kRouteCheck) return result->success(RouteCheck());
  if (method == channels::core_calls::kAdapterState) return result->success(AdapterState());
  if (method == channels::core_calls::kRenew) return Renew(call.arguments, std::move(result));
  if (method == channels::core_calls::kDiagnostics) {
    // An unloaded core or one without this export gives an empty list, not an error.
    EncodableList lines;
    for (const std::string& line : SplitLines(CoreText(core.OrvixDiagnostics, "")))
      lines.emplace_back(line);
    return result->success(lines);
  }
  if (method == channels::core_calls::kQualityMetrics) {
    const std::string metrics = CoreText(core.OrvixQualityMetrics, "");
    // No metrics is answered as a success without a value, so a caller can tell it from an error.
    return metrics.empty() ? result->success() : result->success(metrics);
  }
  if (method == channels::core_calls::kClearDiagnostics) {
    // Clearing also succeeds when there is no core or no such export, since nothing is then kept
    // that could be cleared.
    if (core_.loaded() && core.OrvixClearDiagnostics) core.OrvixClearDiagnostics();
    return result->success(true);
  }
  if (method == channels::core_calls::kBlockedEvents)
    return result->success(CoreText(core.OrvixBlockedEvents, "[]"));
  if (method == channels::core_calls::kAppRoutesStatus)
    return result->success(CoreText(core.OrvixAppRoutesStatus, "off"));
  if (method == channels::core_calls::kClearBlockedEvents) {
    if (core_.loaded() && core.OrvixClearBlockedEvents) core.OrvixClearBlockedEvents();
    return result->success(true);
  }
  result->notImplemented();
}

void OrvixDriver::ClearTraces() {
  // Works without an operation or the bridge mutex: it asks the core directly, and a core that was
  // not loaded has no traces.
  if (!core_.loaded()) return;
  const auto& core = core_.exports();
  if (core.OrvixClearDiagnostics) core.OrvixClearDiagnostics();
  if (core.OrvixClearBlockedEvents) core.OrvixClearBlockedEvents();
}

std::vector<std::string> OrvixDriver::SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Blank lines are dropped, so "a\n\nb\n" gives "a" and "b", and a trailing newline adds no
    // empty entry.
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void OrvixDriver::Connect(const EncodableValue& arguments, std::unique_ptr<MethodResult> result) {
  // Shared, because the worker's closure must be copyable while the work holds a SecretText, which
  // cannot be copied.
  auto work = std::make_shared<OrvixConnectWork>();
  if (const auto error = ReadConnectArguments(arguments, *work))
    return result->error(error->code, error->message);
  // The caller of a driver-made id does not learn it; such an operation is stopped and renewed by
  // calls that carry no id.
  const bool generated = work->operationId.empty();
  const std::string id = generated ? generatedOperationId(++operationSequence_) : work->operationId;
  std::string loadError;
  // The load comes before the admission, so that a missing core leaves no operation behind in the
  // registry.
  if (!core_.LoadOrvixCore(loadError)) return result->error(channels::refusal::kMissingBinary, loadError);
  work->operation = registry_.Admit(id, generated);
  // An operation whose clean-up was not confirmed still holds its place, so a new connect cannot
  // build on routes and filters that may remain.
  if (!work->operation)
    return result->error(channels::refusal::kOperationBusy, "Previous operation has not physically drained");

  const auto& core = core_.exports();
  // Handed over before the core starts. A refusal goes to the debug output alone, and the connect
  // goes on.
  if (core.OrvixSetAppRoutes) {
    const std::string reply =
        takeText(core, core.OrvixSetAppRoutes(work->appRoutes.c_str()), "");
    if (reply.rfind("ERR", 0) == 0) env_.debugOutput("ORVIX app routes: " + reply + "\n");
  }
  // Remembers who may send block-notice requests for this operation; BlockNotice() compares both
  // texts and takes the operation from here.
  if (!work->noticeConfiguration.empty()) {
    std::lock_guard lock(noticeLock_);
    noticeOwner_ = {work->noticeOwnerEpoch, work->noticeCommandNonce, work->operation};
  }

  OperationPtr operation = work->operation;
  // Handed to the bridge along with the work, to close the operation without a connect. Finish()
  // is part of it because a stop waits in WaitFinished() for that mark.
  auto abandon = [this, operation] {
    operation->RequestCancel();
    operation->Finish();
    registry_.RetireIfDrained(operation);
  };
  bridge_->RunBridgeWorker(
      "orvix connect", std::move(result),
      [self = shared_from_this(), work](MethodResult& reply) {
        self->RunOwnedConnect(work, reply);
      },
      abandon);
}

void OrvixDriver::Disconnect(const EncodableValue& arguments,
                             std::unique_ptr<MethodResult> result) {
  // No arguments at all is allowed and gives an empty id, but a value that is neither null nor a
  // map is refused.
  const EncodableMap* args = mapOf(arguments);
  if (args == nullptr && !arguments.isNull())
    return result->error(channels::refusal::kOperationOwnerRequired, "Expected original stop arguments");
  std::string id;
  if (!OperationIdArgument(args, id))
    return result->error(channels::refusal::kOperationOwnerRequired, "Expected original operation_id");
  // The cancel happens here, on the caller's thread, and not in the worker: a connect that is
  // still running holds the bridge mutex and has to see the flag to end early.
  OperationPtr operation = registry_.CancelCurrent(id);
  if (operation) {
    bridge_->RunBridgeWorker("orvix stop", std::move(result),
                             [self = shared_from_this(), operation](MethodResult& reply) {
                               self->RunOwnedStop(operation, reply);
                             });
    return;
  }
  // A repeated stop of an operation that is already gone succeeds; an id that is neither current
  // nor retired is an error, so a stop cannot hit somebody else's tunnel.
  if (registry_.IsRetired(id)) return result->success(true);
  result->error(channels::refusal::kOperationUnknown, "Stop cannot borrow the current owner");
}

void OrvixDriver::Renew(const EncodableValue& arguments, std::unique_ptr<MethodResult> result) {
  const EncodableMap* args = mapOf(arguments);
  const std::string profile =
      args ? StringArgument(*args, channels::core_calls::arg::kProfile) : std::string();
  const std::string roots =
      args ? StringArgument(*args, channels::core_calls::arg::kTrustRoots) : std::string();
  std::string id;
  if (!OperationIdArgument(args, id))
    return result->error(channels::refusal::kOperationOwnerRequired,
                         "Renew requires the original physical operation_id");
  // Only a published operation can be renewed: one still connecting is answered like an unknown
  // id.
  OperationPtr operation = registry_.FindPublished(id);
  if (!operation)
    return result->error(channels::refusal::kOperationUnknown, "Renew cannot borrow the current owner");
  // Missing inputs or no usable core are answered with false, not with an error. This check also
  // protects the dereference of args below: without a map the profile is empty.
  if (!core_.loaded() || core_.exports().OrvixRenewOwned == nullptr || profile.empty() ||
      roots.empty())
    return result->success(false);
  const std::string features = FeaturesArgument(*args);
  const bool forceV1 = BoolArgument(*args, channels::core_calls::arg::kForceOrvix1);
  bridge_->RunBridgeWorker("orvix renew", std::move(result),
                           [self = shared_from_this(), operation, profile, roots, features,
                            forceV1](MethodResult& reply) {
                             self->RunOwnedRenew(operation, profile, roots, features, forceV1,
                                                 reply);
                           });
}

void OrvixDriver::BlockNotice(const EncodableValue& arguments,
                              std::unique_ptr<MethodResult> result) {
  const EncodableMap* args = mapOf(arguments);
  // Each refusal below gives this same default reply, so the caller cannot tell which check
  // failed.
  const std::string fallback(kDefaultNoticeReply);
  if (args == nullptr || !core_.loaded() || core_.exports().OrvixBlockNotice == nullptr)
    return result->success(fallback);
  const std::string ownerEpoch = StringArgument(*args, channels::core_calls::arg::kOwnerEpoch);
  const std::string commandNonce = StringArgument(*args, channels::core_calls::arg::kCommandNonce);
  const std::string authBinding = StringArgument(*args, channels::core_calls::arg::kAuthBinding);
  const std::string request = StringArgument(*args, channels::core_calls::arg::kOrvixRequest);
  OperationPtr operation;
  {
    // The lock covers just the comparison and the copy of the pointer; the copy keeps the
    // operation alive afterwards.
    std::lock_guard lock(noticeLock_);
    if (noticeOwner_.ownerEpoch == ownerEpoch && noticeOwner_.commandNonce == commandNonce)
      operation = noticeOwner_.operation;
  }
  // The notice owner stays recorded after its operation ends, so a match is not enough: the
  // operation must also be uncancelled and still the published one.
  if (!operation || operation->cancelled || registry_.FindPublished(operation->id) != operation)
    return result->success(fallback);
  std::string configuration;
  // Only the configure request carries a configuration, and an invalid one ends here; for other
  // requests it stays empty.
  if (request == channels::core_calls::request::kBlockNoticeConfigure) {
    configuration = BuildNoticeConfiguration(*args);
    if (configuration.empty()) return result->success(fallback);
  }
  const std::string text =
      BuildNoticeRequest(request, ownerEpoch, commandNonce, authBinding, configuration);
  bridge_->RunBridgeWorker("orvix block notice", std::move(result),
                           [self = shared_from_this(), operation, text](MethodResult& reply) {
                             self->RunBlockNotice(operation, text, reply);
                           });
}

EncodableValue OrvixDriver::Status() {
  // While the registry is at 1 the core alone does not decide: its tunnel may be up before the
  // routes and DNS are, so the answer stays connecting until the connect's work has ended.
  if (registry_.State() == 1) {
    // A connect still at work; an operation whose work has ended (cancelled,
    // or left undrained by its clean-up) shows what the core has become.
    OperationPtr current = registry_.Current();
    if (current && !current->finished()) return channels::state_word::kConnecting;
  }
  if (!core_.loaded()) return channels::state_word::kDisconnected;
  const auto& core = core_.exports();
  if (core.OrvixState) {
    const int state = core.OrvixState();
    // Flushes when one status call saw 1 and the next sees 2, so the polls 1, 2, 2 flush once.
    // RunOwnedConnect() sets coreState_ to 2 after its own flush, so the first poll after a
    // connect does not repeat it.
    if (state == 2 && coreState_ == 1) FlushDnsCache(net_);
    coreState_ = state;
    return state == 2   ? channels::state_word::kConnected
           : state == 1 ? channels::state_word::kConnecting
                        : channels::state_word::kDisconnected;
  }
  // A core without OrvixState knows only running or not, so connecting cannot be reported from
  // here.
  return CoreRunning() ? channels::state_word::kConnected : channels::state_word::kDisconnected;
}

EncodableValue OrvixDriver::RouteCheck() {
  const uint32_t tunnel = coreAdapterIndex_;
  uint32_t best = 0;
  bool known = false;
  if (registry_.State() == 2 && CoreRunning()) {
    best = BestInterfaceIndexFor(net_, "1.1.1.1");
    known = tunnel != 0 && best != 0;
  }
  return EncodableMap{{channels::core_calls::reply::kKnown, known},
                      {channels::core_calls::reply::kCaptured, known && tunnel == best},
                      {channels::core_calls::reply::kTunnelIf, int64_t(tunnel)},
                      {channels::core_calls::reply::kBestIf, int64_t(best)}};
}

EncodableValue OrvixDriver::AdapterState() {
  bool known = false, ipv4 = false, dns = false;
  // Read once, so that the check for zero and the query below use the same adapter.
  const Luid luid = coreAdapterLuid_;
  if (registry_.State() == 2 && CoreRunning() && luid != 0) {
    std::vector<netcfg::IpBytes> served;
    {
      // Copied under the lock, so the interface query runs without holding it;
      // AddressCoreAdapter() and the clean-up replace the list from workers.
      std::lock_guard lock(servedDnsLock_);
      served = servedDns_;
    }
    known = InterfaceIPv4Ready(net_, luid, ipv4, dns, served) == 0;
    // A failed query may have set one of the flags already, so both go back to false with known.
    if (!known) ipv4 = dns = false;
  }
  return EncodableMap{{channels::core_calls::reply::kKnown, known},
                      {channels::core_calls::reply::kIpv4, ipv4},
                      {channels::core_calls::reply::kDns, dns}};
}

// ---- works ----

void OrvixDriver::RunOwnedConnect(const std::shared_ptr<OrvixConnectWork>& work,
                                  MethodResult& result) {
  // Held for the whole connect, clean-up included, so no stop, renew or other worker that takes it
  // sees a half-made state.
  std::lock_guard bridgeLock(bridge_->bridgeMutex);
  Operation& operation = *work->operation;
  CoreConnectResult outcome;
  // An exception from a step becomes an outcome like any other failure, so the clean-up below runs
  // for it too.
  try {
    operation.ThrowIfCancelled();
    // Refused before Claim(), which is why the clean-up below leaves the other protocol's state
    // alone.
    if (bridge_->state != kDisconnected || !bridge_->activeProtocol.empty()) {
      outcome = {false, channels::refusal::kOperationBusy, "Previous protocol still owns the adapter"};
    } else {
      outcome = OrvixConnect(*work);
    }
  } catch (const owned_orvix::Cancelled&) {
    outcome = {false, channels::refusal::kConnectCancelled, "Original operation was canceled"};
  } catch (const std::exception& error) {
    outcome = {false, "WORKER_FAILED", error.what()};
  } catch (...) {
    outcome = {false, "WORKER_FAILED", "Original operation failed"};
  }
  // StartCore() wipes the seed after use; this covers the connects that ended before reaching that
  // step.
  work->seed.wipe();

  if (outcome.ok) {
    // The state changes inside Publish(), which refuses a cancelled operation. A stop that arrives
    // after the last check therefore cannot leave a connected state behind: the connect falls
    // through to the clean-up.
    const bool published = operation.Publish([&] {
      coreFeatures_ = work->features;
      coreForceV1_ = work->forceV1;
      coreState_ = 2;
      bridge_->state = kConnected;
      bridge_->activeProtocol = kProtocol;
    });
    if (published) {
      operation.Finish();
      return result.success(true);
    }
    outcome = {false, channels::refusal::kConnectCancelled,
               "Original operation was canceled before publication"};
  }

  if (!DrainOwnedOperation(operation)) {
    // Finished but not retired: a waiting stop can go on and try the drain again, and new connects
    // stay refused until one succeeds.
    operation.Finish();
    return result.error("OWNED_CLEANUP_UNCONFIRMED", outcome.code + ": " + outcome.message +
                                                         "; original resources have not drained");
  }
  // Without a claim this operation changed nothing in the system, and the state may be that of
  // another protocol, as after the busy refusal above.
  if (operation.windowsClaimed) {
    bridge_->state = kDisconnected;
    bridge_->activeProtocol.clear();
  }
  operation.Finish();
  // A cancelled operation is left current for the one who cancelled it: RunOwnedStop() or the
  // shutdown hook retires it.
  if (!operation.cancelled) registry_.RetireIfDrained(work->operation);
  result.error(outcome.code, outcome.message);
}

bool OrvixDriver::ReserveCoreStart(const OrvixConnectWork& work, std::string& receipt) {
  const auto& core = core_.exports();
  const Operation& operation = *work.operation;
  char* reply = nullptr;
  // A core without the notice export is reserved the plain way: the connect works, without its
  // notices.
  if (!work.noticeConfiguration.empty() && core.OrvixPrepareStartWithBlockNotice) {
    reply = core.OrvixPrepareStartWithBlockNotice(operation.id.c_str(), work.features.c_str(),
                                                  work.forceV1 ? 1 : 0,
                                                  work.noticeConfiguration.c_str());
  } else {
    reply =
        core.OrvixPrepareStart(operation.id.c_str(), work.features.c_str(), work.forceV1 ? 1 : 0);
  }
  // The fallback begins with "ERR", so a null reply counts as a refusal. Only the start of the
  // receipt is compared, so text may follow the "OK".
  receipt = takeText(core, reply, "ERR no owned reservation receipt");
  return receipt.rfind("OK", 0) == 0;
}

namespace {

// A filled result ends OrvixConnect(); a step that succeeded returns nullopt and lets the next one
// run.
std::optional<CoreConnectResult> failed(std::string code, std::string message) {
  return CoreConnectResult{false, std::move(code), std::move(message)};
}

}  // namespace

// What the core's start reply sets for the adapter, and what the steps
// after it learn of the adapter.
struct OrvixDriver::CoreAdapterPlan {
  // Stays at 1500 when the core names no MTU or one out of range.
  uint32_t mtu = 1500;
  std::vector<std::string> dnsServers;
  // The addresses the tunnel itself talks to, which need routes outside it.
  std::vector<std::string> carriers;
  Luid luid = 0;
  // The luid as a 32-bit index, set by FindCoreAdapter() once the interface is known to exist.
  uint32_t index = 0;
  // The tunnel's own DNS server, where the system takes none per link.
  netcfg::IpBytes dnsRedirect;
};

// Runs the steps in an order that matters and stops at the first failure, leaving the undoing to
// RunOwnedConnect(). Nothing is changed until the default route was looked up, and IPv6 is blocked
// before the tunnel comes up. A cancel leaves by exception.
CoreConnectResult OrvixDriver::OrvixConnect(OrvixConnectWork& work) {
  Operation& operation = *work.operation;
  operation.ThrowIfCancelled();
  env_.openLog();
  Log("=== OrvixConnect() called ===");
  if (!work.noticeConfiguration.empty())
    Log("block notices: this start carries its notice configuration");
  CoreAdapterPlan plan;
  if (auto failure = ReserveCore(work)) return *failure;
  if (auto failure = CheckDefaultRoute(operation)) return *failure;
  if (auto failure = BlackholeIPv6(operation)) return *failure;
  if (auto failure = StartCore(work, plan)) return *failure;
  // Must precede CaptureSystemTraffic(): once the capture routes stand, the carrier's own packets
  // would otherwise be sent into the tunnel they carry.
  if (auto failure = AddCarrierRoutes(operation, plan)) return *failure;
  if (auto failure = FindCoreAdapter(operation, plan)) return *failure;
  AddressCoreAdapter(operation, plan);
  if (auto failure = CaptureSystemTraffic(operation, plan)) return *failure;
  if (auto failure = ConfineDns(operation, plan)) return *failure;
  operation.ThrowIfCancelled();
  // Names resolved before the tunnel came from the old servers, so the cache is emptied once DNS
  // has been set up.
  FlushDnsCache(net_);
  operation.ThrowIfCancelled();
  Log("=== OrvixConnect() prepared for owned publication ===");
  return {true, {}, {}};
}

std::optional<CoreConnectResult> OrvixDriver::ReserveCore(const OrvixConnectWork& work) {
  Operation& operation = *work.operation;
  std::string loadError;
  // Connect() has already loaded the core, so this normally returns at once.
  if (!core_.LoadOrvixCore(loadError)) {
    Log("ERROR: " + loadError);
    return failed(channels::refusal::kMissingBinary, loadError);
  }
  const auto& core = core_.exports();
  // The reservation: the core holds the id from here until the release.
  operation.ThrowIfCancelled();
  std::string receipt;
  // Passes two functions: the first makes the reservation, the second releases it, and only an
  // exact "OK" from the core counts as released. The id is copied into the release, which may run
  // long after this step, in a stop or a shutdown.
  const bool reserved =
      operation.Reserve([&] { return ReserveCoreStart(work, receipt); },
                        [&core, id = operation.id] {
                          return takeText(core, core.OrvixStopOwned(id.c_str()), "") == "OK";
                        });
  // Checked before the result, so a reservation that failed because of a cancel is reported as
  // cancelled and not as busy.
  operation.ThrowIfCancelled();
  if (!reserved) {
    Log("ERROR: ORVIX reservation refused: " + receipt);
    return failed(channels::refusal::kOperationBusy, receipt);
  }
  return std::nullopt;
}

// The physical default gateway, before anything changes.
std::optional<CoreConnectResult> OrvixDriver::CheckDefaultRoute(Operation& operation) {
  operation.ThrowIfCancelled();
  std::string gateway;
  // The lookup is given the cancel flag, so a stop can end it early; code 2 stands for that, and
  // other nonzero codes for a failed lookup.
  if (const int code = FindDefaultGateway(net_, gateway, &operation.cancelled); code != 0) {
    operation.ThrowIfCancelled();
    const std::string codeName = code == 2 ? "ROUTE_DISCOVERY_CANCELLED" : "ROUTE_DISCOVERY_FAILED";
    Log("ERROR: " + std::to_string(code));
    return failed(codeName, "ROUTES_NOT_APPLIED: " + std::to_string(code) +
                                ": default route discovery failed before tunnel start");
  }
  // Having no gateway is not an error: on a point-to-point link, say, the route has none.
  // AddCarrierRoutes() looks up each carrier's route itself.
  if (gateway.empty()) {
    Log("WARNING: no IPv4 gateway detected; carrier exception routes will follow the stack's "
        "own best route");
  }
  return std::nullopt;
}

std::optional<CoreConnectResult> OrvixDriver::BlackholeIPv6(Operation& operation) {
  Log("step1: blackholing IPv6 for the duration of the tunnel");
  operation.ThrowIfCancelled();
  // Claimed before the first system change: DrainOwnedOperation() runs CleanupCoreAdapter() only
  // for a claimed operation, so a change made earlier would stay behind after a failure.
  operation.Claim();
  operation.ThrowIfCancelled();
  const bool blocked = BlockIPv6(net_, bridge_->network, &operation.cancelled);
  // Checked before the result, because a block cut short by a cancel also reports failure.
  operation.ThrowIfCancelled();
  if (!blocked) return failed(channels::refusal::kRoutesNotApplied, "Original IPv6 route admission failed");
  return std::nullopt;
}

std::optional<CoreConnectResult> OrvixDriver::StartCore(OrvixConnectWork& work,
                                                        CoreAdapterPlan& plan) {
  Operation& operation = *work.operation;
  const auto& core = core_.exports();
  Log("step2: OrvixStart (verify profile, open SSH carrier, create adapter)");
  operation.ThrowIfCancelled();
  // This call can last as long as the carrier takes to open. Its reply is "OK" followed by
  // key=value settings, or an "ERR" text; null becomes an empty text and so a failure.
  std::string reply =
      takeText(core,
               core.OrvixStartPrepared(operation.id.c_str(), work.profile.c_str(),
                                       work.seed.c_str(), work.trustRoots.c_str(), kAdapterName),
               "");
  // The core has taken what it needs of the key.
  work.seed.wipe();
  if (reply.rfind("OK", 0) != 0) {
    // "ERR no carrier" is shown as "no carrier"; a reply without that prefix is shown whole.
    const std::string message = reply.rfind("ERR ", 0) == 0 ? reply.substr(4) : reply;
    Log("ERROR: ORVIX start failed: " + message);
    // Tested on the whole reply, prefix included. A cancel noticed inside the core thus gets the
    // same code as one noticed here.
    const bool cancelled = reply.rfind("ERR OPERATION_CANCELLED:", 0) == 0;
    return failed(cancelled ? channels::refusal::kConnectCancelled : "HANDSHAKE_FAILED", message);
  }
  operation.ThrowIfCancelled();
  Log(std::string("step2: ORVIX up, adapter '") + kAdapterName + "' created");
  const auto settings = ParseKeyValues(reply);
  auto setting = [&](const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  // An absent or unreadable value parses as 0 and falls outside the range: "1420" is taken,
  // "12000" or nothing leaves 1500.
  if (const long value = std::strtol(setting("mtu").c_str(), nullptr, 10);
      value >= 576 && value <= 9000)
    plan.mtu = static_cast<uint32_t>(value);
  plan.dnsServers = SplitCommaList(setting("dns"));
  if (plan.dnsServers.empty()) plan.dnsServers = {"10.203.0.1"};
  plan.carriers = SplitCommaList(setting("carriers"));
  // A missing luid becomes 0, which FindCoreAdapter() refuses.
  plan.luid = std::strtoull(setting("luid").c_str(), nullptr, 10);
  return std::nullopt;
}

std::optional<CoreConnectResult> OrvixDriver::AddCarrierRoutes(Operation& operation,
                                                               const CoreAdapterPlan& plan) {
  Log("step3: carrier exception routes");
  carrierRoutes_.clear();
  operation.ThrowIfCancelled();
  // Each carrier keeps the route the system had to its node (a second link,
  // a LAN node, a policy route), which is not always the default gateway's;
  // a route into the adapter is never one.
  const uint32_t excluded = plan.luid <= UINT32_MAX ? static_cast<uint32_t>(plan.luid) : 0;
  for (const std::string& carrier : plan.carriers) {
    operation.ThrowIfCancelled();
    // Entries that are not dotted IPv4 are skipped, not refused, so the connect goes on without a
    // route for them.
    if (!isDottedIPv4(carrier)) continue;
    std::string nextHop;
    uint32_t index = 0;
    // The tunnel's adapter is left out of the lookup, since a route through it would lead the
    // carrier back into its own tunnel.
    if (!BestRouteTo(net_, carrier, index, nextHop, excluded)) {
      return failed(channels::refusal::kRoutesNotApplied, "No original route to the carrier");
    }
    if (index == 0 || !net_.interfaceByIndex(index).ok())
      return failed(channels::refusal::kRoutesNotApplied, "Original carrier interface is unavailable");
    operation.ThrowIfCancelled();
    // Recorded before it is made, so that a run killed in between leaves
    // nothing unrecorded; a route that was there already is not ours.
    const bool absent = !HasRoute(net_, index, carrier + "/32", nextHop);
    if (absent) {
      carrierRoutes_.push_back({carrier, index, nextHop});
      RecordCarrierRoutes();
    }
    bool created = false;
    const uint32_t added = AddRoute(net_, index, carrier + "/32", nextHop, 1, &created);
    // Corrects the record where the outcome differs from the forecast. Absent but not created
    // takes the entry back; present but created, because the old route went away meanwhile, adds
    // one. When both agree the record is already right.
    if (absent != created) {  // the add failed, or the route came or went meanwhile
      if (absent)
        carrierRoutes_.pop_back();
      else
        carrierRoutes_.push_back({carrier, index, nextHop});
      RecordCarrierRoutes();
    }
    // Tested after the record was corrected, so the clean-up that follows a failure works from a
    // true list.
    if (added != 0)
      return failed(channels::refusal::kRoutesNotApplied, "Original carrier route admission failed");
    operation.ThrowIfCancelled();
  }
  if (carrierRoutes_.empty()) Log("WARNING: no carrier exception route was installed");
  return std::nullopt;
}

std::optional<CoreConnectResult> OrvixDriver::FindCoreAdapter(Operation& operation,
                                                              CoreAdapterPlan& plan) {
  const Luid luid = plan.luid;
  // Stored before the checks, so the clean-up of a connect that fails below still knows the
  // adapter.
  coreAdapterLuid_ = luid;
  if (luid == 0)
    return failed(channels::refusal::kRoutesNotApplied, "Original adapter identity is unavailable");

  operation.ThrowIfCancelled();
  // The interface may appear a little after the core's reply, so it is looked for every 100 ms
  // until the limit. WaitCancel() ends the wait early on a cancel, which the check after the loop
  // turns into an exception.
  const auto waitEnd =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(env_.adapterWaitMs);
  bool present = net_.interfaceByIndex(static_cast<uint32_t>(luid)).ok();
  while (!present && std::chrono::steady_clock::now() < waitEnd) {
    if (operation.WaitCancel(100)) break;
    present = net_.interfaceByIndex(static_cast<uint32_t>(luid)).ok();
  }
  if (!present) {
    Log("WARNING: adapter has no IPv4 interface after 5s (luid=" + std::to_string(luid) +
        "); configuring anyway");
  }
  operation.ThrowIfCancelled();
  const uint32_t index = static_cast<uint32_t>(luid);
  // The size is checked because narrowing could hit another interface: a luid of 4294967299 would
  // become index 3.
  if (index == 0 || luid > UINT32_MAX || !net_.interfaceByIndex(index).ok())
    return failed(channels::refusal::kRoutesNotApplied, "Original adapter interface is unavailable");
  plan.index = index;
  coreAdapterIndex_ = index;
  coreAdapterIndexText_ = std::to_string(index);
  return std::nullopt;
}

// Sets address, MTU, metric, DNS servers and suffixes. It returns no result: a step that failed
// does not end the connect here, and CaptureSystemTraffic() then tests where the traffic really
// goes.
void OrvixDriver::AddressCoreAdapter(Operation& operation, CoreAdapterPlan& plan) {
  const Luid luid = plan.luid;
  const auto logLine = [this](std::string_view line) { Log(line); };
  Log("step4: addressing the adapter (if=" + coreAdapterIndexText_ +
      ", mtu=" + std::to_string(plan.mtu) + ")");
  RunIpHelperStep(
      operation.cancelled, "address",
      [&] { return SetInterfaceAddress(net_, luid, "10.203.0.2", 32); }, logLine);
  RunIpHelperStep(
      operation.cancelled, "mtu+metric",
      [&] { return SetInterfaceMtuMetric(net_, luid, plan.mtu, 1); }, logLine);
  // Kept outside the step, because the code decides below whether the system lacks per-link DNS
  // altogether or the call went through.
  uint32_t dnsCode = 0;
  RunIpHelperStep(
      operation.cancelled, "dns",
      [&] { return dnsCode = SetInterfaceDnsServers(net_, luid, plan.dnsServers); }, logLine);
  // No resolver service takes servers per link here: the core answers the
  // tunnel's own, which stand for the adapter's, and the system's resolver
  // (what /etc/resolv.conf names) is asked through them.
  std::vector<netcfg::IpBytes> served;
  if (dnsCode == ERROR_PROC_NOT_FOUND) {
    for (const std::string& server : plan.dnsServers) {
      netcfg::IpBytes address;
      uint8_t length = 0;
      if (ParseIPv4Prefix(server + "/32", address, length)) served.push_back(std::move(address));
    }
    if (!served.empty()) {
      Log("step4: the system takes no DNS servers per link; the tunnel answers its own");
      plan.dnsRedirect = served.front();
    }
  }
  {
    // AdapterState() reads the list from channel calls while this worker runs. On a system that
    // takes servers per link the list becomes empty.
    std::lock_guard lock(servedDnsLock_);
    servedDns_ = std::move(served);
  }
  // The best route is asked for before the capture routes exist, so it still names the physical
  // link; after CaptureSystemTraffic() it would name the adapter.
  CopyLocalDnsSuffixes(luid, BestInterfaceIndexFor(net_, "1.1.1.1"), plan.index);
}

std::optional<CoreConnectResult> OrvixDriver::CaptureSystemTraffic(Operation& operation,
                                                                   const CoreAdapterPlan& plan) {
  Log("step5: capture routes through the adapter");
  const CaptureRoutesContext capture{operation.cancelled, true, plan.luid,
                                     [this](std::string_view line) { Log(line); }};
  AddCaptureRoutes(net_, capture);
  uint32_t best = BestInterfaceIndexFor(net_, "1.1.1.1");
  const std::string indexText = coreAdapterIndexText_;
  auto notVerified = [&] {
    Log("WARNING: capture not verified (adapter if=" + indexText + ", best if=0)");
  };
  bool verified = best == plan.index;
  // With no best route there is no sign of traffic leaving by another interface, so this does not
  // fail the connect.
  if (!verified && best == 0) {
    notVerified();
  } else if (!verified) {
    Log("WARNING: best route to 1.1.1.1 leaves through interface " + std::to_string(best) +
        ", not the adapter (" + indexText + "); retrying");
    // The system may still be settling its routes, so the second try waits first; a cancel cuts
    // the wait short and is raised on the next line.
    operation.WaitCancel(env_.captureRetryMs);
    operation.ThrowIfCancelled();
    AddCaptureRoutes(net_, capture);
    best = BestInterfaceIndexFor(net_, "1.1.1.1");
    verified = best == plan.index;
    if (!verified && best == 0) {
      notVerified();
    } else if (!verified) {
      const std::string message =
          "system traffic would bypass the tunnel: the best route leaves through interface " +
          std::to_string(best) + ", not the ORVIX adapter (" + indexText + ")";
      Log("ERROR: " + message);
      // Refused, because a tunnel reported as connected while traffic leaves by another interface
      // would mislead the user.
      return failed(channels::refusal::kRoutesNotApplied, message);
    }
  }
  if (verified)
    Log("step6: capture verified, best route leaves through the adapter (" + indexText + ")");
  return std::nullopt;
}

std::optional<CoreConnectResult> OrvixDriver::ConfineDns(Operation& operation,
                                                         const CoreAdapterPlan& plan) {
  operation.ThrowIfCancelled();
  if (LimitDnsToTunnel(plan.luid, plan.dnsRedirect)) {
    Log(plan.dnsRedirect.empty() ? "step7: DNS limited to the tunnel"
                                 : "step7: DNS limited to the tunnel and redirected to its server");
  } else if (dnsPolicy_) {
    return failed("DNS_POLICY_CLEANUP_UNCONFIRMED",
                  "Original partial DNS policy has not physically closed");
  } else {
    Log("WARNING: could not limit DNS to the tunnel (WFP)");
  }
  return std::nullopt;
}

void OrvixDriver::CopyLocalDnsSuffixes(Luid adapter, uint32_t physicalIndex,
                                       uint32_t adapterIndex) {
  // Reset first, so the early returns below leave the clean-up nothing to clear.
  adapterSuffixesSet_ = false;
  // If the best route already leads into the adapter, there is no other link whose suffixes could
  // be copied.
  if (physicalIndex == 0 || physicalIndex == adapterIndex || physicalIndex == adapter ||
      !net_.interfaceByIndex(physicalIndex).ok()) {
    Log("step4: no physical interface to take DNS suffixes from");
    return;
  }
  std::string domain;
  std::vector<std::string> search;
  if (GetInterfaceDnsSuffixes(net_, physicalIndex, domain, search) != 0 || domain.empty()) {
    Log("step4: physical interface " + std::to_string(physicalIndex) + " has no DNS suffix");
    return;
  }
  const uint32_t code = SetInterfaceDnsSuffixes(net_, adapter, domain, search);
  // Set even when the call failed, since part of the setting may have been applied and the
  // clean-up should still clear it.
  adapterSuffixesSet_ = true;
  if (code != 0) {
    Log("WARNING: could not give the adapter the local DNS suffixes (" + std::to_string(code) +
        ")");
    return;
  }
  std::string line =
      "step4: adapter DNS suffixes from interface " + std::to_string(physicalIndex) + ": " + domain;
  for (const auto& entry : search) line += "," + entry;
  Log(line);
}

bool OrvixDriver::LimitDnsToTunnel(Luid tunnel, const netcfg::IpBytes& redirectTo) {
  // Closing a session removes its filters, the redirect's with them; that
  // cannot fail here.
  dnsPolicy_.reset();
  // The old session is closed by now, so a call with luid 0 amounts to lifting the limit.
  if (tunnel == 0 || !env_.filters) return false;
  // The limit lasts as long as dnsPolicy_ holds the session; CleanupCoreAdapter() lifts it by
  // resetting the pointer.
  dnsPolicy_ = OpenDnsConfinement(
      *env_.filters, tunnel, [this](std::string_view line) { Log(line); }, redirectTo);
  return dnsPolicy_ != nullptr;
}

bool OrvixDriver::CleanupCoreAdapter() {
  // A failed part does not stop the rest: each is tried, and one failure makes the result false.
  // The remembered adapter and routes then stay, so a later drain can try again.
  bool ok = true;
  dnsPolicy_.reset();
  if (const Luid luid = coreAdapterLuid_; luid != 0) {
    auto adapter = net_.interfaceByIndex(static_cast<uint32_t>(luid));
    // ENODEV means the adapter is gone, and its routes and settings with it. Another error leaves
    // that open, so the clean-up does not count as done.
    if (!adapter.ok() && adapter.error != ENODEV) {
      ok = false;
    } else if (adapter.ok()) {
      // The first two prefixes are the halves of the IPv4 space, which win over a default route
      // because they are longer; the third is a default route through the adapter.
      for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1", "0.0.0.0/0"})
        if (DeleteRoute(net_, luid, prefix, "") != 0) ok = false;
      // Where no resolver service takes link settings, none were set.
      if (const uint32_t code = ClearInterfaceDnsServers(net_, luid);
          code != 0 && code != ERROR_PROC_NOT_FOUND)
        ok = false;
      // A suffix that cannot be cleared is only logged and does not hold up the clean-up.
      if (adapterSuffixesSet_) {
        if (const uint32_t code = ClearInterfaceDnsSuffix(net_, luid); code != 0)
          Log("WARNING: could not clear the adapter's DNS suffixes (" + std::to_string(code) + ")");
      }
    }
  }
  // These routes lie on the physical links and do not vanish with the adapter, so they are removed
  // even when it is already gone.
  for (const CarrierRoute& route : carrierRoutes_) {
    if (route.luid == 0 ||
        DeleteRoute(net_, route.luid, route.destination + "/32", route.nextHop) != 0)
      ok = false;
  }
  if (!UnblockIPv6(net_, bridge_->network)) ok = false;
  // Forgotten only after full success. Clearing the list first and then recording it removes the
  // entry, so the next start finds nothing to remove.
  if (ok) {
    coreState_ = 0;
    carrierRoutes_.clear();
    RecordCarrierRoutes();
    coreAdapterIndexText_.clear();
    coreAdapterIndex_ = 0;
    coreAdapterLuid_ = 0;
    adapterSuffixesSet_ = false;
    std::lock_guard lock(servedDnsLock_);
    servedDns_.clear();
  }
  return ok;
}

bool OrvixDriver::DrainOwnedOperation(Operation& operation) {
  // The first answer is dropped and the second counts, so a release that was not confirmed at once
  // gets another try.
  operation.ConfirmRelease();
  bool drained = operation.ConfirmRelease();
  if (drained) drained = operation.TerminateChildren();
  // Reached only once the core has released the operation and its children have ended. Until then
  // the routes, the IPv6 block and the DNS limit stay as they are.
  if (drained && operation.windowsClaimed && !CleanupCoreAdapter()) {
    operation.TerminateChildren();
    drained = false;
  }
  // Children are ended once more after the clean-up, and the release must still stand as
  // confirmed, before the operation counts as drained.
  if (drained) drained = operation.TerminateChildren() && operation.releaseConfirmed;
  operation.drained = drained;
  return drained;
}

void OrvixDriver::RunOwnedStop(const OperationPtr& operation, MethodResult& result) {
  // Asked for before the wait, so that the core can begin to let go while the connect is still
  // ending.
  operation->ConfirmRelease();
  // Must come before the mutex: a connect that has not started yet needs it to run and finish, so
  // waiting while holding it would block both for good.
  operation->WaitFinished();
  std::lock_guard bridgeLock(bridge_->bridgeMutex);
  // Someone else retired the operation during the wait, so what this stop was asked for has
  // already happened.
  if (!registry_.IsCurrent(operation)) return result.success(true);
  // On failure the operation stays current and the state unchanged, so the same stop can be sent
  // again.
  if (!DrainOwnedOperation(*operation))
    return result.error("OWNED_CLEANUP_UNCONFIRMED",
                        "Original resources remain owned and unconfirmed");
  if (operation->windowsClaimed) {
    bridge_->state = kDisconnected;
    bridge_->activeProtocol.clear();
  }
  registry_.RetireIfDrained(operation);
  result.success(true);
}

void OrvixDriver::RunOwnedRenew(const OperationPtr& operation, const std::string& profile,
                                const std::string& roots, const std::string& features, bool forceV1,
                                MethodResult& result) {
  std::lock_guard bridgeLock(bridge_->bridgeMutex);
  // Checked again under the mutex, since a stop may have run between the channel call and this
  // worker.
  if (!registry_.IsCurrent(operation) || operation->cancelled)
    return result.error(channels::refusal::kOperationUnknown, "Original renew admission expired");
  if (operation->cancelled)
    return result.error(channels::refusal::kOperationUnknown,
                        "Original renew canceled before native dispatch");
  const auto& core = core_.exports();
  const std::string receipt =
      takeText(core,
               core.OrvixRenewOwned(operation->id.c_str(), profile.c_str(), roots.c_str(),
                                    features.c_str(), forceV1 ? 1 : 0),
               "ERR no owned renew receipt");
  // Here the receipt must be exactly "OK"; a reply with further text counts as refused.
  bool renewed = receipt == "OK";
  if (renewed) {
    // A cancel that came during the core's call makes Publish() refuse, so the answer is false and
    // the remembered features stay the old ones.
    renewed = operation->Publish([&] {
      coreFeatures_ = features;
      coreForceV1_ = forceV1;
    });
  }
  env_.openLog();
  Log(renewed ? "ORVIX: original owned profile renewed" : "ORVIX: original owned renewal refused");
  result.success(renewed);
}

void OrvixDriver::RunBlockNotice(const OperationPtr& operation, const std::string& request,
                                 MethodResult& result) {
  std::lock_guard bridgeLock(bridge_->bridgeMutex);
  const std::string fallback(kDefaultNoticeReply);
  // Checked again under the mutex, as the operation may have ended after BlockNotice() queued
  // this. A driver-made id is looked up as the empty id, which is how a caller who was not told it
  // would name the operation.
  if (registry_.FindPublished(operation->generated ? "" : operation->id) != operation)
    return result.success(fallback);
  const auto& core = core_.exports();
  // The slot was tested before the work was queued, and a loaded core's slots do not change. A
  // null reply becomes the default one.
  result.success(
      takeText(core, core.OrvixBlockNotice(operation->id.c_str(), request.c_str()), fallback));
}

}  // namespace tolvan::service
