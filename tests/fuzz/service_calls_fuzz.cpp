// Feeds the privileged service's calls, as local users send them, through its
// owner check to the handlers of the engine channel, the core channel and the
// reconnect hold, each input on a service of its own: engines with no
// network administration right (no engine starts) on in-memory routes,
// filters and services, a core bridge that holds the right with a scripted
// core, and a hold on an in-memory filter table.
//
// The input: one byte of flags (bit 0: the core takes reservations, so core
// connects run to their end), then up to 16 records of a caller byte (bits
// 0-1: root, two users of the access rule, a user outside it; bit 7: wait
// for every reply before the next record), a channel byte (engine, core,
// hold), a two-byte little-endian length and that many bytes of a method
// call as the standard codec encodes it.
//
// The bridges' workers wait for their locks until the input waits for its
// replies, so that every start and stop is under way while the next calls
// arrive, as behind a slow connect.
//
// What must hold: every call is answered once; a user outside the rule is
// refused before any handler; while a user's admitted call is still
// unanswered, no other user's call but the harmless questions reaches a
// handler; no user reads what the core recorded for another user's work;
// the app routes, block-notice configurations and notice requests handed to
// the core are JSON objects within their bounds; the hold lets through at
// most 32 nodes, each one host address.

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/channels/method_channel.h"
#include "platform/channels/socket_channel_server.h"
#include "platform/channels/standard_codec.h"
#include "platform/filter/filter.h"
#include "platform/netcfg/netcfg.h"
#include "platform/svc/service_manager.h"
#include "service/daemon/access_rule.h"
#include "service/daemon/ownership_gate.h"
#include "service/driver/orvix_driver.h"
#include "service/engines/vpn_bridge.h"
#include "service/netctl/interface_dns.h"
#include "service/netctl/reconnect_hold.h"
#include "tests/support/kept_handlers.h"

using namespace tolvan;
using namespace tolvan::service;

namespace {

namespace fs = std::filesystem;
using channels::BinaryMessageHandler;
using channels::BinaryReply;
using channels::ByteList;
using channels::DecodedCallHandler;
using nlohmann::json;

constexpr uid_t kUsers[] = {0, 61301, 61302, 61303};
constexpr uid_t kStranger = 61303;
const char* const kChannels[] = {VpnBridge::kVpnChannel, OrvixDriver::kChannel,
                                 ReconnectHold::kChannel};
constexpr auto kReplyDeadline = std::chrono::seconds(60);

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "service_calls_fuzz: %s\n", what.c_str());
  std::abort();
}

// The core's script, reached in the copy the drivers load.
struct Script {
  void (*set)(const char*, const char*) = nullptr;
  const char* (*get)(const char*) = nullptr;
};

struct Folders {
  fs::path root;
  Script script;
};

const Folders& folders() {
  static const Folders& f = *[] {
    auto* made = new Folders;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/service_calls_fuzz.XXXXXX";
    if (!::mkdtemp(pattern.data())) finding("no folder");
    made->root = pattern;
    fs::create_directories(made->root / "vpn");
    fs::create_directories(made->root / "program" / "data");
    // The scripted core lies beside this program.
    const fs::path core =
        fs::read_symlink("/proc/self/exe").parent_path() / "libtolvan_fuzz_scripted_core.so";
    const fs::path placed = made->root / "vpn" / OrvixCoreLibrary::kFileName;
    fs::copy_file(core, placed);
    void* module = ::dlopen(placed.c_str(), RTLD_NOW);
    if (module == nullptr) finding(std::string("no scripted core: ") + ::dlerror());
    made->script.set =
        reinterpret_cast<void (*)(const char*, const char*)>(::dlsym(module, "ScriptedCoreSet"));
    made->script.get =
        reinterpret_cast<const char* (*)(const char*)>(::dlsym(module, "ScriptedCoreGet"));
    if (!made->script.set || !made->script.get) finding("the scripted core lacks its script");
    std::atexit([] { fs::remove_all(folders().root); });
    return made;
  }();
  return f;
}

// Between the handlers and the owner check: counts the calls that reach a handler.
struct Probe : channels::BinaryMessenger {
  explicit Probe(channels::BinaryMessenger& gate) : gate(gate) {}
  void send(const std::string& channel, ByteList message, BinaryReply reply) override {
    gate.send(channel, std::move(message), std::move(reply));
  }
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    gate.setMessageHandler(channel, std::move(handler));
  }
  bool setDecodedCallHandler(const std::string& channel, DecodedCallHandler handler) override {
    return gate.setDecodedCallHandler(channel, [this, handler = std::move(handler)](
                                                   channels::MethodCall call, BinaryReply reply) {
      ++reached;
      handler(std::move(call), std::move(reply));
    });
  }
  channels::BinaryMessenger& gate;
  int reached = 0;
};

// The hold's clock, which never fires: no deadline falls within an input.
struct StillTimers : HoldTimers {
  uint64_t nowMs() override { return 1'000'000; }
  Id start(uint64_t, std::function<void()>, int&) override { return ++next; }
  void cancel(Id) override {}
  void stop() override {}
  Id next = 0;
};

filter::AppId cgroupId(const std::string& path) {
  filter::AppId id;
  id.kind = filter::AppId::Kind::kCgroup;
  id.cgroup = path;
  return id;
}

HoldSources holdSources() {
  HoldSources sources;
  sources.ownPath = [] { return std::optional<std::string>("/usr/lib/tolvan-vpn/tolvan-vpnd"); };
  sources.ownAppId = [] {
    filter::AppId id;
    id.mark = filter::kServiceSocketMark;
    return std::optional<filter::AppId>(id);
  };
  sources.ownCgroupAppId = [] { return std::optional<filter::AppId>(cgroupId("tolvan/daemon")); };
  sources.callerAppId = [] { return std::optional<filter::AppId>(cgroupId("tolvan/window")); };
  sources.callerReleased = [] {};
  sources.engineAppId = [](const std::string& program) {
    return std::optional<filter::AppId>(cgroupId("tolvan/" + program));
  };
  sources.resolverAppId = [] { return std::optional<filter::AppId>(); };
  return sources;
}

std::shared_ptr<netcfg::MemoryNetConfig> machineNetwork() {
  auto net = std::make_shared<netcfg::MemoryNetConfig>();
  net->setInterface({1, "lo", true, true, 65536, true});
  net->setInterface({2, "eth0", true, true, 1500, false});
  // The scripted core's adapter.
  net->setInterface({123, "tolvanorvix", true, true, 1500, false});
  net->setRoutes(AF_INET, {{AF_INET, {0, 0, 0, 0}, 0, {192, 0, 2, 1}, 2, 100, 254},
                           {AF_INET, {192, 0, 2, 0}, 24, {}, 2, 100, 254}});
  net->setDns(2, {{{192, 0, 2, 53}}, "corp.example", {"corp.example"}, "memory"});
  return net;
}

std::shared_ptr<VpnBridge> bridgeOn(std::shared_ptr<netcfg::NetConfig> net, bool holdsNetAdmin,
                                    const std::string& tag) {
  const fs::path& root = folders().root;
  VpnBridge::Options options;
  options.holdsNetAdmin = [holdsNetAdmin] { return holdsNetAdmin; };
  options.net = std::move(net);
  options.filters = std::make_shared<filter::MemoryEngine>();
  options.dnsRecord = std::make_shared<MemoryRecord>();
  options.vpnDir = root / "vpn";
  options.programDataDir = root / ("data-" + tag);
  options.legacyConfigDir = root / ("legacy-" + tag);
  options.machineIdFile = root / "machine-id";
  options.services = std::make_shared<svc::MemoryServiceManager>();
  options.systemOpenVpn = root / "no-openvpn";
  options.systemWireGuard = root / "no-wireguard";
  // As the service runs: an installer only as a signed release, opened as its caller.
  options.signedReleases = VpnBridge::Options::SignedReleases{
      root / "program", "1.0.0", []() -> std::optional<InstallerCaller> {
        const auto caller = channels::SocketChannelServer::currentCaller();
        if (!caller) return std::nullopt;
        return InstallerCaller{caller->uid, caller->gid};
      }};
  return VpnBridge::Create(std::move(options));
}

// What one input's calls have been answered, from whichever thread answers.
struct Replies {
  std::mutex mutex;
  std::condition_variable changed;
  // Per call sent so far.
  std::vector<int> answers;
  std::vector<uid_t> callers;

  size_t sent(uid_t caller) {
    std::lock_guard lock(mutex);
    answers.push_back(0);
    callers.push_back(caller);
    return answers.size() - 1;
  }
  void answered(size_t call, const std::optional<ByteList>& bytes) {
    std::lock_guard lock(mutex);
    if (++answers[call] != 1) finding("a call was answered twice");
    const uid_t caller = callers[call];
    if (caller != 0 && bytes) {
      // No user reads the marks the core holds for another user's work.
      const std::string text(bytes->begin(), bytes->end());
      for (const uid_t other : kUsers) {
        if (other != 0 && other != caller &&
            text.find("mark-" + std::to_string(other)) != std::string::npos)
          finding("uid " + std::to_string(caller) + " read what uid " + std::to_string(other) +
                  "'s work left");
      }
    }
    changed.notify_all();
  }
  bool unanswered(size_t call) {
    std::lock_guard lock(mutex);
    return answers[call] == 0;
  }
  void waitForAll() {
    std::unique_lock lock(mutex);
    const bool all = changed.wait_for(lock, kReplyDeadline, [&] {
      for (int n : answers)
        if (n == 0) return false;
      return true;
    });
    if (!all) finding("a call was never answered");
  }
};

void checkNoticeConfiguration(const json& config, const std::string& where) {
  if (!config.is_object() || config.size() != 11) finding(where + ": not 11 keys");
  if (config.value("schema_version", 0) != 1 || !config["enabled"].is_boolean())
    finding(where + ": no schema 1 or enabled flag");
  for (const auto& [key, value] : config.items()) {
    if (key == "schema_version" || key == "enabled") continue;
    if (!value.is_string() || value.get<std::string>().size() > 1024)
      finding(where + ": " + key + " is no text of at most 1024 bytes");
  }
}

// The texts the service built for the core since the last look.
void checkCoreTexts(const Script& script) {
  const std::string routes = script.get("app_routes");
  if (!routes.empty()) {
    const json parsed = json::parse(routes, nullptr, false);
    if (!parsed.is_object() || parsed.size() > 512) finding("app routes: " + routes);
    for (const auto& [key, value] : parsed.items()) {
      if (key.empty() || key.size() > 1024 || !value.is_string() ||
          value.get<std::string>().size() > 64)
        finding("app route out of bounds: " + routes);
    }
  }
  const std::string notice = script.get("prepare_notice");
  if (!notice.empty()) {
    const json parsed = json::parse(notice, nullptr, false);
    if (parsed.is_discarded()) finding("notice configuration: " + notice);
    checkNoticeConfiguration(parsed, "notice configuration");
  }
  const std::string request = script.get("notice_request");
  if (!request.empty()) {
    const json parsed = json::parse(request, nullptr, false);
    if (!parsed.is_object()) finding("notice request: " + request);
    for (const char* key : {"orvix_request", "owner_epoch", "command_nonce", "auth_binding"}) {
      if (!parsed.contains(key) || !parsed[key].is_string()) finding("notice request: " + request);
    }
    if (parsed.contains("configuration"))
      checkNoticeConfiguration(parsed["configuration"], "notice request");
  }
  for (const char* key : {"app_routes", "prepare_notice", "notice_request"}) script.set(key, "");
}

void checkHoldFilters(const filter::MemoryEngine& filters) {
  std::map<int, std::set<filter::IpBytes>> nodes;
  for (const auto& committed : filters.filters()) {
    // The hold names its filters after what they let through.
    if (!committed.filter.name.ends_with(": VPN node")) continue;
    for (const auto& prefix : committed.filter.conditions.remote) {
      const size_t size = prefix.address.size();
      if ((size != 4 && size != 16) || prefix.length != size * 8)
        finding("a hold node is no host address");
      if (std::all_of(prefix.address.begin(), prefix.address.end(),
                      [](uint8_t b) { return b == 0; }))
        finding("a hold node is the unspecified address");
      nodes[committed.session].insert(prefix.address);
    }
  }
  for (const auto& [session, addresses] : nodes) {
    if (addresses.size() > 32) finding("the hold lets through more than 32 nodes");
  }
}

// Holds the bridges' locks on a thread of its own, as a slow connect holds
// them: every start and stop an input sends stays under way, on its worker,
// until the input waits for its replies.
class SlowEngines {
 public:
  explicit SlowEngines(std::vector<std::timed_mutex*> locks) : locks_(std::move(locks)) {}
  ~SlowEngines() { release(); }
  void hold() {
    std::promise<void> held;
    auto taken = held.get_future();
    thread_ = std::thread([this, &held] {
      for (auto* lock : locks_) lock->lock();
      held.set_value();
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return release_; });
      for (auto* l : locks_) l->unlock();
    });
    taken.wait();
  }
  void release() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    thread_.join();
    release_ = false;
  }

 private:
  std::vector<std::timed_mutex*> locks_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

bool harmless(const std::string& channel, const ByteList& message) {
  const auto call = channels::StandardMethodCodec::decodeMethodCall(message, channels::kCallLimits);
  if (!call) return false;
  const std::string& method = call.value().method;
  return (channel == VpnBridge::kVpnChannel && method == "missingRights") ||
         (channel == OrvixDriver::kChannel && method == "capabilities");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Script& script = folders().script;
  script.set(nullptr, nullptr);
  if ((data[0] & 1) == 0) script.set("prepare_reply", "ERR OPERATION_BUSY: refused by the script");

  struct Record {
    uid_t caller;
    bool wait;
    const char* channel;
    ByteList message;
  };
  std::vector<Record> records;
  for (size_t at = 1; at + 4 <= size && records.size() < 16;) {
    const size_t length = std::min<size_t>(data[at + 2] | (data[at + 3] << 8), size - at - 4);
    records.push_back({kUsers[data[at] & 3], (data[at] & 0x80) != 0, kChannels[data[at + 1] % 3],
                       ByteList(data + at + 4, data + at + 4 + length)});
    at += 4 + length;
  }

  auto holdFilters = std::make_shared<filter::MemoryEngine>();
  {
    auto engines = bridgeOn(machineNetwork(), false, "engines");
    auto coreBridge = bridgeOn(machineNetwork(), true, "core");
    OrvixDriverEnv env;
    env.filters = std::make_shared<filter::MemoryEngine>();
    env.openLog = [] {};
    env.log = [](std::string_view) {};
    env.debugOutput = [](std::string_view) {};
    env.adapterWaitMs = 200;
    env.captureRetryMs = 10;
    auto driver = OrvixDriver::Create(coreBridge, std::move(env));
    ReconnectHold hold(holdFilters, holdSources(), std::make_unique<StillTimers>(),
                       [](const std::string&) {});
    test::KeptHandlers served;
    // As the service wires it: anything of the engines, the core or the hold counts as running.
    OwnershipGate gate(served,
                       {[&] {
                          return engines->HoldsWork() || coreBridge->HoldsWork() ||
                                 driver->registry().State() != 0 || hold.armed();
                        },
                        [&] { driver->ClearTraces(); },
                        [](const channels::SocketPeer& peer) { return peer.uid != kStranger; }});
    Probe probe(gate);
    engines->RegisterVpnChannel(probe);
    driver->RegisterOrvixChannel(probe);
    hold.RegisterReconnectHold(probe);

    Replies replies;
    SlowEngines slow({&engines->bridgeMutex, &coreBridge->bridgeMutex});
    slow.hold();
    std::vector<bool> reached(records.size(), false);
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& record = records[i];
      const int before = probe.reached;
      const std::string refusal = record.caller == kStranger ? kNotAllowedCode : "";
      replies.sent(record.caller);
      BinaryReply reply = [&replies, i, refusal](std::optional<ByteList> bytes) {
        if (!refusal.empty()) {
          const auto response = channels::MethodChannel::responseFromReply(bytes);
          if (response.code != refusal) finding("a user outside the rule was answered");
        }
        replies.answered(i, bytes);
      };
      {
        channels::SocketPeer peer;
        peer.connection = i + 1;
        peer.uid = record.caller;
        peer.gid = record.caller;
        peer.pid = static_cast<pid_t>(1000 + i);
        channels::SocketChannelServer::CallerScope caller(peer);
        served.handlers.at(record.channel)(record.message, std::move(reply));
      }
      reached[i] = probe.reached != before;
      if (reached[i] && record.caller == kStranger)
        finding("a user outside the rule reached a handler");
      // Still unanswered now, so its ticket lived through this call's check.
      if (reached[i] && record.caller != 0 && !harmless(record.channel, record.message)) {
        for (size_t j = 0; j < i; ++j) {
          if (reached[j] && records[j].caller != 0 && records[j].caller != record.caller &&
              replies.unanswered(j))
            finding("uid " + std::to_string(record.caller) + "'s " + record.channel +
                    " call reached its handler while uid " + std::to_string(records[j].caller) +
                    "'s call was in flight");
        }
      }
      // What the core keeps for the owner's work from here on carries its mark.
      if (reached[i] && record.caller != 0 && gate.owner() == record.caller) {
        script.set("diagnostics", ("mark-" + std::to_string(record.caller)).c_str());
      }
      if (record.wait) {
        slow.release();
        replies.waitForAll();
        slow.hold();
      }
      checkCoreTexts(script);
      checkHoldFilters(*holdFilters);
    }
    slow.release();
    replies.waitForAll();
    checkCoreTexts(script);
    coreBridge->Shutdown();
    engines->Shutdown();
  }
  return 0;
}
