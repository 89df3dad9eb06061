/*
 * Blocks traffic around the VPN for a limited time while it reconnects. A channel call is parsed
 * into nodes, a timeout and a token; ArmHold then adds permits and a final block in one
 * transaction, and swaps the new filter session in under `mu_` before the old one goes. The hold
 * lasts as long as its session is kept, and it ends by a release with the right token, by the
 * deadline timer, by a failed arm or at shutdown. These ways out meet in releaseLocked, which
 * resets the shared state. Timer callbacks run on a thread of their own and take `mu_` too, so
 * that thread must not be joined while `mu_` is held.
 */
#include "service/netctl/reconnect_hold.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "platform/svc/cgroup.h"
#include "platform/svc/vpn_dir.h"

namespace tolvan::service {

using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using filter::Action;
using filter::Filter;
using filter::Layer;
using filter::Prefix;

// Each program listed here gets its own permit during a hold. An engine that is not listed has
// none, and gets out only through the other permits, such as the one for a node's address.
const std::vector<std::string> kHoldEnginePrograms = {"wireguard", "amneziawg", "openvpn",
                                                      "xray",      "tun2socks", "wstunnel"};

namespace {

constexpr const char* kFilterPrefix = "TolvanVPN reconnect hold: ";
// The longest a chain of re-arms can last, counted from its first arm.
constexpr uint64_t kEpisodeMs = 150000;
constexpr int kErrorCeiling = 1460;
constexpr int kErrorGenFailure = 31;
constexpr int kErrorPathNotFound = 3;
constexpr int kErrorNotFound = 1168;
// Bounds the size of the filter set: a node adds one filter in each of the two layers of its
// family, so 32 nodes make at most 64.
constexpr size_t kMaxNodes = 32;

// Text that is no address leaves `address` empty, so callers pass literals known to parse.
Prefix prefix(const char* text, uint8_t length) {
  Prefix p;
  p.length = length;
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, text, &a4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a4);
    p.address.assign(b, b + 4);
  } else if (inet_pton(AF_INET6, text, &a6) == 1) {
    p.address.assign(a6.s6_addr, a6.s6_addr + 16);
  }
  return p;
}

const std::vector<Prefix>& localNetwork(bool v4) {
  static const std::vector<Prefix> four = {
      prefix("10.0.0.0", 8),     prefix("172.16.0.0", 12), prefix("192.168.0.0", 16),
      prefix("169.254.0.0", 16), prefix("224.0.0.0", 4),   prefix("255.255.255.255", 32)};
  static const std::vector<Prefix> six = {prefix("fe80::", 10), prefix("fc00::", 7),
                                          prefix("ff00::", 8)};
  return v4 ? four : six;
}

// Cuts plain spaces only; a tab stays in the text and makes the address parse fail later.
std::string trimSpaces(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// One thread runs the callbacks of the timers that are due.
class SystemHoldTimers : public HoldTimers {
 public:
  SystemHoldTimers() : thread_([this] { loop(); }) {}
  ~SystemHoldTimers() override { stop(); }

  // A steady clock, so that setting the system time neither shortens nor extends a hold.
  uint64_t nowMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  // Ids begin at 1, which leaves 0 to mean no timer. After stop() the result is 0 with `error` 0,
  // and ArmHold then puts its own general error in place.
  Id start(uint64_t delayMs, std::function<void()> callback, int& error) override {
    std::lock_guard lock(mu_);
    if (stopped_) {
      error = 0;
      return 0;
    }
    const Id id = ++next_;
    due_.emplace(id, Entry{nowMs() + delayMs, std::move(callback)});
    // The new timer may be due before the one the thread is waiting for.
    wake_.notify_all();
    return id;
  }
  // Does not wait for a callback that is already running; onHoldDeadline therefore checks the
  // state again for itself.
  void cancel(Id id) override {
    std::lock_guard lock(mu_);
    due_.erase(id);
  }
  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      due_.clear();
      wake_.notify_all();
    }
    // Joined after the mutex is free, because the loop needs it to see `stopped_` and leave. A
    // second call finds nothing to join.
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    uint64_t at;
    std::function<void()> callback;
  };
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      auto next = std::min_element(due_.begin(), due_.end(), [](const auto& a, const auto& b) {
        return a.second.at < b.second.at;
      });
      if (next == due_.end()) {
        wake_.wait(lock);
        continue;
      }
      const uint64_t now = nowMs();
      if (next->second.at > now) {
        // The wait can end early, through a new timer or a stop, so the loop starts over and picks
        // the earliest entry again.
        wake_.wait_for(lock, std::chrono::milliseconds(next->second.at - now));
        continue;
      }
      // The entry is taken out before the unlock, so it runs once, and the callback runs without
      // the mutex, so it can start or cancel timers itself.
      auto callback = std::move(next->second.callback);
      due_.erase(next);
      lock.unlock();
      callback();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<Id, Entry> due_;
  Id next_ = 0;
  bool stopped_ = false;
  // Declared last on purpose: members are built in this order, and the thread uses the others as
  // soon as it starts.
  std::thread thread_;
};

std::optional<int64_t> integerArg(const EncodableMap& args, const char* key) {
  const auto it = args.find(EncodableValue(key));
  if (it == args.end() || !it->second.isInteger()) return std::nullopt;
  return it->second.longValue();
}

}  // namespace

std::unique_ptr<HoldTimers> systemHoldTimers() {
  return std::make_unique<SystemHoldTimers>();
}

// The sources are functions, so each arm asks again. `callerAppId` and `callerReleased` are not
// assigned here.
HoldSources HoldSources::ofThisSystem() {
  HoldSources s;
  s.ownPath = []() -> std::optional<std::string> {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path.string();
  };
  s.ownAppId = []() -> std::optional<filter::AppId> {
    filter::AppId id;
    id.kind = filter::AppId::Kind::kMark;
    id.mark = filter::kServiceSocketMark;
    return id;
  };
  // The app runs inside the service's process and its sockets carry no mark.
  s.ownCgroupAppId = [] { return filter::ownCgroupAppId(); };
  // Made here when missing, so that an engine started after the arm (or
  // from the system's programs, not from `vpnDir`) is permitted too.
  s.engineAppId = [](const std::string& program) -> std::optional<filter::AppId> {
    int error = 0;
    // A cgroup that cannot be made only costs this engine its permit; the arm goes on.
    if (svc::makeCgroup(svc::EngineCgroup(program), error).empty()) return std::nullopt;
    return filter::cgroupAppId(svc::cgroupMount() + "/" + svc::cgroupBase(), program);
  };
  s.resolverAppId = [] { return filter::userAppId("systemd-resolve"); };
  return s;
}

// Entries that do not parse are dropped and the rest kept. " [fd00::1] " loses its spaces and then
// its brackets and becomes an IPv6 node. Duplicates are found by their bytes, so two spellings of
// one address make one node and count once towards the limit.
std::vector<HoldNode> ParseHoldNodes(const std::vector<std::string>& texts) {
  std::vector<HoldNode> nodes;
  for (const auto& raw : texts) {
    std::string text = trimSpaces(raw);
    if (text.size() >= 3 && text.front() == '[' && text.back() == ']')
      text = text.substr(1, text.size() - 2);
    // inet_pton reads only up to a NUL: "10.0.0.1\0junk" is no address.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string::npos) continue;
    HoldNode node;
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
      if (a4.s_addr == 0) continue;
      const auto* b = reinterpret_cast<const uint8_t*>(&a4);
      node = {2, {b, b + 4}};
    } else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
      if (IN6_IS_ADDR_UNSPECIFIED(&a6)) continue;
      // 23 marks IPv6 in a node and is not Linux's AF_INET6, which is 10. Compare a node's family
      // with 2, as addHoldFilters does, not with the socket constants.
      node = {23, {a6.s6_addr, a6.s6_addr + 16}};
    } else {
      continue;  // names are not resolved
    }
    if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) continue;
    nodes.push_back(std::move(node));
    if (nodes.size() == kMaxNodes) break;
  }
  return nodes;
}

ReconnectHold::ReconnectHold(std::shared_ptr<filter::Engine> engine, HoldSources sources,
                             std::unique_ptr<HoldTimers> timers, DebugSink debug)
    : engine_(std::move(engine)),
      sources_(std::move(sources)),
      timers_(std::move(timers)),
      debug_(std::move(debug)) {
  if (!debug_) {
    debug_ = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
  }
}

// The timers are stopped after `mu_` is free: a deadline callback may be waiting for it, and
// joining that thread under the lock would never end.
ReconnectHold::~ReconnectHold() {
  {
    std::lock_guard lock(mu_);
    releaseLocked("shutdown");
  }
  timers_->stop();
}

// releaseLocked calls this with `mu_` held, so a sink must not call back into the hold.
void ReconnectHold::debug(const std::string& status) {
  debug_(std::string(kFilterPrefix) + status + "\n");
}

void ReconnectHold::RegisterReconnectHold(channels::BinaryMessenger& messenger) {
  channel_ = std::make_unique<channels::MethodChannel>(messenger, kChannel);
  channel_->setMethodCallHandler(
      [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
        handleCall(call, std::move(result));
      });
}

void ReconnectHold::handleCall(const channels::MethodCall& call,
                               std::unique_ptr<channels::MethodResult> result) {
  const auto* args = call.arguments.getIf<EncodableMap>();
  if (call.method == channels::hold_calls::kArm) {
    const auto token = args ? integerArg(*args, channels::hold_calls::arg::kToken) : std::nullopt;
    // Without an integer token the arm is refused and a hold in force stays untouched.
    if (!token) return result->success(EncodableValue(false));
    const int64_t timeoutMs = integerArg(*args, channels::hold_calls::arg::kTimeoutMs).value_or(0);
    std::vector<std::string> texts;
    if (auto it = args->find(EncodableValue(channels::hold_calls::arg::kNodes)); it != args->end()) {
      if (const auto* list = it->second.getIf<EncodableList>()) {
        for (const auto& item : *list) {
          if (const auto* text = item.getIf<std::string>()) texts.push_back(*text);
        }
      }
    }
    bool allowDns = false;
    if (auto it = args->find(EncodableValue(channels::hold_calls::arg::kAllowDns)); it != args->end()) {
      if (const auto* b = it->second.getIf<bool>()) allowDns = *b;
    }
    std::string step;
    const int error = ArmHold(ParseHoldNodes(texts), timeoutMs, *token, allowDns, step);
    if (error != 0) {
      // The app gets only true or false; the step and the error number go to the debug sink.
      debug_("TolvanVPN reconnect hold refused: " + step + " (" + std::to_string(error) + ")\n");
    }
    return result->success(EncodableValue(error == 0));
  }
  if (call.method == channels::hold_calls::kRelease) {
    const auto token = args ? integerArg(*args, channels::hold_calls::arg::kToken) : std::nullopt;
    // A release without a token ends the hold whoever armed it. With a token that does not match,
    // the hold stays, and the answer is still true.
    ReleaseHold("released by the app", token.has_value(), token.value_or(0));
    return result->success(EncodableValue(true));
  }
  result->notImplemented();
}

// Stops at the first filter that fails and names it in `step`; the caller has to abort the
// transaction, as earlier filters were already added to it.
int ReconnectHold::addHoldFilters(filter::Session& session, const std::vector<HoldNode>& nodes,
                                  bool allowDns, std::string& step) {
  // The path is only a precondition; no filter contains it.
  const auto own = sources_.ownPath ? sources_.ownPath() : std::nullopt;
  if (!own || own->size() >= 520) {
    step = "own path";
    return kErrorPathNotFound;
  }
  const auto ownId = sources_.ownAppId ? sources_.ownAppId() : std::nullopt;
  const auto ownCgroup = sources_.ownCgroupAppId ? sources_.ownCgroupAppId() : std::nullopt;
  if (sources_.callerAppId) {
    std::lock_guard lock(mu_);
    // Noted before the source is asked, so a later release calls `callerReleased` even when the
    // source gave no id or the arm failed after this point.
    callerAsked_ = true;
  }
  const auto caller = sources_.callerAppId ? sources_.callerAppId() : std::nullopt;
  std::vector<filter::AppId> engines;
  for (const auto& program : kHoldEnginePrograms) {
    if (auto id = sources_.engineAppId ? sources_.engineAppId(program) : std::nullopt)
      engines.push_back(*id);
  }
  const auto resolver =
      allowDns && sources_.resolverAppId ? sources_.resolverAppId() : std::nullopt;

  for (const Layer layer :
       {Layer::kConnectV4, Layer::kConnectV6, Layer::kAcceptV4, Layer::kAcceptV6}) {
    const bool v4 = filter::familyOf(layer) == AF_INET;
    const bool out = filter::isOutbound(layer);
    auto add = [&](const char* name, Action action, filter::Conditions c, const char* stepName) {
      Filter f{std::string(kFilterPrefix) + name, layer, action,
               static_cast<uint8_t>(action == Action::kPermit ? 12 : 1), std::move(c)};
      const int e = session.add(f);
      if (e != 0) step = stepName;
      return e;
    };
    filter::Conditions loopback;
    loopback.loopback = true;
    if (int e = add("loopback", Action::kPermit, loopback, "loopback")) return e;
    if (!ownId) {
      step = "own app id";
      return kErrorNotFound;
    }
    filter::Conditions self;
    self.app = *ownId;
    if (int e = add("TolvanVPN", Action::kPermit, self, "own app id")) return e;
    if (ownCgroup) {
      filter::Conditions process;
      process.app = *ownCgroup;
      if (int e = add("TolvanVPN", Action::kPermit, process, "own app id")) return e;
    }
    if (caller) {
      // The app's own sockets, in the window that asked.
      filter::Conditions window;
      window.app = *caller;
      if (int e = add("TolvanVPN window", Action::kPermit, window, "window app id")) return e;
    }
    for (const auto& id : engines) {
      filter::Conditions engine;
      engine.app = id;
      if (int e = add("VPN engine", Action::kPermit, engine, "engine app id")) return e;
    }
    filter::Conditions local;
    local.remote = localNetwork(v4);
    if (int e = add("local network", Action::kPermit, local, "local network")) return e;
    for (const auto& node : nodes) {
      if ((node.family == 2) != v4) continue;
      filter::Conditions c;
      c.remote = {Prefix{node.address, static_cast<uint8_t>(v4 ? 32 : 128)}};
      if (int e = add("VPN node", Action::kPermit, c, "nodes")) return e;
    }
    // Outbound only, and both protocols, because DNS moves to TCP when an answer does not fit in
    // UDP.
    if (out && resolver) {
      filter::Conditions c;
      c.app = *resolver;
      c.remotePort = 53;
      c.protocols = {IPPROTO_UDP, IPPROTO_TCP};
      if (int e = add("system resolver", Action::kPermit, c, "system resolver")) return e;
    }
    // Lets the machine get or renew its lease during a hold: client port 68 to server port 67 for
    // IPv4, 546 to 547 for IPv6.
    if (out) {
      filter::Conditions c;
      c.protocols = {IPPROTO_UDP};
      c.localPort = static_cast<uint16_t>(v4 ? 68 : 546);
      c.remotePort = static_cast<uint16_t>(v4 ? 67 : 547);
      if (int e = add("DHCP", Action::kPermit, c, "dhcp")) return e;
    }
    // Empty conditions match everything. The block is added in all four layers, so it covers both
    // directions and both families.
    if (int e = add("nothing around the VPN", Action::kBlock, {}, "block")) return e;
  }
  return 0;
}

int ReconnectHold::ArmHold(const std::vector<HoldNode>& nodes, int64_t timeoutMs, int64_t token,
                           bool allowDns, std::string& step) {
  int error = 0;
  auto session = engine_->open(error);
  // Used where this function names the step itself. The release checks the token, so a failed arm
  // ends a hold with the same token but leaves one armed under another token in force.
  auto fail = [&](const char* name, int e) {
    step = name;
    session.reset();
    ReleaseHold("arm failed", true, token);
    return e;
  };
  if (!session) return fail("engine open", error ? error : kErrorGenFailure);
  if (int e = session->begin()) return fail("transaction", e);
  // `step` already names the filter that failed, which `fail` would overwrite.
  if (int e = addHoldFilters(*session, nodes, allowDns, step)) {
    session->abort();
    session.reset();
    ReleaseHold("arm failed", true, token);
    return e;
  }
  if (int e = session->commit()) return fail("commit", e);

  std::unique_ptr<filter::Session> oldSession;
  HoldTimers::Id oldTimer = 0;
  int result = 0;
  {
    std::lock_guard lock(mu_);
    const uint64_t now = timers_->nowMs();
    token_ = token;
    tokenSet_ = true;
    // A re-arm keeps the start of the running episode; only a release clears it.
    if (!episodeStarted_) {
      episodeStart_ = now;
      episodeStarted_ = true;
    }
    const uint64_t timeout =
        timeoutMs > 0 ? static_cast<uint64_t>(std::clamp<int64_t>(timeoutMs, 5000, 120000)) : 75000;
    // A timeout of 1000 becomes 5000, 300000 becomes 120000, and 0 or less gives 75000. With an
    // episode begun at 0, a re-arm at 100000 asking for 120000 gets min(220000, 150000), so
    // 150000.
    deadline_ = std::min(now + timeout, episodeStart_ + kEpisodeMs);
    armed_ = true;
    oldSession = std::move(session_);
    session_ = std::move(session);
    oldTimer = std::exchange(timer_, 0);
    if (deadline_ > now) {
      int timerError = 0;
      // Started under `mu_`, so even a callback that is due at once waits until `timer_` is set.
      timer_ = timers_->start(
          deadline_ - now, [this] { onHoldDeadline(); }, timerError);
      if (timer_ == 0) {
        // A hold without a timer would have no end of its own, so it is given up.
        releaseLocked("no deadline timer");
        step = "timer";
        result = timerError ? timerError : kErrorGenFailure;
      }
    } else {
      releaseLocked("ceiling reached");
      step = "ceiling";
      result = kErrorCeiling;
    }
  }
  // The old filters go only now, after the new ones are in force.
  oldSession.reset();
  if (oldTimer != 0) timers_->cancel(oldTimer);
  // armed() takes `mu_`, so it is asked outside the block above; the hold may have been released
  // in between.
  if (result == 0 && armed()) debug("armed");
  return result;
}

// Call with `mu_` held. The timer's id is returned for the caller to cancel after unlocking.
// Clearing the episode gives the next arm a full 150000 ms again.
HoldTimers::Id ReconnectHold::releaseLocked(const std::string& reason) {
  const HoldTimers::Id timer = std::exchange(timer_, 0);
  armed_ = false;
  episodeStarted_ = false;
  deadline_ = 0;
  tokenSet_ = false;
  if (session_) {
    session_.reset();
    debug("released: " + reason);
  }
  // After the filters are gone: nothing lets the window through any more.
  if (std::exchange(callerAsked_, false) && sources_.callerReleased) sources_.callerReleased();
  return timer;
}

void ReconnectHold::ReleaseHold(const std::string& reason, bool checkToken, int64_t token) {
  HoldTimers::Id timer = 0;
  {
    std::lock_guard lock(mu_);
    // With no token set, the release goes through, so a first arm that failed still has its
    // request to the caller's window withdrawn.
    if (checkToken && tokenSet_ && token_ != token) return;
    timer = releaseLocked(reason);
  }
  if (timer != 0) timers_->cancel(timer);
}

void ReconnectHold::ShutdownHold() {
  ReleaseHold("shutdown", false, 0);
}

void ReconnectHold::onHoldDeadline() {
  HoldTimers::Id timer = 0;
  {
    std::lock_guard lock(mu_);
    // A callback may have waited for `mu_` while a re-arm moved the deadline. Armed at 0 and again
    // at 74999, both with the default, the deadline goes from 75000 to 149999, and the late
    // callback at 75000 changes nothing.
    if (!armed_ || timers_->nowMs() < deadline_) return;
    timer = releaseLocked("deadline");
  }
  if (timer != 0) timers_->cancel(timer);
}

bool ReconnectHold::armed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

// In milliseconds of the timers' clock, not the time of day; 0 after a release.
uint64_t ReconnectHold::deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

}  // namespace tolvan::service
