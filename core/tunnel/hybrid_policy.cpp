#include "core/tunnel/hybrid_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/crypto/crypto.h"
#include "common/json/json_decode.h"
#include "core/journal/journal.h"

namespace orvix::tunnel {
namespace {

using PolicyDoc = nlohmann::json;
using PolicyOut = nlohmann::ordered_json;

constexpr const char* kFilePrefix = "hybrid-policy-";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool validScore(double s) {
  return std::isfinite(s) && s >= 0;
}

std::string fileOf(const std::string& dir, const std::string& key) {
  return dir + "/" + kFilePrefix + key + ".json";
}

}  // namespace

const char* policyModeName(int mode) {
  return mode == 1 ? "u1_only" : "hybrid";
}

std::string policyKey(const std::string& network, const std::string& node) {
  std::string text = "tolvan-hybrid-policy";
  text.push_back('\0');
  text += network;
  text.push_back('\0');
  text += node;
  const auto digest =
      protocol::Sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (std::size_t i = 0; i < 8; ++i) {
    key.push_back(hex[digest[i] >> 4]);
    key.push_back(hex[digest[i] & 15]);
  }
  return key;
}

hybridPolicy& hybridPolicy::learned() {
  static hybridPolicy& policy = *new hybridPolicy;
  return policy;
}

hybridPolicy::hybridPolicy(Now now, Log log) : now_(std::move(now)), log_(std::move(log)) {
  if (!now_) now_ = std::chrono::system_clock::now;
  if (!log_) log_ = [](const std::string& line) { Journal::Process().Record(line); };
}

std::int64_t hybridPolicy::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

void hybridPolicy::setDir(const std::string& folder) {
  std::lock_guard lock(mu_);
  dir_ = folder;
  nets_.clear();
}

std::string hybridPolicy::dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

void SetHybridPolicyDir(const std::string& folder) {
  hybridPolicy::learned().setDir(folder);
}

std::string HybridPolicyDir() {
  return hybridPolicy::learned().dir();
}

hybridPolicy::net& hybridPolicy::netOf(const std::string& key) {
  if (auto it = nets_.find(key); it != nets_.end()) return it->second;
  net fresh;
  fresh.key = key;
  if (!dir_.empty()) {
    std::ifstream in(fileOf(dir_, key), std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    const PolicyDoc doc = ::orvix::json::Decode<PolicyDoc>(text.str());
    // Anything unreadable or not this key's counts as no history.
    try {
      if (doc.is_object() && doc.at("k").get<std::string>() == key) {
        net read;
        read.key = key;
        read.updated = doc.at("u").get<std::int64_t>();
        if (doc.contains("f")) read.fastAt = doc.at("f").get<std::int64_t>();
        read.choice = doc.at("c").get<int>();
        const PolicyDoc& g = doc.at("g");
        bool valid = read.choice >= -1 && read.choice <= 1 && g.is_array() && g.size() == 2;
        for (std::size_t c = 0; valid && c < 2; ++c) {
          const PolicyDoc& e = g[c].at("e");
          valid = e.is_array() && e.size() == 2;
          for (std::size_t m = 0; valid && m < 2; ++m) {
            if (e[m].is_null()) continue;
            valid = e[m].is_array() && e[m].size() <= policyKeep;
            for (std::size_t i = 0; valid && i < e[m].size(); ++i) {
              sample s{e[m][i].at("s").get<double>(), e[m][i].at("t").get<std::int64_t>()};
              valid = validScore(s.score);
              read.cls[c][m].push_back(s);
            }
          }
        }
        if (valid) fresh = std::move(read);
      }
    } catch (const PolicyDoc::exception&) {
    }
  }
  if (nets_.size() > policyMaxNetworks - 1) {
    auto oldest = std::min_element(nets_.begin(), nets_.end(), [](const auto& a, const auto& b) {
      return a.second.updated < b.second.updated;
    });
    nets_.erase(oldest);
  }
  return nets_.emplace(key, std::move(fresh)).first->second;
}

std::array<std::vector<double>, 2> hybridPolicy::fresh(const net& n, int cls,
                                                       std::int64_t at) const {
  std::array<std::vector<double>, 2> out;
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(policyExpiry).count();
  for (int m = 0; m < 2; ++m) {
    for (const auto& s : n.cls[static_cast<std::size_t>(cls)][static_cast<std::size_t>(m)]) {
      if (at - s.at <= expiry) out[static_cast<std::size_t>(m)].push_back(s.score);
    }
  }
  return out;
}

std::pair<int, bool> hybridPolicy::chooseMode(const std::string& key) {
  std::lock_guard lock(mu_);
  const std::int64_t at = unixNow();
  net& n = netOf(key);
  const auto fastExpiry =
      std::chrono::duration_cast<std::chrono::seconds>(policyFastExpiry).count();
  const int fallback = n.fastAt != 0 && at - n.fastAt <= fastExpiry ? 0 : 1;
  const auto large = fresh(n, policyLarge, at);
  const auto small = fresh(n, policySmall, at);
  const auto both = [](const auto& e) { return !e[0].empty() && !e[1].empty(); };
  const auto any = [](const auto& e) { return !e[0].empty() || !e[1].empty(); };
  const auto& evidence = both(large) ? large : both(small) ? small : any(large) ? large : small;
  const int current =
      (n.choice == 0 || n.choice == 1) && !evidence[static_cast<std::size_t>(n.choice)].empty()
          ? n.choice
          : fallback;
  const auto& mine = evidence[static_cast<std::size_t>(current)];
  if (mine.empty()) {
    n.choice = -1;
    return {current, false};
  }
  const int other = 1 - current;
  const auto& theirs = evidence[static_cast<std::size_t>(other)];
  if (theirs.empty()) return {other, true};
  const double mc = median(mine), mo = median(theirs);
  const bool confirmed = mine.size() >= 2 && theirs.size() >= 2;
  if (mo > 1.5 * mc || (confirmed && mo > 1.15 * mc)) {
    n.choice = other;
    return {other, false};
  }
  n.choice = current;
  if (!confirmed && mo > 1.15 * mc) {
    return {mine.size() < theirs.size() ? current : other, true};
  }
  return {current, false};
}

void hybridPolicy::markFast(const std::string& key) {
  std::lock_guard lock(mu_);
  net& n = netOf(key);
  const std::int64_t at = unixNow();
  if (at - n.fastAt < 60) return;
  n.fastAt = at;
  n.updated = at;
  save(n);
}

void hybridPolicy::record(const std::string& key, int cls, int mode, double score,
                          const std::string& detail) {
  if (!validScore(score) || cls < 0 || cls > 1 || mode < 0 || mode > 1) return;
  std::lock_guard lock(mu_);
  net& n = netOf(key);
  const std::int64_t at = unixNow();
  auto& list = n.cls[static_cast<std::size_t>(cls)][static_cast<std::size_t>(mode)];
  list.push_back({score, at});
  if (list.size() > policyKeep) list.erase(list.begin(), list.end() - policyKeep);
  n.updated = at;
  const auto f = fresh(n, cls, at);
  char line[512];
  std::snprintf(line, sizeof line,
                "hybrid policy: key=%s class=%s mode=%s score=%.2f median_hybrid=%.2f(%d) "
                "median_u1_only=%.2f(%d) %s",
                key.c_str(), cls == policyLarge ? "large" : "small", policyModeName(mode), score,
                median(f[0]), int(f[0].size()), median(f[1]), int(f[1].size()), detail.c_str());
  log_(line);
  save(n);
}

int hybridPolicy::samples(const std::string& key) {
  std::lock_guard lock(mu_);
  const net& n = netOf(key);
  const std::int64_t at = unixNow();
  int count = 0;
  for (int c = 0; c < 2; ++c) {
    for (const auto& list : fresh(n, c, at)) count += static_cast<int>(list.size());
  }
  return count;
}

int hybridPolicy::choice(const std::string& key) {
  std::lock_guard lock(mu_);
  return netOf(key).choice;
}

void hybridPolicy::save(const net& n) {
  if (dir_.empty()) return;
  PolicyOut doc;
  doc["k"] = n.key;
  doc["u"] = n.updated;
  if (n.fastAt != 0) doc["f"] = n.fastAt;
  doc["c"] = n.choice;
  PolicyOut g = PolicyOut::array();
  for (const auto& cls : n.cls) {
    PolicyOut e = PolicyOut::array();
    for (const auto& list : cls) {
      if (list.empty()) {
        e.push_back(nullptr);
        continue;
      }
      PolicyOut samples = PolicyOut::array();
      for (const auto& s : list) samples.push_back({{"s", s.score}, {"t", s.at}});
      e.push_back(std::move(samples));
    }
    g.push_back({{"e", std::move(e)}});
  }
  doc["g"] = std::move(g);
  const std::string text = doc.dump();

  std::string temp = dir_ + "/." + kFilePrefix + "XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // On disk before the rename: a power cut must not leave an empty file
  // where the learned network was.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), fileOf(dir_, n.key).c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }

  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::pair<struct timespec, std::string>> files;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(kFilePrefix, 0) != 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    files.emplace_back(st.st_mtim, name);
  }
  ::closedir(d);
  if (files.size() <= policyMaxNetworks) return;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
    return a.first.tv_nsec > b.first.tv_nsec;
  });
  for (std::size_t i = policyMaxNetworks; i < files.size(); ++i) {
    ::unlink((dir_ + "/" + files[i].second).c_str());
  }
}

// The session.

policySession::policySession(hybridPolicy& policy, std::string key, int mode, bool probe,
                             After after)
    : policy_(policy), key_(std::move(key)), mode_(mode), probe_(probe), after_(std::move(after)) {
  if (!after_) {
    after_ = [](std::chrono::nanoseconds d, std::function<void()> fn) {
      std::thread([d, fn = std::move(fn)] {
        std::this_thread::sleep_for(d);
        fn();
      }).detach();
    };
  }
}

void policySession::bind(std::shared_ptr<hybridCounters> counters, std::function<bool()> fastNow) {
  std::lock_guard lock(mu_);
  counters_ = std::move(counters);
  fastNow_ = std::move(fastNow);
}

policyGroupPtr policySession::join(HybridClock::time_point at) {
  std::lock_guard lock(mu_);
  if (!cur_ || cur_->done || at - cur_->last > policyGroupGap) {
    auto g = std::make_shared<policyGroup>();
    g->start = at;
    if (counters_) {
      g->fallbacks = counters_->fallbacks.load();
      g->rx0 = counters_->delivered.load();
    }
    cur_ = g;
    after_(policyHorizon, [self = shared_from_this(), g] { self->score(g); });
  }
  cur_->last = at;
  ++cur_->size;
  return cur_;
}

void policySession::add(const policyGroupPtr& group, const std::shared_ptr<hybridConn>& conn,
                        bool bulk) {
  std::lock_guard lock(mu_);
  policyGroupPtr g = group ? group : cur_;
  if (!g || g->done) return;
  (bulk ? g->flows : g->shorts).push_back(conn);
}

void policySession::score(const policyGroupPtr& group) {
  std::vector<std::shared_ptr<hybridConn>> flows, shorts;
  bool fellBack = false;
  std::shared_ptr<hybridCounters> counters;
  std::function<bool()> fastNow;
  int size = 0;
  {
    std::lock_guard lock(mu_);
    group->done = true;
    flows.swap(group->flows);
    shorts.swap(group->shorts);
    counters = counters_;
    fastNow = fastNow_;
    fellBack = counters && counters->fallbacks.load() != group->fallbacks;
    size = group->size;
  }
  if (fastNow && fastNow()) policy_.markFast(key_);
  if (fellBack) return;
  int open = 0, zero = 0;
  std::uint64_t bytes = 0;
  for (const auto& f : flows) {
    if (!f->closed()) ++open;
    if (f->rx() == 0) ++zero;
    bytes += f->rx();
  }
  if (counters) bytes = counters->delivered.load() - group->rx0;
  if (flows.empty() || open == 0 || bytes < policyMinBytes) return;
  const auto at = HybridClock::now();
  std::vector<std::int64_t> waits;
  for (const auto& s : shorts) {
    if (s->firstByte().count() > 0) {
      waits.push_back(s->firstByte().count());
    } else if (at - s->opened() >= policyShortLogOnly) {
      waits.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(at - s->opened()).count());
    }
  }
  std::int64_t p90 = 0;
  if (!waits.empty()) {
    std::sort(waits.begin(), waits.end());
    const auto pos = static_cast<std::size_t>(std::ceil(0.9 * double(waits.size())));
    p90 = waits[std::max<std::size_t>(pos, 1) - 1] / 1000000;
  }
  char detail[200];
  std::snprintf(detail, sizeof detail,
                "size=%d flows=%d zero=%d bytes=%llu short_p90_ms=%lld probe=%s", size,
                int(flows.size()), zero, static_cast<unsigned long long>(bytes),
                static_cast<long long>(p90), probe_ ? "true" : "false");
  const double x = 1 - double(zero) / double(flows.size());
  const double score = 8 * double(bytes) / 1000000 / 12 * x * x;
  policy_.record(key_, size > policySmallGroup ? policyLarge : policySmall, mode_, score, detail);
}

std::string policySession::JournalFields() const {
  return "net=" + key_.substr(0, 8) + " policy=" + policyModeName(mode_) +
         " learn_n=" + std::to_string(policy_.samples(key_));
}

}  // namespace orvix::tunnel
