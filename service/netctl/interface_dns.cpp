/*
 * Sets, reads and puts back DNS servers and suffixes of network interfaces, and remembers an
 * override so that it can be undone. OverridePrimaryAdapterDns notes the earlier servers in
 * NetworkState and in an OverrideRecord before it changes them. RestoreOverriddenDns undoes the
 * change from the state, RestoreSavedDns from the record alone, as after a restart. DnsHardening
 * does the override in a background task and falls back to filters that redirect port 53. That
 * task shares its members with the caller without a lock, so it has to be waited for before they
 * are touched.
 */
#include "service/netctl/interface_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/svc/cgroup.h"
#include "service/netctl/reconnect_hold.h"

namespace tolvan::service {

using netcfg::IpBytes;

namespace {

uint32_t dnsCode(int error) {
  // No service takes link settings: as when the system lacks the entry point.
  return error == ENOTSUP ? ERROR_PROC_NOT_FOUND : ErrorCodeOf(error);
}

uint32_t index(Luid luid) {
  // A value too wide for an interface index becomes 0; a plain cast would turn 0x100000003 into
  // interface 3.
  return luid > 0xffffffffu ? 0 : static_cast<uint32_t>(luid);
}

std::string serversText(const std::vector<IpBytes>& servers) {
  std::string out;
  for (const auto& s : servers) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(s.size() == 4 ? AF_INET : AF_INET6, s.data(), text, sizeof text)) continue;
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

// Items that are no address are skipped rather than failing the list, so damaged text may give
// fewer servers or none.
std::vector<IpBytes> parseServers(const std::string& text) {
  std::vector<IpBytes> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    uint8_t buf[16];
    // inet_pton reads only up to a NUL: "10.0.0.1\0junk" is no address.
    if (item.find('\0') != std::string::npos) continue;
    if (inet_pton(AF_INET, item.c_str(), buf) == 1)
      out.emplace_back(buf, buf + 4);
    else if (inet_pton(AF_INET6, item.c_str(), buf) == 1)
      out.emplace_back(buf, buf + 16);
  }
  return out;
}

// Puts the adapter's servers back: the saved ones, or its automatic ones.
uint32_t restoreServers(netcfg::NetConfig& net, Luid luid, const std::vector<IpBytes>& previous) {
  return dnsCode(net.setDnsServers(index(luid), previous));
}

bool plausibleAlias(const std::string& alias) {
  if (alias.empty() || alias.size() > 256) return false;
  return std::none_of(alias.begin(), alias.end(), [](char c) {
    // Without the cast, bytes of a UTF-8 name from 0x80 up could be negative and be taken for
    // control characters.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || std::string_view("\"%&<>^|").find(c) != std::string_view::npos;
  });
}

// Keeps each value as a file of its own in one folder, named after the value.
class FolderRecord : public OverrideRecord {
 public:
  explicit FolderRecord(std::string folder) : folder_(std::move(folder)) {}
  // None means there is no such value. `failed` means the file exists but could not be read, and
  // the returned text is then not to be used.
  std::optional<std::string> read(const std::string& name, bool& failed) override {
    failed = false;
    std::error_code ec;
    const auto path = std::filesystem::path(folder_) / name;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) failed = true;
    return text.str();
  }
  bool write(const std::string& name, const std::string& bytes) override {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    // Done on each write, because the folder may exist already with wider permissions.
    chmod(folder_.c_str(), 0700);
    const auto path = std::filesystem::path(folder_) / name;
    const auto temp = path.string() + ".tmp";
    {
      // The inner block closes the stream before the rename, so the file under the final name is
      // complete. A folder that could not be created shows up here as a failed open.
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << bytes;
      out.flush();
      if (!out) return false;
    }
    std::filesystem::rename(temp, path, ec);
    return !ec;
  }
  void remove(const std::string& name) override {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(folder_) / name, ec);
  }

 private:
  const std::string folder_;
};

// Adds a suffix to each name before passing it on, so several stacks can share one record without
// overwriting each other: for the stack "b", the value "x" is stored as "x.b".
class StackRecord : public OverrideRecord {
 public:
  StackRecord(std::shared_ptr<OverrideRecord> inner, std::string suffix)
      : inner_(std::move(inner)), suffix_(std::move(suffix)) {}
  std::optional<std::string> read(const std::string& name, bool& failed) override {
    return inner_->read(name + suffix_, failed);
  }
  bool write(const std::string& name, const std::string& bytes) override {
    return inner_->write(name + suffix_, bytes);
  }
  void remove(const std::string& name) override { inner_->remove(name + suffix_); }

 private:
  std::shared_ptr<OverrideRecord> inner_;
  const std::string suffix_;
};

}  // namespace

std::unique_ptr<OverrideRecord> folderRecord(std::string folder) {
  return std::make_unique<FolderRecord>(std::move(folder));
}

std::shared_ptr<OverrideRecord> scopedToStack(std::shared_ptr<OverrideRecord> record,
                                              const std::string& stack) {
  // Without a stack the record itself is returned, and names stay as they are.
  if (stack.empty()) return record;
  return std::make_shared<StackRecord>(std::move(record), "." + stack);
}

std::optional<std::string> MemoryRecord::read(const std::string& name, bool& failed) {
  failed = false;
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  // Applies only to a value that exists, like an unreadable file in FolderRecord; an absent one is
  // still none.
  if (failReads) {
    failed = true;
    return std::string();
  }
  return it->second;
}
bool MemoryRecord::write(const std::string& name, const std::string& bytes) {
  values[name] = bytes;
  return true;
}
void MemoryRecord::remove(const std::string& name) {
  values.erase(name);
}

uint32_t SetInterfaceDnsServers(netcfg::NetConfig& net, Luid luid,
                                const std::vector<std::string>& servers) {
  // Keeps IPv4 addresses and drops the rest without an error.
  std::vector<IpBytes> kept;
  for (const auto& s : servers) {
    uint8_t buf[4];
    if (s.find('\0') != std::string::npos) continue;
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) kept.emplace_back(buf, buf + 4);
  }
  // An empty list must not go further: passed to setDnsServers it is the request
  // ClearInterfaceDnsServers makes.
  if (kept.empty()) return ERROR_INVALID_PARAMETER;
  return dnsCode(net.setDnsServers(index(luid), kept));
}

uint32_t ClearInterfaceDnsServers(netcfg::NetConfig& net, Luid luid) {
  return dnsCode(net.setDnsServers(index(luid), {}));
}

uint32_t SetInterfaceDnsSuffixes(netcfg::NetConfig& net, Luid luid, const std::string& domain,
                                 const std::vector<std::string>& suffixes) {
  return dnsCode(net.setDnsDomains(index(luid), domain, suffixes));
}

uint32_t ClearInterfaceDnsSuffix(netcfg::NetConfig& net, Luid luid) {
  return dnsCode(net.setDnsDomains(index(luid), "", {}));
}

bool FlushDnsCache(netcfg::NetConfig& net) {
  return net.flushDnsCache() == 0;
}

// "Corp.Example." becomes "corp.example". One character outside letters, digits, '-', '.' and '_'
// rejects the whole text, as do a leading dot, an empty label as in "a..b", and more than 253
// characters. Rejection is an empty string, and so is the result for "." alone.
std::string NormalizeDnsSuffix(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
      return {};
    out += c;
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty() || out.size() > 253 || out.front() == '.' || out.find("..") != std::string::npos)
    return {};
  return out;
}

uint32_t GetInterfaceDnsSuffixes(netcfg::NetConfig& net, Luid luid, std::string& domain,
                                 std::vector<std::string>& suffixes) {
  // Cleared first, so a failed query leaves no old values with the caller.
  domain.clear();
  suffixes.clear();
  auto dns = net.interfaceDns(index(luid));
  if (!dns.ok()) return dnsCode(dns.error);
  // The connection's own suffix goes first and so becomes the domain when it is valid; otherwise
  // the first valid search suffix does. With "Corp.example" as connection suffix and
  // "corp.example." and "lab.example" to search, the domain is "corp.example" and the list holds
  // "lab.example".
  std::vector<std::string> offered{dns.value.connectionSuffix};
  offered.insert(offered.end(), dns.value.searchSuffixes.begin(), dns.value.searchSuffixes.end());
  for (const auto& raw : offered) {
    const std::string s = NormalizeDnsSuffix(raw);
    if (s.empty() || s == domain ||
        std::find(suffixes.begin(), suffixes.end(), s) != suffixes.end())
      continue;
    if (domain.empty()) {
      domain = s;
    } else if (suffixes.size() < 8) {
      suffixes.push_back(s);
    }
  }
  return 0;
}

std::string PrimaryAdapterAlias(netcfg::NetConfig& net) {
  std::string alias;
  PrimaryInterfaceLuid(net, &alias);
  return alias.empty() ? "Ethernet" : alias;
}

bool OverridePrimaryAdapterDns(netcfg::NetConfig& net, OverrideRecord& record, NetworkState& state,
                               const std::string& first, const std::string& second) {
  // The alias is chosen once and kept in the state, so a repeated call stays on the same adapter
  // even if another has become primary. The primary is asked for again only when that alias is no
  // longer found.
  if (state.overriddenAlias.empty()) state.overriddenAlias = PrimaryAdapterAlias(net);
  Luid luid = FindInterfaceLuid(net, state.overriddenAlias);
  if (luid == 0) {
    std::string alias;
    luid = PrimaryInterfaceLuid(net, &alias);
    state.overriddenAlias = alias;
  }
  if (luid == 0) return false;
  // The servers to put back are those in force before our first change.
  if (!state.dnsOverridden) {
    // A second call would read back the servers set by the first, hence the flag around this. If
    // the query fails the list stays empty, which on restoring means the automatic servers.
    auto current = net.interfaceDns(index(luid));
    state.previousServers = current.ok() ? current.value.servers : std::vector<IpBytes>{};
  }
  // Both values are written before the change, so that a process ending between the two steps
  // leaves enough for RestoreSavedDns.
  record.write(kDnsOverrideValue, state.overriddenAlias);
  record.write(kDnsPreviousValue, serversText(state.previousServers));
  std::vector<std::string> servers;
  // Either server may be empty. With both empty, SetInterfaceDnsServers refuses the list and the
  // override fails.
  for (const auto& s : {first, second}) {
    if (!s.empty()) servers.push_back(s);
  }
  if (SetInterfaceDnsServers(net, luid, servers) != 0) return false;
  state.dnsOverridden = true;
  return true;
}

// Does nothing when no override is in force. If the adapter has gone, the saved servers go to the
// present primary one.
bool RestoreOverriddenDns(netcfg::NetConfig& net, OverrideRecord& record, NetworkState& state) {
  if (!state.dnsOverridden) return true;
  Luid luid = FindInterfaceLuid(net, state.overriddenAlias);
  if (luid == 0) luid = PrimaryInterfaceLuid(net);
  if (luid != 0) (void)restoreServers(net, luid, state.previousServers);
  // Cleared whatever the restoring call returned, so a second call does not repeat it.
  state.dnsOverridden = false;
  DeleteDnsOverrideValue(record);
  return true;
}

// Needs no NetworkState, just the record. False means that nothing was saved or that the servers
// could not be put back.
bool RestoreSavedDns(netcfg::NetConfig& net, OverrideRecord& record) {
  bool failed = false;
  const auto alias = record.read(kDnsOverrideValue, failed);
  if (!alias) return false;
  bool result = false;
  // The alias comes from storage, so it is checked before it is used for a lookup. An adapter that
  // is not found is left at that, with no fallback to the primary one.
  if (!failed && alias->size() <= 512 && plausibleAlias(*alias)) {
    if (const Luid luid = FindInterfaceLuid(net, *alias)) {
      bool previousFailed = false;
      const auto previous = record.read(kDnsPreviousValue, previousFailed);
      // When the earlier servers are missing or unreadable, the list is empty and the adapter
      // returns to its automatic ones.
      const auto servers =
          previous && !previousFailed ? parseServers(*previous) : std::vector<IpBytes>{};
      result = restoreServers(net, luid, servers) == 0;
    }
  }
  // Removed after a failure too, so a saved override is tried once and not at each start.
  DeleteDnsOverrideValue(record);
  return result;
}

void RestoreNetworkState(netcfg::NetConfig& net, OverrideRecord& record, NetworkState& state) {
  if (state.dnsOverridden) RestoreOverriddenDns(net, record, state);
  if (state.ipv6Blocked) (void)UnblockIPv6(net, state);
}

void DeleteDnsOverrideValue(OverrideRecord& record) {
  record.remove(kDnsOverrideValue);
  record.remove(kDnsPreviousValue);
}

// Adds to a session the caller has begun and must commit. Returns 0, EINVAL for an address that is
// neither 4 nor 16 bytes long, or the first error from the session.
int AddDnsRedirectFilters(filter::Session& session, const netcfg::IpBytes& server,
                          const std::string& name) {
  using filter::Action;
  using filter::Filter;
  if (server.size() != 4 && server.size() != 16) return EINVAL;
  const filter::Layer layer =
      server.size() == 4 ? filter::Layer::kRedirectV4 : filter::Layer::kRedirectV6;
  std::vector<filter::Conditions> untouched(3);
  // Three kinds of query keep their destination: those over loopback, those from sockets carrying
  // the service's mark, and those already going to `server`. The last is a prefix of full length,
  // 32 or 128 bits, and so a single address.
  untouched[0].loopback = true;
  untouched[1].app = filter::AppId{filter::AppId::Kind::kMark, filter::kServiceSocketMark, {}, 0};
  untouched[2].remote = {{server, static_cast<uint8_t>(server.size() * 8)}};
  // The engines, which resolve their own servers outside the tunnel; the
  // app's lookups in the service's process are redirected like any other.
  for (const auto& engine : kHoldEnginePrograms) {
    // An engine for which no cgroup id is found gets no exemption, and the others are still added.
    if (auto id = filter::cgroupAppId(svc::cgroupMount() + "/" + svc::cgroupBase(), engine)) {
      untouched.emplace_back();
      untouched.back().app = *id;
    }
  }
  // The loop sets the port on the stored conditions themselves, so these permits cover DNS and no
  // other traffic. An error leaves the filters added so far in the session, and DnsHardening then
  // does not commit it.
  for (auto& c : untouched) {
    c.remotePort = 53;
    if (const int e = session.add(Filter{name + ": left alone", layer, Action::kPermit, 15, c}))
      return e;
  }
  filter::Conditions queries;
  queries.remotePort = 53;
  // DNS uses TCP as well as UDP, for instance for answers too large for a datagram.
  queries.protocols = {IPPROTO_UDP, IPPROTO_TCP};
  queries.redirectTo = server;
  return session.add(
      {name + ": queries to the tunnel's server", layer, Action::kRedirect, 14, queries});
}

// The network, record and state are held by reference and must outlive this object.
DnsHardening::DnsHardening(netcfg::NetConfig& net, OverrideRecord& record, NetworkState& state,
                           Log log, std::shared_ptr<filter::Engine> filters)
    : net_(net),
      record_(record),
      state_(state),
      log_(std::move(log)),
      filters_(std::move(filters)) {}

DnsHardening::~DnsHardening() {
  // The task uses `this`, so the members must not go before it has ended.
  if (pending_.valid()) pending_.wait();
}

void DnsHardening::HardenPrimaryAdapterDns(const std::string& doneLine) {
  // Replacing the handle waits for the task it held.
  if (pending_.valid()) pending_.wait();
  // `doneLine` is captured by value because the task may still run after the caller's string is
  // gone.
  pending_ = std::async(std::launch::async, [this, doneLine] {
    if (OverridePrimaryAdapterDns(net_, record_, state_, "8.8.8.8", "77.88.8.8"))
      return log_(doneLine);
    // A redirect from an earlier call is kept, and no second session is opened.
    if (!redirect_ && filters_) {
      int error = 0;
      auto session = filters_->open(error);
      if (session && session->begin() == 0 &&
          AddDnsRedirectFilters(*session, {8, 8, 8, 8}, "TolvanVPN DNS hardening") == 0 &&
          session->commit() == 0) {
        // The session is stored only after the commit, so a non-null redirect_ means that the
        // filters were accepted. One that failed on the way is dropped at the end of the block.
        redirect_ = std::move(session);
      }
    }
    if (redirect_) return log_(doneLine + " (queries redirected to 8.8.8.8)");
    log_(
        "WARNING: primary-adapter DNS hardening failed: the adapter's DNS servers could not be "
        "set and no redirect could be made; names resolve outside the tunnel");
  });
}

// Waits first, because the task writes the state and redirect_: restoring earlier could find
// nothing to undo, and the task would then make its change afterwards. Both ways of hardening are
// undone, whichever was used.
void DnsHardening::RestoreDNSSync() {
  if (pending_.valid()) {
    log_("RestoreDNSSync: waiting for in-flight DNS setup");
    pending_.wait();
    log_("RestoreDNSSync: bg DNS setup completed");
  }
  RestoreOverriddenDns(net_, record_, state_);
  redirect_.reset();
}

}  // namespace tolvan::service
