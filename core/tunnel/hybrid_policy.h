#pragma once

// The learned hybrid policy: per network and node, whether hybrid mode or
// v1 alone downloads faster, from how fast groups of bulk flows that open
// together actually receive. One small JSON file per network key keeps
// what was learned across connects; the next connect on that network
// starts in the better mode, or probes the mode with less evidence.
//
// The policy's folder: where the per-network policy files are kept.
// Setting it empties the in-memory table of learned networks.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/tunnel/hybrid_classifier.h"
#include "core/tunnel/hybrid_conn.h"

namespace orvix::tunnel {

void SetHybridPolicyDir(const std::string& folder);
std::string HybridPolicyDir();

inline constexpr int policySmall = 0;
inline constexpr int policyLarge = 1;
inline constexpr int policySmallGroup = 3;
inline constexpr std::chrono::milliseconds policyGroupGap{100};
inline constexpr std::chrono::seconds policyHorizon{12};
inline constexpr std::size_t policyKeep = 5;
inline constexpr std::chrono::hours policyExpiry{24};
inline constexpr std::chrono::hours policyFastExpiry{24 * 7};
inline constexpr std::size_t policyMaxNetworks = 32;
inline constexpr std::uint64_t policyMinBytes = 1048576;
inline constexpr std::chrono::milliseconds policyShortLogOnly{1500};

// "hybrid" or "u1_only".
const char* policyModeName(int mode);

// 16 lower-case hex digits naming a network and node.
std::string policyKey(const std::string& network, const std::string& node);

class hybridPolicy {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  using Log = std::function<void(const std::string&)>;

  // The process's store, which every tunnel shares.
  static hybridPolicy& learned();
  explicit hybridPolicy(Now now = {}, Log log = {});

  void setDir(const std::string& folder);
  std::string dir() const;
  // The start mode for `key` and whether it was chosen to gather evidence.
  std::pair<int, bool> chooseMode(const std::string& key);
  void record(const std::string& key, int cls, int mode, double score, const std::string& detail);
  void markFast(const std::string& key);
  // Fresh samples over both classes and modes.
  int samples(const std::string& key);
  // The record's "c" as chooseMode left it (tests).
  int choice(const std::string& key);

 private:
  struct sample {
    double score = 0;
    std::int64_t at = 0;
  };
  struct net {
    std::string key;
    std::int64_t updated = 0, fastAt = 0;
    int choice = -1;
    std::array<std::array<std::vector<sample>, 2>, 2> cls;  // [class][mode]
  };
  net& netOf(const std::string& key);  // under mu_
  std::array<std::vector<double>, 2> fresh(const net& n, int cls, std::int64_t now) const;
  void save(const net& n);  // under mu_
  std::int64_t unixNow() const;

  Now now_;
  Log log_;
  mutable std::mutex mu_;
  std::string dir_;
  std::map<std::string, net> nets_;
};

// One group of bulk flows that opened together, and the other flows
// opened while it was open.
struct policyGroup {
  HybridClock::time_point start{}, last{};
  int size = 0;
  std::vector<std::shared_ptr<hybridConn>> flows, shorts;
  bool done = false;
  std::uint64_t fallbacks = 0, rx0 = 0;
};
using policyGroupPtr = std::shared_ptr<policyGroup>;

class policySession : public std::enable_shared_from_this<policySession> {
 public:
  using After = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;
  policySession(hybridPolicy& policy, std::string key, int mode, bool probe, After after = {});

  // Binds the pool's counters and its test of a path proven fast just now.
  void bind(std::shared_ptr<hybridCounters> counters, std::function<bool()> fastNow);
  policyGroupPtr join(HybridClock::time_point at);
  void add(const policyGroupPtr& group, const std::shared_ptr<hybridConn>& conn, bool bulk);
  void score(const policyGroupPtr& group);
  std::string JournalFields() const;
  int mode() const { return mode_; }
  bool probe() const { return probe_; }
  const std::string& key() const { return key_; }

 private:
  hybridPolicy& policy_;
  const std::string key_;
  const int mode_;
  const bool probe_;
  After after_;
  mutable std::mutex mu_;
  policyGroupPtr cur_;
  std::shared_ptr<hybridCounters> counters_;
  std::function<bool()> fastNow_;
};

// Passes every call on, and adds the session's fields to the status.
class journaledClassifier final : public hybridClassifier {
 public:
  journaledClassifier(hybridClassifierPtr inner, std::shared_ptr<policySession> session)
      : inner_(std::move(inner)), session_(std::move(session)) {}
  opened Open(std::string_view address, std::string_view host,
              HybridClock::time_point at) override {
    return inner_->Open(address, host, at);
  }
  void Bytes(std::uint64_t id, std::uint64_t sent, std::uint64_t received,
             HybridClock::time_point at) override {
    inner_->Bytes(id, sent, received, at);
  }
  void Close(std::uint64_t id, HybridClock::time_point at) override { inner_->Close(id, at); }
  std::string JournalFields() const override { return session_->JournalFields(); }

 private:
  hybridClassifierPtr inner_;
  std::shared_ptr<policySession> session_;
};

}  // namespace orvix::tunnel
