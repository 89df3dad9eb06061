#pragma once

// app.tolvanvpn/reconnect_hold: while the app replaces a running tunnel, a
// set of filters lets nothing leave around the VPN but loopback, the service
// (its marked sockets and every socket of its own process, which hosts the
// app), the engine programs, the local network, the nodes the app names, DHCP and,
// on request, the system resolver. A deadline ends a hold that is not
// released in time, and one episode of holds lasts at most 150 s.
//
// The filters live in one filter session per hold (they vanish with the
// process); a re-arm puts the new filters in force before the old session
// closes.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/channels/method_channel.h"
#include "platform/channels/service_calls.h"
#include "platform/filter/filter.h"

namespace tolvan::service {

struct HoldNode {
  int family = 0;  // 2 (IPv4) or 23 (IPv6), as the app's address families number them
  std::vector<uint8_t> address;
  bool operator==(const HoldNode&) const = default;
};

// Node texts to addresses: trimmed, one pair of brackets removed, names and
// unspecified addresses skipped, duplicates dropped, at most 32.
std::vector<HoldNode> ParseHoldNodes(const std::vector<std::string>& texts);

// Time and one-shot timers. The system one runs callbacks on its own thread.
class HoldTimers {
 public:
  using Id = uint64_t;
  virtual ~HoldTimers() = default;
  virtual uint64_t nowMs() = 0;
  // 0 when no timer could be made (`error` then holds errno, or 0).
  virtual Id start(uint64_t delayMs, std::function<void()> callback, int& error) = 0;
  // Does not wait for a callback that is running.
  virtual void cancel(Id id) = 0;
  // Waits for running callbacks and runs no more.
  virtual void stop() = 0;
};
std::unique_ptr<HoldTimers> systemHoldTimers();

// What the filters name, looked up at each arm.
struct HoldSources {
  std::function<std::optional<std::string>()> ownPath;
  std::function<std::optional<filter::AppId>()> ownAppId;
  // The service's own cgroup, which holds its process but none of the
  // programs it starts; none when it could not enter one.
  std::function<std::optional<filter::AppId>()> ownCgroupAppId;
  // The window that armed the hold, where it is another process than this
  // one (the privileged service's caller); none in the window itself.
  std::function<std::optional<filter::AppId>()> callerAppId;
  // Told when a hold ends (or an arm gives up) after callerAppId was asked:
  // the service takes the window back out of the cgroup it made for it.
  std::function<void()> callerReleased;
  // The id of an engine program; none when it is missing.
  std::function<std::optional<filter::AppId>(const std::string& program)> engineAppId;
  std::function<std::optional<filter::AppId>()> resolverAppId;
  // The system's: /proc/self/exe, the service's socket mark and its own
  // cgroup (svc::enterOwnCgroup), the engines' cgroups (EngineCgroup, where
  // the backends start them), systemd-resolved's user.
  static HoldSources ofThisSystem();
};

// The engine programs, in the order their filters are added.
extern const std::vector<std::string> kHoldEnginePrograms;

class ReconnectHold {
 public:
  static constexpr const char* kChannel = channels::hold_calls::kChannel;
  using DebugSink = std::function<void(const std::string& line)>;

  ReconnectHold(std::shared_ptr<filter::Engine> engine = filter::nftablesEngine(),
                HoldSources sources = HoldSources::ofThisSystem(),
                std::unique_ptr<HoldTimers> timers = systemHoldTimers(), DebugSink debug = {});
  ~ReconnectHold();
  ReconnectHold(const ReconnectHold&) = delete;
  ReconnectHold& operator=(const ReconnectHold&) = delete;

  void RegisterReconnectHold(channels::BinaryMessenger& messenger);

  // 0 on success; else the error number, with the failing step in `step`.
  int ArmHold(const std::vector<HoldNode>& nodes, int64_t timeoutMs, int64_t token, bool allowDns,
              std::string& step);
  void ReleaseHold(const std::string& reason, bool checkToken, int64_t token);
  void ShutdownHold();

  bool armed() const;
  uint64_t deadline() const;

  void handleCall(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result);

 private:
  int addHoldFilters(filter::Session& session, const std::vector<HoldNode>& nodes, bool allowDns,
                     std::string& step);
  // Under the lock; returns the timer taken out.
  HoldTimers::Id releaseLocked(const std::string& reason);
  void onHoldDeadline();
  void debug(const std::string& status);

  std::shared_ptr<filter::Engine> engine_;
  HoldSources sources_;
  std::unique_ptr<HoldTimers> timers_;
  DebugSink debug_;
  std::unique_ptr<channels::MethodChannel> channel_;

  mutable std::mutex mu_;
  std::unique_ptr<filter::Session> session_;
  HoldTimers::Id timer_ = 0;
  bool armed_ = false;
  bool episodeStarted_ = false;
  uint64_t episodeStart_ = 0;
  uint64_t deadline_ = 0;
  bool tokenSet_ = false;
  int64_t token_ = 0;
  // callerAppId was asked since the last release.
  bool callerAsked_ = false;
};

}  // namespace tolvan::service
