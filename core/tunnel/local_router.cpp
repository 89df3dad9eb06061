/*
 * Decides which addresses and names count as local, and carries flows and DNS questions for them
 * over the physical dialer. dial sorts new flows; snapshot caches the network's servers and
 * suffixes, and resolve passes those servers to resolveServers. That asks through exchange_, by
 * default a UDP exchange that moves to TCP when the reply is truncated. mu_ guards the cached
 * view, and slotsUsed_ bounds the resolutions of all connections sharing the router. exchange_ and
 * clock_ have no lock, so they have to be set before other threads use the router.
 */
#include "core/tunnel/local_router.h"

#include <algorithm>

#include "core/tunnel/dns_wire.h"
#include "core/tunnel/local_dns_conn.h"
#include "core/tunnel/local_dns_overrides.h"

namespace orvix::tunnel {

namespace ns = tolvan::netstack;

const std::array<ns::Subnet, 4>& localPrefixes() {
  static const std::array<ns::Subnet, 4> prefixes = {
      ns::Subnet{ns::Address::v4(10, 0, 0, 0), 8}, ns::Subnet{ns::Address::v4(172, 16, 0, 0), 12},
      ns::Subnet{ns::Address::v4(192, 168, 0, 0), 16},
      ns::Subnet{ns::Address::v4(169, 254, 0, 0), 16}};
  return prefixes;
}

const ns::Subnet& tunnelPrefix() {
  static const ns::Subnet prefix{ns::Address::v4(10, 203, 0, 0), 24};
  return prefix;
}

const std::array<std::string_view, 10>& localNamespaces() {
  // The last is what a common brand of home routers calls its networks.
  static const std::array<std::string_view, 10> names = {
      "local",       "lan",      "home", "home.arpa", "internal",
      "localdomain", "intranet", "corp", "private",   "fritz.box"};
  return names;
}

const std::vector<std::string>& localReverseZones() {
  // Allocated once and never freed, so detached threads still running at exit can read it.
  static const std::vector<std::string>& zones = *new std::vector<std::string>([] {
    std::vector<std::string> z = {"10.in-addr.arpa", "168.192.in-addr.arpa",
                                  "254.169.in-addr.arpa"};
    for (int i = 16; i <= 31; ++i) {
      z.push_back(std::to_string(i) + ".172.in-addr.arpa");
    }
    return z;
  }());
  return zones;
}

bool isLocalAddress(const ns::Address& address) {
  ns::Address a = address;
  if (a.isV6()) {
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(std::begin(mapped), std::end(mapped), a.data())) {
      return false;
    }
    a = ns::Address(a.bytes().subspan(12));
  }
  if (!a.isV4() || tunnelPrefix().contains(a)) {
    return false;
  }
  for (const auto& prefix : localPrefixes()) {
    if (prefix.contains(a)) {
      return true;
    }
  }
  return false;
}

std::optional<hostPort> splitHostPort(std::string_view address) {
  // The last colon splits off the port, whose text is not checked and may be empty. "[fd00::1]:53"
  // gives "fd00::1" and "53"; a bare "fd00::1" leaves "fd00:" as its host and is refused.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address must stand in brackets
  }
  return hostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(const ns::Address& address, std::string_view port) {
  const std::string text = address.toString();
  return (address.isV6() ? "[" + text + "]" : text) + ":" + std::string(port);
}

Error errLocalDial(const Error& err) {
  return Error::Wrap("local network: " + err.message(), err);
}

namespace {

// Strictly below the zone: a name equal to it does not count, so callers that want the zone itself
// compare for equality too.
bool under(std::string_view name, std::string_view zone) {
  return name.size() > zone.size() && name.ends_with(zone) &&
         name[name.size() - zone.size() - 1] == '.';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
void eachCommaPiece(std::string_view text, F&& f) {
  // Empty pieces are passed on as well: "a,,b" gives three, and an empty text gives one, so the
  // callbacks have to refuse them.
  while (true) {
    const auto comma = text.find(',');
    f(text.substr(0, comma));
    if (comma == std::string_view::npos) {
      return;
    }
    text.remove_prefix(comma + 1);
  }
}

// Closes a connection when the context ends; withdrawn on return.
class closeOnEnd {
 public:
  closeOnEnd(const Context& ctx, ConnPtr conn) : conn_(std::move(conn)) {
    // A blocked read or write has no view of the context; closing the connection under it is what
    // ends the wait. The hook keeps its own reference to the connection.
    hook_ = ctx.AfterEnd([c = conn_] { c->Close(); });
    if (auto at = ctx.Deadline()) {
      conn_->SetReadDeadline(*at);
      conn_->SetWriteDeadline(*at);
    }
  }
  ~closeOnEnd() {
    hook_.Withdraw();
    conn_->Close();
  }

 private:
  ConnPtr conn_;
  EndCallback hook_;
};

}  // namespace

bool usableSuffix(std::string_view suffix) {
  if (suffix.empty() || suffix.size() > 253) {
    return false;
  }
  // A lone label such as "com" would claim each name below it, so single labels pass only when
  // they are in the namespace list.
  if (suffix.find('.') != std::string_view::npos) {
    return true;
  }
  const auto& names = localNamespaces();
  return std::find(names.begin(), names.end(), suffix) != names.end();
}

localNameClass classifyLocalName(std::string_view name, const std::vector<std::string>& suffixes) {
  if (name.empty()) {
    return localNameClass::notLocal;
  }
  // Single labels, namespaces and reverse zones are tested before the suffixes, since their class
  // is asked locally first. With the suffix "home.arpa", "nas.home.arpa" is still localNamespace,
  // not networkSuffix.
  if (name.find('.') == std::string_view::npos) {
    return localNameClass::localNamespace;
  }
  for (std::string_view space : localNamespaces()) {
    if (name == space || under(name, space)) {
      return localNameClass::localNamespace;
    }
  }
  for (const auto& zone : localReverseZones()) {
    if (under(name, zone)) {
      return localNameClass::localNamespace;
    }
  }
  for (const auto& suffix : suffixes) {
    if (name == suffix || under(name, suffix)) {
      return localNameClass::networkSuffix;
    }
  }
  return localNameClass::notLocal;
}

localNetRouter::localNetRouter(LocalNetwork* source, std::shared_ptr<Dialer> direct)
    : source_(source), direct_(std::move(direct)), clock_([] { return ConnClock::now(); }) {
  if (auto* rules = dynamic_cast<LocalDNSOverridesSource*>(source)) {
    auto parsed = parseLocalDNSOverrides(rules->LocalDNSOverrides());
    // A failed parse leaves the router without overrides and reports nothing;
    // configuredLocalRouter checks the same text beforehand.
    if (parsed) {
      overrides_ = std::move(parsed).value();
    }
  }
  // Holds a bare this, as a shared pointer stored in the router itself would keep it alive for
  // good.
  exchange_ = [this](const Context& ctx, const std::string& server,
                     std::span<const std::uint8_t> query) {
    return exchangeUDP(ctx, server, query);
  };
}

bool localNetRouter::covers(std::string_view address) const {
  auto split = splitHostPort(address);
  if (!split) {
    return false;
  }
  auto parsed = ns::Address::parse(split->host);
  return parsed && isLocalAddress(*parsed);
}

localNetRouter::dialed localNetRouter::dial(const Context& ctx, std::string_view network,
                                            std::string_view address, const TunnelDial& tunnel) {
  // Tested before covers, which refuses this address as part of the tunnel's range. TCP to it
  // falls through and is left to the caller.
  if (network == "udp" && address == kTunnelDNSAddress && tunnel) {
    auto upstream = tunnel(ctx);
    if (!upstream) {
      return {nullptr, true, upstream.error()};
    }
    return {newLocalDNSConn(shared_from_this(), upstream.value()), true, Error()};
  }
  if (!covers(address) || !direct_ || !networkUp()) {
    return {};
  }
  auto conn = direct_->DialContext(ctx, network, address);
  // Still handled: with the network up, a failed direct dial is reported and not retried through
  // the tunnel.
  if (!conn) {
    return {nullptr, true, errLocalDial(conn.error())};
  }
  return {conn.value(), true, Error()};
}

localNetRouter::view localNetRouter::snapshot() {
  // Held while the source is read, so callers arriving together share one reading. The source must
  // not call snapshot from within, as the mutex is not recursive.
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (readAt_ && now - *readAt_ < kViewFor && view_.servers) {
    return view_;
  }
  readAt_ = now;
  auto servers = std::make_shared<std::vector<std::string>>();
  auto suffixes = std::make_shared<std::vector<std::string>>();
  if (source_ != nullptr) {
    eachCommaPiece(source_->LocalDNSServers(), [&](std::string_view piece) {
      auto parsed = ns::Address::parse(trim(piece));
      // Public addresses are dropped, so local names are not asked of them. Repeats are skipped
      // below and take up none of the three places.
      if (!parsed || !isLocalAddress(*parsed) || servers->size() >= kMaxServers) {
        return;
      }
      std::string server = joinHostPort(*parsed, "53");
      if (std::find(servers->begin(), servers->end(), server) == servers->end()) {
        servers->push_back(std::move(server));
      }
    });
    eachCommaPiece(source_->LocalDNSSuffixes(), [&](std::string_view piece) {
      std::string suffix = normalizeName(piece);
      if (suffixes->size() < kMaxSuffixes && usableSuffix(suffix)) {
        suffixes->push_back(std::move(suffix));
      }
    });
  }
  // Fresh lists replace the old ones, which are never edited, so views handed out earlier can be
  // read without the lock.
  view_ = {std::move(servers), std::move(suffixes)};
  return view_;
}

std::optional<std::vector<std::uint8_t>> localNetRouter::resolve(
    const Context& ctx, std::span<const std::uint8_t> query) {
  const auto current = snapshot();
  return resolveServers(ctx, query, *current.servers);
}

std::optional<std::vector<std::uint8_t>> localNetRouter::resolveServers(
    const Context& ctx, std::span<const std::uint8_t> query,
    const std::vector<std::string>& servers) {
  if (servers.empty()) {
    return std::nullopt;
  }
  // fetch_add returns the count before the addition: the sixteenth resolution sees 15 and goes on,
  // the seventeenth sees 16, takes its addition back and leaves.
  if (slotsUsed_.fetch_add(1) >= kSlots) {
    slotsUsed_.fetch_sub(1);
    return std::nullopt;
  }
  // Declared after the check, so that only a slot really taken is given back, on whichever return
  // follows.
  struct giveBack {
    std::atomic<int>& n;
    ~giveBack() { n.fetch_sub(1); }
  } release{slotsUsed_};
  const auto digest = dnsQuestionDigest(query, false);
  if (!digest) {
    return std::nullopt;
  }
  for (const auto& server : servers) {
    if (ctx.Done()) {
      return std::nullopt;
    }
    // Each server gets its own limit within the caller's context, so three silent servers can hold
    // the slot for about 6 s.
    auto [each, cancel] = WithTimeout(ctx, kServerTimeout);
    auto reply = exchange_(each, server, query);
    cancel();
    if (!reply) {
      continue;
    }
    const auto& r = reply.value();
    // The response code is not looked at: a matching NXDOMAIN or SERVFAIL is an answer too, and
    // ends the search. A reply with another ID or question moves on to the next server.
    if (r.size() >= kDNSHeaderSize && r[0] == query[0] && r[1] == query[1] &&
        dnsQuestionDigest(r, true) == digest) {
      return std::move(reply).value();
    }
  }
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> localNetRouter::exchangeUDP(const Context& ctx,
                                                              const std::string& server,
                                                              std::span<const std::uint8_t> query) {
  using R = Result<std::vector<std::uint8_t>>;
  if (!direct_) {
    return R::Fail(Error::New("no physical dialer"));
  }
  if (query.size() < kDNSHeaderSize) {
    return R::Fail(ErrInvalidDNSFrameLength());
  }
  auto dialed = direct_->DialContext(ctx, "udp", server);
  if (!dialed) {
    return R::Fail(dialed.error());
  }
  ConnPtr conn = dialed.value();
  // In place before the write, so the end of the context can break off the write as well as the
  // reads.
  closeOnEnd guard(ctx, conn);
  if (auto written = conn->Write(query); !written) {
    return R::Fail(written.error());
  }
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    auto n = conn->Read(buffer);
    if (!n) {
      // When the context has ended, the read fails merely because the guard closed the connection,
      // so the context's own error is given. Timeouts are passed on as they are.
      return R::Fail(ctx.Done() && !IsTimeout(n.error()) ? ctx.Err() : n.error());
    }
    // A stray datagram is skipped and the wait goes on; the question itself is compared later, in
    // resolveServers.
    if (n.value() < kDNSHeaderSize || buffer[0] != query[0] || buffer[1] != query[1]) {
      continue;
    }
    // This is the TC bit. The cut reply is thrown away and the query repeated over TCP under the
    // same context, so both tries share one time limit.
    if ((buffer[2] & 0x02) != 0) {
      return exchangeTCP(ctx, server, query);
    }
    buffer.resize(n.value());
    return buffer;
  }
}

Result<std::vector<std::uint8_t>> localNetRouter::exchangeTCP(const Context& ctx,
                                                              const std::string& server,
                                                              std::span<const std::uint8_t> query) {
  using R = Result<std::vector<std::uint8_t>>;
  if (!direct_) {
    return R::Fail(Error::New("no physical dialer"));
  }
  auto dialed = direct_->DialContext(ctx, "tcp", server);
  if (!dialed) {
    return R::Fail(dialed.error());
  }
  ConnPtr conn = dialed.value();
  closeOnEnd guard(ctx, conn);
  if (Error e = writeDNSTCPFrame(*conn, query)) {
    return R::Fail(e);
  }
  std::vector<std::uint8_t> storage(kDNSFrameStorage);
  dnsTCPReadState state;
  auto frame = state.readFrame(*conn, storage, kServerTimeout, kServerTimeout);
  if (!frame) {
    return R::Fail(frame.error());
  }
  // Copied out, because storage ends with this call.
  return std::vector<std::uint8_t>(frame.value().begin(), frame.value().end());
}

localNetRouterPtr newLocalNetRouter(LocalNetwork* source, std::shared_ptr<Dialer> physical) {
  return std::make_shared<localNetRouter>(source, std::move(physical));
}

std::optional<std::vector<std::uint8_t>> localServfail(std::span<const std::uint8_t> query) {
  if (query.size() < kDNSHeaderSize) {
    return std::nullopt;
  }
  std::size_t at = kDNSHeaderSize;
  // Each label is a length byte and that many characters. For "lan" the walk goes from 12 to 12 +
  // 1 + 3 = 16, the closing zero; with it, the type and the class, the question ends at 21.
  while (at < query.size() && query[at] != 0) {
    at += 1 + query[at];
  }
  // The first test catches a name without its closing zero, the second a type or class cut short.
  if (at >= query.size() || at + 5 > query.size()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> reply(query.begin(),
                                  query.begin() + static_cast<std::ptrdiff_t>(at + 5));
  // Sets QR and keeps RD; the opcode and the AA and TC bits are cleared.
  reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
  // RA together with response code 2, SERVFAIL.
  reply[3] = 0x82;
  // Bytes 6 to 11 count the answer, authority and additional records, which were cut off above.
  // The question count in bytes 4 and 5 stays as the query had it.
  std::fill(reply.begin() + 6, reply.begin() + 12, 0);
  return reply;
}

}  // namespace orvix::tunnel
