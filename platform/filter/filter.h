#pragma once

// Packet filters in sessions, the way the reconnect hold and DNS
// confinement need them: a session holds filters that vanish when it is
// closed or when the process that opened it dies; filters are added inside a
// transaction that is committed whole or not at all.
//
//   auto engine = tolvan::filter::nftablesEngine();
//   auto session = engine->open(error);
//   session->begin();
//   session->add({.name = "...", .layer = Layer::kConnectV4, .action = Action::kBlock});
//   if (session->commit() != 0) ...   // closing `session` removes its filters
//
// Linux: one nftables table per session with `flags owner`, so the kernel
// drops it with the netlink socket that made it. In memory: a list tests read.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::filter {

using IpBytes = std::vector<uint8_t>;

// Outbound connects and inbound receives, per family; and the redirection
// of outbound packets, before they are routed and filtered: a permit there
// leaves a packet's destination as it is, a redirect sends it to the
// conditions' `redirectTo` instead.
enum class Layer { kConnectV4, kConnectV6, kAcceptV4, kAcceptV6, kRedirectV4, kRedirectV6 };
enum class Action { kPermit, kBlock, kRedirect };

bool isOutbound(Layer layer);  // the redirect layers too
bool isRedirect(Layer layer);
int familyOf(Layer layer);  // AF_INET or AF_INET6

// The mark the service's own sockets carry (SO_MARK); its application id
// matches it.
inline constexpr uint32_t kServiceSocketMark = 0x746f6c76;
// Gives `fd` the service's mark; errno on failure (needs CAP_NET_ADMIN).
int markServiceSocket(int fd);

// Who a filter is about, as Linux can tell it.
struct AppId {
  enum class Kind {
    kMark,    // the socket's mark (the service itself)
    kCgroup,  // the socket's cgroup v2 path, relative to the hierarchy's root
    kUid,     // the socket's owner
  };
  Kind kind = Kind::kMark;
  uint32_t mark = 0;
  std::string cgroup;
  uint32_t uid = 0;
  bool operator==(const AppId&) const = default;
};

// The cgroup v2 id of a program started in the cgroup named after it under
// `root` (the hierarchy's mount + "/" + svc::cgroupBase()); none when that
// cgroup does not exist.
std::optional<AppId> cgroupAppId(const std::string& root, const std::string& program);
// The cgroup v2 id of the calling process's own cgroup (svc::enterOwnCgroup),
// which only its own process is in; none when it has none.
std::optional<AppId> ownCgroupAppId();
// The socket-owner id of a system user; none when the user does not exist.
std::optional<AppId> userAppId(const std::string& user);

struct Prefix {
  IpBytes address;  // 4 or 16 bytes
  uint8_t length = 0;
  bool operator==(const Prefix&) const = default;
};

// Different fields must all hold; the entries of one list are alternatives.
struct Conditions {
  bool loopback = false;
  std::optional<AppId> app;
  std::vector<Prefix> remote;
  std::vector<uint8_t> protocols;  // IPPROTO_*
  std::optional<uint16_t> localPort;
  std::optional<uint16_t> remotePort;
  // The interface the packet leaves by (outbound) or arrives on (inbound).
  // A redirected packet is seen leaving by the one its first route chose.
  std::optional<uint32_t> interfaceIndex;
  // Only packets a redirect sent on (outbound), whatever their interface.
  bool redirected = false;
  // Not a condition: where a kRedirect filter sends what matches (4 or 16
  // bytes, as the layer's family). What it redirects leaves with the
  // address of the interface it then leaves by, so that a peer that takes
  // only that interface's address (a tunnel's server) answers it.
  IpBytes redirectTo;
  bool operator==(const Conditions&) const = default;
};

struct Filter {
  std::string name;
  Layer layer = Layer::kConnectV4;
  Action action = Action::kBlock;
  uint8_t weight = 0;  // permits outweigh blocks
  Conditions conditions;
};

// Error numbers are errno values (0 for success).
class Session {
 public:
  virtual ~Session() = default;  // removes every filter of the session
  virtual int begin() = 0;
  virtual int add(const Filter& filter) = 0;
  virtual int commit() = 0;
  virtual void abort() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // A session in the calling thread's network namespace; null with `error`
  // set when none can be opened.
  virtual std::unique_ptr<Session> open(int& error) = 0;
};

// nftables in the calling thread's network namespace.
std::shared_ptr<Engine> nftablesEngine();
// The name prefix of the sessions' tables ("tolvan_"); start-up clean-up
// can look for them.
inline constexpr const char* kTablePrefix = "tolvan_";

// Filters that tests read. Failures can be injected by step.
class MemoryEngine : public Engine {
 public:
  struct Committed {
    int session = 0;
    Filter filter;
  };
  std::unique_ptr<Session> open(int& error) override;

  // Filters of the sessions that are open and committed, in order.
  std::vector<Committed> filters() const;
  int openSessions() const;
  int sessionsOpened() const;
  // The next open / begin / commit fails with `error`; the add whose name is
  // `name` fails with `error`.
  void failOpen(int error);
  void failBegin(int error);
  void failCommit(int error);
  void failAdd(std::string name, int error);

 private:
  class MemorySession;
  mutable std::mutex mu_;
  std::vector<Committed> committed_;
  int open_ = 0;
  int opened_ = 0;
  int failOpen_ = 0, failBegin_ = 0, failCommit_ = 0, failAddError_ = 0;
  std::string failAddName_;
};

}  // namespace tolvan::filter
