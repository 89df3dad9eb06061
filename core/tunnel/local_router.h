#pragma once

// The local-network router: flows to the user's own local network (private
// IPv4 ranges, never the tunnel's own range) go straight over the physical
// interface while one is up, instead of into the tunnel; DNS queries to the
// in-tunnel DNS service are wrapped so that local names are asked of the
// physical network's own private DNS servers; everything else is left to
// the tunnel's dialer. The local DNS overrides the router may carry are in
// local_dns_overrides.h.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tunnel/conn.h"
#include "core/tunnel/socket_protector.h"
#include "platform/netstack/stack/address.h"

namespace orvix::tunnel {

class egressTracker;

// The in-tunnel DNS service and the computer's side of the tunnel.
inline constexpr std::string_view kTunnelDNSAddress = "10.203.0.1:53";

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and 169.254.0.0/16, in this order.
const std::array<tolvan::netstack::Subnet, 4>& localPrefixes();
// 10.203.0.0/24: the tunnel's own addresses, never local.
const tolvan::netstack::Subnet& tunnelPrefix();
// Names that belong to the local network whatever it is called.
const std::array<std::string_view, 10>& localNamespaces();
// The private ranges' reverse zones: 10, 192.168, 169.254 and 172.16–31.
const std::vector<std::string>& localReverseZones();

// An IPv4-mapped IPv6 address counts as its IPv4 address; other IPv6
// addresses are not local.
bool isLocalAddress(const tolvan::netstack::Address& address);

// Host and port of "host:port" or "[v6]:port"; none when malformed.
struct hostPort {
  std::string host;
  std::string port;
};
std::optional<hostPort> splitHostPort(std::string_view address);
// The address text with its port, an IPv6 one in brackets.
std::string joinHostPort(const tolvan::netstack::Address& address, std::string_view port);

// A failed direct dial: "local network: " and the dial's error, which stays
// reachable as its cause.
Error errLocalDial(const Error& err);

// A source of local DNS override rules (the JSON array of "local_dns").
class LocalDNSOverridesSource {
 public:
  virtual ~LocalDNSOverridesSource() = default;
  virtual std::string LocalDNSOverrides() = 0;
};

struct localDNSRule {
  std::string Domain;
  std::vector<std::string> Resolvers;
};

enum class localNameClass { notLocal = 0, localNamespace = 1, networkSuffix = 2 };

// Empty, longer than 253 characters, or a single label that is not a local
// namespace: not usable as a network's suffix.
bool usableSuffix(std::string_view suffix);
// `name` normalised; `suffixes` the network's usable ones.
localNameClass classifyLocalName(std::string_view name, const std::vector<std::string>& suffixes);

class localNetRouter : public std::enable_shared_from_this<localNetRouter> {
 public:
  // Dials this same flow through the tunnel.
  using TunnelDial = std::function<Result<ConnPtr>(const Context&)>;
  // Asks one server ("host:port") one query.
  using Exchange = std::function<Result<std::vector<std::uint8_t>>(
      const Context&, const std::string& server, std::span<const std::uint8_t> query)>;
  using ClockFn = std::function<ConnClock::time_point()>;
  struct dialed {
    ConnPtr conn;
    bool handled = false;
    Error error;
  };
  struct view {
    std::shared_ptr<const std::vector<std::string>> servers;
    std::shared_ptr<const std::vector<std::string>> suffixes;
  };
  static constexpr std::size_t kMaxServers = 3;
  static constexpr std::size_t kMaxSuffixes = 16;
  static constexpr int kSlots = 16;
  static constexpr auto kViewFor = std::chrono::seconds(2);
  static constexpr auto kServerTimeout = std::chrono::seconds(2);

  localNetRouter(LocalNetwork* source, std::shared_ptr<Dialer> direct);

  // Whether a "host:port" text names a local address (a name is not
  // covered).
  bool covers(std::string_view address) const;
  // UDP to the in-tunnel DNS service comes back as a local DNS connection
  // over the tunnel's; a covered flow goes over the physical interface
  // while a local network is up, handled with the dial's error when that
  // fails. Anything else is not handled, and the caller dials the tunnel.
  dialed dial(const Context& ctx, std::string_view network, std::string_view address,
              const TunnelDial& tunnel);

  // The physical network's private DNS servers ("a.b.c.d:53", at most 3)
  // and usable suffixes (at most 16), read again after 2 s.
  view snapshot();
  // Asks the snapshot's servers; none when no server gave a reply with the
  // query's ID and question.
  std::optional<std::vector<std::uint8_t>> resolve(const Context& ctx,
                                                   std::span<const std::uint8_t> query);
  // In order, 2 s each; at most 16 at once in the whole router, and a
  // resolution that finds no free slot gives up at once.
  std::optional<std::vector<std::uint8_t>> resolveServers(const Context& ctx,
                                                          std::span<const std::uint8_t> query,
                                                          const std::vector<std::string>& servers);
  Result<std::vector<std::uint8_t>> exchangeUDP(const Context& ctx, const std::string& server,
                                                std::span<const std::uint8_t> query);
  Result<std::vector<std::uint8_t>> exchangeTCP(const Context& ctx, const std::string& server,
                                                std::span<const std::uint8_t> query);

  // Local DNS overrides (local_dns_overrides.cpp): the winning rule's
  // resolvers with port 53, and the answer they give, or SERVFAIL.
  std::optional<std::vector<std::string>> explicitServers(std::string_view host) const;
  std::optional<std::vector<std::uint8_t>> explicitAnswer(const Context& ctx,
                                                          std::span<const std::uint8_t> query);
  bool hasOverrides() const { return !overrides_.empty(); }
  const std::vector<localDNSRule>& overrides() const { return overrides_; }

  // Set when the split dialer answers overrides itself.
  void setOverridesInDialer(bool v) { overridesInDialer_.store(v); }
  bool overridesInDialer() const { return overridesInDialer_.load(); }
  bool networkUp() const { return source_ != nullptr && source_->LocalNetworkUp(); }

  // The tunnel's egress tracker: queries that go on to the tunnel get an
  // empty answer for a family it judges down.
  void setEgress(const egressTracker* egress) { egress_.store(egress); }
  const egressTracker* egress() const { return egress_.load(); }

  // Tests replace how servers are asked and the clock of the view.
  void setExchange(Exchange exchange) { exchange_ = std::move(exchange); }
  void setClock(ClockFn clock) { clock_ = std::move(clock); }
  int slotsInUse() const { return slotsUsed_.load(); }

 private:
  LocalNetwork* const source_;
  std::vector<localDNSRule> overrides_;
  std::atomic<bool> overridesInDialer_{false};
  Exchange exchange_;
  const std::shared_ptr<Dialer> direct_;
  ClockFn clock_;

  std::mutex mu_;  // guards the view
  view view_;
  std::optional<ConnClock::time_point> readAt_;
  std::atomic<int> slotsUsed_{0};
  std::atomic<const egressTracker*> egress_{nullptr};
};
using localNetRouterPtr = std::shared_ptr<localNetRouter>;

// A router over the host's local-network facts (and the overrides a source
// offers); `physical` (the physical dialer) may be absent, and then nothing
// is dialled directly.
localNetRouterPtr newLocalNetRouter(LocalNetwork* source, std::shared_ptr<Dialer> physical);

// SERVFAIL made from a query: its header and question only, QR and RA set,
// its ID and RD bit kept; none when the question cannot be walked.
std::optional<std::vector<std::uint8_t>> localServfail(std::span<const std::uint8_t> query);

}  // namespace orvix::tunnel
