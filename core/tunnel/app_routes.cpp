#include "core/tunnel/app_routes.h"

#include <map>

#include "core/protocol/error.h"
#include "core/protocol/strict_json.h"

namespace orvix::tunnel {
namespace {

std::string_view trimBlank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool validExit(const std::string& value) {
  if (value == "direct") return true;
  if (value.empty() || value.size() > 18 || value.front() == '0') return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A shard is held for a map look-up or insert, far shorter than a sleep
// and a wake-up on the lock: a flow that finds it held spins a little first.
class spinFirst {
 public:
  explicit spinFirst(std::mutex& mu) : mu_(mu) {
    for (int i = 0; i < 256; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  ~spinFirst() {
    mu_.unlock();
  }
  spinFirst(const spinFirst&) = delete;
  spinFirst& operator=(const spinFirst&) = delete;

 private:
  std::mutex& mu_;
};

}  // namespace

std::string normalizeOwner(std::string_view path) {
  return std::string(path);
}

appRoutes::appRoutes(std::unordered_map<std::string, std::string> exits, appowner::FlowOwner* owner,
                     Clock clock)
    : exits_(std::move(exits)),
      owner_(owner),
      now_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  if (owner_ && !exits_.empty()) owner_->watch();
  // Sized for the most a shard keeps, so no insert rehashes under its lock.
  for (auto& shard : recent_) shard.owners.reserve(kAppOwnerCacheLimit / kShards + 1);
}

std::string appRoutes::key(const flowSource& s) {
  return std::string(s.udp ? "u " : "t ") + s.src + " " + std::to_string(s.srcPort) + " " + s.dst +
         " " + std::to_string(s.dstPort);
}

std::string appRoutes::hintFor(const flowSource& source) {
  const std::string k = key(source);
  const auto now = now_();
  recentShard& shard = recent_[std::hash<std::string>{}(k) % kShards];
  {
    spinFirst lock(shard.mu);
    if (auto it = shard.owners.find(k);
        it != shard.owners.end() && now - it->second.at < kAppOwnerCacheFor) {
      return it->second.hint;
    }
  }
  lookups_.fetch_add(1);
  const std::string owners = owner_->OwnerPackages(source.udp ? 17 : 6, source.src, source.srcPort,
                                                   source.dst, source.dstPort);
  std::string hint;
  std::string_view rest = owners;
  while (!rest.empty() && hint.empty()) {
    const auto comma = rest.find(',');
    const std::string part = normalizeOwner(trimBlank(rest.substr(0, comma)));
    if (auto it = exits_.find(part); it != exits_.end()) hint = it->second;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  spinFirst lock(shard.mu);
  if (shard.owners.size() > kAppOwnerCacheLimit / kShards) {
    std::erase_if(shard.owners,
                  [&](const auto& e) { return now - e.second.at >= kAppOwnerCacheFor; });
    if (shard.owners.size() > kAppOwnerCacheLimit / kShards) shard.owners.clear();
  }
  shard.owners[k] = {hint, now};
  return hint;
}

std::string appRoutes::status() const {
  return "apps=" + std::to_string(exits_.size()) + " lookups=" + std::to_string(lookups_.load()) +
         " hinted=" + std::to_string(counters_.hinted.load()) +
         " direct=" + std::to_string(counters_.direct.load()) +
         " fallback=" + std::to_string(counters_.fallback.load());
}

Result<appRoutesPtr> parseAppRoutes(std::string_view raw, appowner::FlowOwner* owner) {
  using R = Result<appRoutesPtr>;
  raw = trimBlank(raw);
  if (raw.empty() || raw == "{}" || owner == nullptr) {
    return appRoutesPtr();
  }
  auto doc = protocol::StrictParse(raw);
  if (!doc) {
    return R::Fail(doc.error());
  }
  if (!doc.value().is_object()) {
    return R::Fail(protocol::ErrProtocol);
  }
  std::map<std::string, std::string> members;
  for (auto it = doc.value().begin(); it != doc.value().end(); ++it) {
    if (Error e = protocol::decodeValue(it.value(), members[it.key()])) {
      return R::Fail(e);
    }
  }
  if (members.size() > kMaxAppRoutes) {
    return R::Fail(Error::New("too many app routes"));
  }
  std::unordered_map<std::string, std::string> exits;
  for (const auto& [path, value] : members) {
    if (path.empty() || path.size() > kMaxAppRouteKey || !validExit(value)) {
      return R::Fail(Error::New("invalid app route"));
    }
    exits[normalizeOwner(path)] = value;
  }
  if (exits.empty()) {
    return appRoutesPtr();
  }
  return std::make_shared<appRoutes>(std::move(exits), owner);
}

}  // namespace orvix::tunnel
