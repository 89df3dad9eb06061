#pragma once

// Per-interface DNS settings and the primary-adapter DNS override: while some
// tunnels are up, the primary adapter's name servers are replaced with two
// public resolvers. The override is recorded before it is made, so that a
// start after a crash can undo it; the undo puts back the servers the
// adapter had set before (or its automatic ones when it had none).

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/filter/filter.h"
#include "platform/netcfg/netcfg.h"
#include "service/netctl/ip_helper.h"

namespace tolvan::service {

inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;

// Where the override is recorded: small named byte values that outlive the
// process (a root-only folder with one file per value on the system).
class OverrideRecord {
 public:
  virtual ~OverrideRecord() = default;
  // The value's bytes; none when absent. `failed` is set when it exists but
  // cannot be read.
  virtual std::optional<std::string> read(const std::string& name, bool& failed) = 0;
  virtual bool write(const std::string& name, const std::string& bytes) = 0;
  virtual void remove(const std::string& name) = 0;
};
std::unique_ptr<OverrideRecord> folderRecord(std::string folder);
// The record folder is the machine's, the state it holds (DNS overrides,
// routes) one network stack's: in another stack (a network namespace) every
// name carries that stack's id, so a start there neither takes nor undoes
// this stack's state. The machine's own stack (`stack` empty) keeps the
// plain names.
std::shared_ptr<OverrideRecord> scopedToStack(std::shared_ptr<OverrideRecord> record,
                                              const std::string& stack);
class MemoryRecord : public OverrideRecord {
 public:
  std::optional<std::string> read(const std::string& name, bool& failed) override;
  bool write(const std::string& name, const std::string& bytes) override;
  void remove(const std::string& name) override;
  std::map<std::string, std::string> values;
  bool failReads = false;
};

inline constexpr const char* kDnsOverrideValue = "DnsOverride";
// The servers to put back, comma-joined; absent or empty for automatic.
inline constexpr const char* kDnsPreviousValue = "DnsOverridePrevious";

uint32_t SetInterfaceDnsServers(netcfg::NetConfig& net, Luid luid,
                                const std::vector<std::string>& servers);
uint32_t ClearInterfaceDnsServers(netcfg::NetConfig& net, Luid luid);
uint32_t SetInterfaceDnsSuffixes(netcfg::NetConfig& net, Luid luid, const std::string& domain,
                                 const std::vector<std::string>& suffixes);
uint32_t ClearInterfaceDnsSuffix(netcfg::NetConfig& net, Luid luid);
uint32_t GetInterfaceDnsSuffixes(netcfg::NetConfig& net, Luid luid, std::string& domain,
                                 std::vector<std::string>& suffixes);
// Empties the system resolver's cache; false when no resolver service takes it.
bool FlushDnsCache(netcfg::NetConfig& net);
// Lower case, trailing dots cut; empty when the text is no DNS suffix.
std::string NormalizeDnsSuffix(const std::string& text);

std::string PrimaryAdapterAlias(netcfg::NetConfig& net);
bool OverridePrimaryAdapterDns(netcfg::NetConfig& net, OverrideRecord& record, NetworkState& state,
                               const std::string& first, const std::string& second);
bool RestoreOverriddenDns(netcfg::NetConfig& net, OverrideRecord& record, NetworkState& state);
// At start-up: undoes an override that a previous run left.
bool RestoreSavedDns(netcfg::NetConfig& net, OverrideRecord& record);
// When the bridge's record is destroyed: the DNS override and the IPv6 block.
void RestoreNetworkState(netcfg::NetConfig& net, OverrideRecord& record, NetworkState& state);
void DeleteDnsOverrideValue(OverrideRecord& record);

// The primary-adapter hardening, run in the background while a connect goes
// on; the undo waits for it.
// Where the system's resolver takes no per-link servers (no
// systemd-resolved), a tunnel's DNS is applied by redirecting every query
// (UDP and TCP port 53) to `server` before it is routed, which then takes it
// through the tunnel. Left alone: loopback (a local resolver's own upstream
// queries are redirected instead), the service's marked sockets, and the
// engines in their cgroups (an engine resolving its own server must not be
// sent into its own tunnel). Adds to an open transaction; errno of the first
// add that fails.
int AddDnsRedirectFilters(filter::Session& session, const netcfg::IpBytes& server,
                          const std::string& name);

class DnsHardening {
 public:
  using Log = std::function<void(const std::string& line)>;
  // `filters` empty: no redirect where the override cannot be made.
  DnsHardening(netcfg::NetConfig& net, OverrideRecord& record, NetworkState& state, Log log,
               std::shared_ptr<filter::Engine> filters = {});
  ~DnsHardening();
  // Overrides with 8.8.8.8 and 77.88.8.8 (or, where the system takes no
  // per-link servers, redirects DNS to 8.8.8.8), then logs `doneLine`; a
  // warning with the reason when neither could be done.
  void HardenPrimaryAdapterDns(const std::string& doneLine);
  void RestoreDNSSync();

 private:
  netcfg::NetConfig& net_;
  OverrideRecord& record_;
  NetworkState& state_;
  Log log_;
  std::shared_ptr<filter::Engine> filters_;
  std::future<void> pending_;
  // The redirect in force; set by the pending task, read after it ended.
  std::unique_ptr<filter::Session> redirect_;
};

}  // namespace tolvan::service
