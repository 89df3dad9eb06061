#include "core/tunnel/family_health.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include "core/context/duration_text.h"

namespace orvix::tunnel {
namespace {

std::mutex sourceMu;
interfaceSource& source() {
  static interfaceSource* s = new interfaceSource;
  return *s;
}

std::mutex ownMu;
std::string& ownAdapter() {
  static std::string* s = new std::string;
  return *s;
}

std::optional<std::vector<hostInterface>> interfaces() {
  interfaceSource src;
  {
    std::lock_guard lock(sourceMu);
    src = source();
  }
  return src ? src() : readHostInterfaces();
}

int prefixOf(const sockaddr* mask) {
  if (!mask) return 0;
  const auto* bytes =
      mask->sa_family == AF_INET6
          ? reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr)
          : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
  const int n = mask->sa_family == AF_INET6 ? 16 : 4;
  int bits = 0;
  for (int i = 0; i < n; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

// A usable interface for the IPv6 checks: up and not a tunnel.
bool usableForV6(const hostInterface& i) {
  return i.up && !tunnelInterfaceName(i.name);
}

bool countsAsIPv6(const asio::ip::address& a) {
  if (!a.is_v6()) return false;
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped() || v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() ||
      v6.is_link_local())
    return false;
  const auto b = v6.to_bytes();
  if ((b[0] & 0xfe) == 0xfc) return false;  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return true;
}

}  // namespace

std::optional<std::vector<hostInterface>> readHostInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<hostInterface> out;
  auto find = [&out](const char* name) -> hostInterface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back({name, false, false, {}});
    return out.back();
  };
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    hostInterface& h = find(i->ifa_name);
    h.up = h.up || (i->ifa_flags & IFF_UP) != 0;
    h.loopback = h.loopback || (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      h.addresses.emplace_back(asio::ip::address_v4(b), prefixOf(i->ifa_netmask));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      h.addresses.emplace_back(asio::ip::address_v6(b), prefixOf(i->ifa_netmask));
    }
  }
  ::freeifaddrs(list);
  return out;
}

void setInterfaceSource(interfaceSource s) {
  std::lock_guard lock(sourceMu);
  source() = std::move(s);
}

void setOwnAdapterInterface(std::string name) {
  std::lock_guard lock(ownMu);
  ownAdapter() = std::move(name);
}

bool tunnelInterfaceName(std::string_view name) {
  for (std::string_view p : {"utun", "tun", "tap", "wg", "ipsec", "ppp", "tolvan"})
    if (name.substr(0, p.size()) == p) return true;
  // Our own adapter's Linux name begins with a capital letter.
  constexpr std::string_view ours = "tolvan";
  if (name.size() >= ours.size() &&
      std::equal(ours.begin(), ours.end(), name.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return true;
  std::lock_guard lock(ownMu);
  return !ownAdapter().empty() && name == ownAdapter();
}

bool addressCountsAsIPv6(std::string_view text) {
  asio::error_code ec;
  const asio::ip::address a = asio::ip::make_address(std::string(text), ec);
  return !ec && countsAsIPv6(a);
}

bool pathHasIPv6() {
  const auto list = interfaces();
  if (!list) return false;
  for (const auto& i : *list) {
    if (!usableForV6(i)) continue;
    for (const auto& [a, bits] : i.addresses)
      if (countsAsIPv6(a)) return true;
  }
  return false;
}

bool pathHasIPv4() {
  const auto list = interfaces();
  if (!list) return true;
  for (const auto& i : *list) {
    if (!i.up || i.loopback || tunnelInterfaceName(i.name)) continue;
    for (const auto& [a, bits] : i.addresses) {
      asio::ip::address_v4 v4;
      if (a.is_v4()) {
        v4 = a.to_v4();
      } else if (a.to_v6().is_v4_mapped()) {
        v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      } else {
        continue;
      }
      const auto b = v4.to_bytes();
      if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
      return true;
    }
  }
  return false;
}

std::vector<std::string> globalIPv6Prefixes() {
  std::vector<std::string> out;
  const auto list = interfaces();
  if (!list) return out;
  for (const auto& i : *list) {
    if (!usableForV6(i)) continue;
    for (const auto& [a, bits] : i.addresses) {
      if (!countsAsIPv6(a)) continue;
      auto b = a.to_v6().to_bytes();
      std::fill(b.begin() + 8, b.end(), 0);
      out.push_back(asio::ip::address_v6(b).to_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string networkIdentity() {
  std::string out = "v6:";
  const auto prefixes = globalIPv6Prefixes();
  for (size_t i = 0; i < prefixes.size(); ++i) out += (i ? "," : "") + prefixes[i];
  return out;
}

// ---- the cache

std::optional<familyCacheEntry> familyCacheMap::get(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now >= it->second.until) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void familyCacheMap::put(const std::string& key, int role, Clock::duration backoff,
                         Clock::time_point until) {
  std::lock_guard lock(mu_);
  entries_[key] = {role, backoff, until};
}

void familyCacheMap::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void familyCacheMap::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

familyCacheMap& familyCache() {
  static familyCacheMap* cache = new familyCacheMap;
  return *cache;
}

// ---- the health

std::string familyWaitText(std::chrono::system_clock::duration d) {
  const auto whole = std::chrono::round<std::chrono::seconds>(d);
  return durationText(std::max(whole, std::chrono::seconds(0)));
}

familyHealth::familyHealth(std::string primary, std::string alternate, std::string cacheKey,
                           Now now)
    : addr_{std::move(primary), std::move(alternate)},
      cacheKey_(std::move(cacheKey)),
      now_(std::move(now)) {
  if (addr_[roleAlternate].empty() || addr_[roleAlternate] == addr_[rolePrimary]) return;
  const Clock::time_point t = this->now();
  if (auto e = familyCache().get(cacheKey_, t);
      e && (e->role == rolePrimary || e->role == roleAlternate)) {
    bad_[e->role] = true;
    backoff_[e->role] = e->backoff;
    nextProbe_[e->role] = t + e->backoff;
  }
}

int familyHealth::roleOf(const std::string& address) const {
  if (address.empty()) return -1;
  if (address == addr_[rolePrimary]) return rolePrimary;
  if (address == addr_[roleAlternate]) return roleAlternate;
  return -1;
}

void familyHealth::markBadLocked(int role, Clock::time_point t) {
  bad_[role] = true;
  if (backoff_[role] == Clock::duration::zero()) backoff_[role] = familyProbeFloor;
  nextProbe_[role] = t + backoff_[role];
  familyCache().put(cacheKey_, role, backoff_[role], t + familyCacheTTL);
}

void familyHealth::record(const std::string& address, const Error& err) {
  if (addr_[roleAlternate].empty() || addr_[roleAlternate] == addr_[rolePrimary]) return;
  const int r = roleOf(address);
  if (r < 0) return;
  const int o = 1 - r;
  std::lock_guard lock(mu_);
  const Clock::time_point t = now();
  const Clock::time_point never{};
  if (err) {
    lastFail_[r] = t;
    ++failRun_[r];
    if (bad_[r]) return;
    if (bad_[o]) {
      // Two failures in a row here: the other role was wrongly blamed.
      if (failRun_[r] >= 2) {
        bad_[o] = false;
        backoff_[o] = Clock::duration::zero();
        familyCache().forget(cacheKey_);
      }
      return;
    }
    if (lastGood_[o] != never && t - lastGood_[o] < familyEvidenceWindow &&
        lastGood_[o] > lastGood_[r])
      markBadLocked(r, t);
    return;
  }
  lastGood_[r] = t;
  failRun_[r] = 0;
  if (bad_[r]) {
    bad_[r] = false;
    backoff_[r] = Clock::duration::zero();
    familyCache().forget(cacheKey_);
  }
  if (!bad_[o] && lastFail_[o] != never && t - lastFail_[o] < familyEvidenceWindow &&
      lastFail_[o] > lastGood_[o])
    markBadLocked(o, t);
}

void familyHealth::markOut(int role) {
  if (role != rolePrimary && role != roleAlternate) return;
  std::lock_guard lock(mu_);
  if (bad_[1 - role]) return;
  bad_[role] = true;
  backoff_[role] = familyProbeFloor;
  nextProbe_[role] = now() + familyProbeFloor;
}

std::pair<bool, bool> familyHealth::usable() const {
  std::lock_guard lock(mu_);
  if (bad_[0] && bad_[1]) return {true, true};
  return {!bad_[0], !bad_[1]};
}

std::optional<familyHealth::outInfo> familyHealth::outRole() const {
  std::lock_guard lock(mu_);
  for (int r : {rolePrimary, roleAlternate}) {
    if (!bad_[r] || bad_[1 - r]) continue;
    return outInfo{addr_[r], std::max(nextProbe_[r] - now(), Clock::duration::zero())};
  }
  return std::nullopt;
}

std::optional<familyHealth::probeInfo> familyHealth::dueProbe() {
  std::lock_guard lock(mu_);
  if (probing_) return std::nullopt;
  const Clock::time_point t = now();
  for (int r : {rolePrimary, roleAlternate}) {
    if (!bad_[r] || bad_[1 - r] || nextProbe_[r] > t) continue;
    probing_ = true;
    ++probes_[r];
    return probeInfo{addr_[r], r};
  }
  return std::nullopt;
}

void familyHealth::probeDone(int role, const Error& err) {
  if (role != rolePrimary && role != roleAlternate) return;
  std::lock_guard lock(mu_);
  probing_ = false;
  // A success arrives through record, which clears the mark.
  if (!err || !bad_[role]) return;
  const Clock::time_point t = now();
  backoff_[role] = std::min<Clock::duration>(2 * backoff_[role], familyProbeCeiling);
  nextProbe_[role] = t + backoff_[role];
  familyCache().put(cacheKey_, role, backoff_[role], t + familyCacheTTL);
}

void familyHealth::runProbes(const Context& ctx,
                             const std::function<Error(const Context&, const std::string&)>& probe,
                             const std::function<bool(const Context&, Clock::duration)>& wait) {
  for (;;) {
    const bool ticked = wait ? wait(ctx, familyProbeTick) : !ctx.WaitFor(familyProbeTick);
    if (!ticked || ctx.Done()) return;
    const auto due = dueProbe();
    if (!due) continue;
    const Error err = probe(ctx, due->address);
    probeDone(due->role, err);
  }
}

std::string familyHealth::describe(bool dualStack) const {
  if (!dualStack) return "v4";
  static const char* const names[2] = {"primary", "alternate"};
  std::lock_guard lock(mu_);
  for (int r : {rolePrimary, roleAlternate}) {
    if (!bad_[r] || bad_[1 - r]) continue;
    return std::string(names[1 - r]) + "-only (" + names[r] + " failed, probe in " +
           familyWaitText(nextProbe_[r] - now()) + ", probes " + std::to_string(probes_[r]) + ")";
  }
  return "dual";
}

int familyHealth::probes(int role) const {
  std::lock_guard lock(mu_);
  return role == rolePrimary || role == roleAlternate ? probes_[role] : 0;
}

}  // namespace orvix::tunnel
