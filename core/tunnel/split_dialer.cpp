/*
 * Turns a requested address into a connection in stages: recover the name behind a fake address,
 * refuse blocked destinations, resolve the name, then try the resolved addresses in order until
 * one path accepts the flow. Small helpers at the top build and parse the DNS messages, which
 * forward_ or a temporary raw dialer carries. A name from the fake table comes with a counted
 * hold, which travels from holdName into the returned connection and is given back when that
 * connection is destroyed. The plain public settings are read without a lock, so they must be set
 * before the first dial.
 */
#include "core/tunnel/split_dialer.h"

#include <random>

#include "core/protocol/error.h"
#include "core/tunnel/dns_wire.h"
#include "core/tunnel/routed_dialer.h"

namespace orvix::tunnel {

namespace ns = tolvan::netstack;

namespace {

// Covers the write and the read of one forwarded query together; the dial before them is not
// included. A lookup of both families asks one after the other, so it can use this time twice.
constexpr auto kResolveTimeout = std::chrono::seconds(5);

Error codeError(Code code) {
  return Error::FromCode(code);
}

ns::Address unmap(const ns::Address& a) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.isV6() && std::equal(std::begin(mapped), std::end(mapped), a.data())) {
    return ns::Address(a.bytes().subspan(12));
  }
  return a;
}

bool isMappedOrV4(const ns::Address& a) {
  return unmap(a).isV4();
}

// One generator per thread, so concurrent lookups share no state and need no lock. Only the low 16
// bits fit the ID field.
std::uint16_t randomID() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(gen());
}

// A query for `name` (absolute, normalised) of `type`, RD set.
std::vector<std::uint8_t> buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  // The twelve header bytes: ID, flags, then four counts of which only the question count is set,
  // to one.
  std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id),
                                 0x01,
                                 0,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  // Each label is written as a length byte and its text: "a.bc" becomes 1 'a' 2 'b' 'c'. An empty
  // name skips the loop and leaves just the root byte below.
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    m.push_back(static_cast<std::uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  // The zero ends the name; the type follows, then class 1 (Internet).
  m.insert(m.end(),
           {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return m;
}

// Skips a possibly compressed name; false when it runs past the message.
bool skipName(std::span<const std::uint8_t> m, std::size_t& at) {
  while (at < m.size()) {
    const std::uint8_t l = m[at];
    if (l == 0) {
      ++at;
      return true;
    }
    // A compression pointer takes two bytes and ends the name. Its target is not followed, because
    // only the position after the name matters here.
    if (l >= 192) {
      at += 2;
      return at <= m.size();
    }
    // Lengths 64 to 191 are neither a plain label nor a pointer.
    if (l > 63) return false;
    // This may step past the end; the loop condition then stops and the name counts as cut off.
    at += 1 + l;
  }
  return false;
}

// The addresses of a reply's answer records of `type`; an error for a
// failed reply (code 11 for a name that does not exist).
Result<std::vector<ns::Address>> answerAddresses(std::span<const std::uint8_t> m, std::uint16_t id,
                                                 std::uint16_t type) {
  using R = Result<std::vector<ns::Address>>;
  // The size test must come first, since the ID and flag reads need a full header. The top bit of
  // byte 2 marks a reply, so an echoed query is refused.
  if (m.size() < kDNSHeaderSize || dnsID(m) != id || (m[2] & 0x80) == 0) {
    return R::Fail(Error::New("invalid DNS reply"));
  }
  const int rcode = dnsRcode(m);
  // A name that does not exist gives an empty list, not an error; dial_ and DialICMP turn an empty
  // list into DNSFailure.
  if (rcode == 3) return std::vector<ns::Address>{};
  if (rcode != 0) return R::Fail(Error::New("DNS server failure, code " + std::to_string(rcode)));
  const std::size_t questions = (m[4] << 8) | m[5];
  const std::size_t answers = (m[6] << 8) | m[7];
  std::size_t at = kDNSHeaderSize;
  for (std::size_t q = 0; q < questions; ++q) {
    // Four bytes of type and class follow each question name.
    if (!skipName(m, at) || at + 4 > m.size()) return R::Fail(Error::New("invalid DNS reply"));
    at += 4;
  }
  std::vector<ns::Address> out;
  for (std::size_t a = 0; a < answers; ++a) {
    // Ten fixed bytes follow the owner name: type, class, a four-byte TTL and the data length,
    // which is why the length sits at offsets 8 and 9.
    if (!skipName(m, at) || at + 10 > m.size()) return R::Fail(Error::New("invalid DNS reply"));
    const std::uint16_t rtype = static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
    const std::size_t length = (m[at + 8] << 8) | m[at + 9];
    at += 10;
    if (at + length > m.size()) return R::Fail(Error::New("invalid DNS reply"));
    // Other records, such as a CNAME ahead of the addresses, are stepped over. The owner name is
    // not compared, so addresses at the end of an alias chain count too. The length test ensures
    // that an address is built from exactly 4 or 16 bytes.
    if (rtype == type && length == (type == 1 ? 4u : 16u)) {
      out.emplace_back(m.subspan(at, length));
    }
    at += length;
  }
  return out;
}

// A flow's outward side that keeps its fake address's name held while the
// connection lives.
class heldConn final : public Conn {
 public:
  // The hold lasts as long as this object, not until Close: a closed connection that is still
  // referenced keeps the fake address reserved.
  heldConn(ConnPtr inner, std::shared_ptr<void> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return inner_->Read(buffer); }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    return inner_->Write(bytes);
  }
  void SetReadDeadline(ConnClock::time_point at) override { inner_->SetReadDeadline(at); }
  void SetWriteDeadline(ConnClock::time_point at) override { inner_->SetWriteDeadline(at); }
  bool CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  bool NotifyReadable(std::function<void()> ready) override {
    return inner_->NotifyReadable(std::move(ready));
  }
  // The capability answers must come from the inner connection as well, since they tell the caller
  // which of the calls below it may use.
  bool CanAwait() const override { return inner_->CanAwait(); }
  TryResult TryRead(std::span<std::uint8_t> buffer) override { return inner_->TryRead(buffer); }
  bool CanFill() const override { return inner_->CanFill(); }
  TryResult TryFill(std::size_t want, const Fill& read) override {
    return inner_->TryFill(want, read);
  }
  TryResult TryWrite(std::span<const std::uint8_t> bytes) override {
    return inner_->TryWrite(bytes);
  }
  void Await(bool write, std::size_t want, std::function<void()> ready) override {
    inner_->Await(write, want, std::move(ready));
  }

 private:
  const ConnPtr inner_;
  const std::shared_ptr<void> hold_;
};

Result<ConnPtr> holding(Result<ConnPtr> conn, const std::shared_ptr<void>& hold) {
  // A failed dial passes through unwrapped, so its hold ends with the caller's own reference. A
  // flow without a fake address needs no wrapper.
  if (!conn || !hold) return conn;
  return ConnPtr(std::make_shared<heldConn>(std::move(conn).value(), hold));
}

}  // namespace

// The object is deliberately never destroyed, so the reference stays valid even during static
// destruction. dial_ tests for it with Is to fall back to the plan.
const Error& ErrExitHintUnsupported() {
  static const Error& error = *new Error(Error::New("ORVIX exit hint unsupported by this entry"));
  return error;
}

bool isFakeAddress(const ns::Address& address) {
  static const ns::Subnet v4{ns::Address::v4(198, 18, 0, 0), 15};
  static const ns::Subnet v6{*ns::Address::parse("fd20:203:ffff::"), 48};
  const ns::Address a = unmap(address);
  return a.isV4() ? v4.contains(a) : v6.contains(a);
}

splitDialer::splitDialer(std::shared_ptr<Dialer> vpn, std::shared_ptr<Dialer> physical,
                         protocol::split::Matcher matcher, splitBlockIndex blocks)
    : vpn_(std::move(vpn)),
      physical_(std::move(physical)),
      matcher_(std::move(matcher)),
      blockIndex_(std::move(blocks)) {}

Result<splitDialerPtr> newSplitDialer(std::shared_ptr<Dialer> vpn, std::shared_ptr<Dialer> physical,
                                      const protocol::split::Plan& plan) {
  auto matcher = protocol::split::NewMatcher(plan);
  if (!matcher) {
    return Result<splitDialerPtr>::Fail(matcher.error());
  }
  // The dialer has to be owned by a shared_ptr, because its DNS connections and name holds use
  // shared_from_this and weak_from_this.
  return std::make_shared<splitDialer>(std::move(vpn), std::move(physical),
                                       std::move(matcher).value(), splitBlockIndex(plan));
}

Result<std::shared_ptr<Dialer>> installLocalRouter(std::shared_ptr<Dialer> vpn,
                                                   std::shared_ptr<Dialer> physical,
                                                   const std::optional<protocol::split::Plan>& plan,
                                                   const localNetRouterPtr& router) {
  using R = Result<std::shared_ptr<Dialer>>;
  // With neither a plan nor overrides there is nothing to split, and flows use the tunnel dialer
  // without a layer in between.
  if (!plan && !(router && router->hasOverrides())) {
    return vpn;
  }
  auto made =
      newSplitDialer(std::move(vpn), std::move(physical), plan ? *plan : protocol::split::Plan{});
  if (!made) {
    return R::Fail(made.error());
  }
  auto d = std::move(made).value();
  d->localNet = router;
  // Without a plan, local addresses are dialled direct, and names under an override get their
  // resolver's real answer instead of a fake address.
  d->localOnly = !plan;
  // The router can be null here when a plan alone asked for the split dialer.
  if (router) {
    router->setOverridesInDialer(true);
  }
  return std::shared_ptr<Dialer>(d);
}

// A plain look that takes no hold and does not refresh the entry, so the address may pass to
// another name once the lock is released. A flow must use holdName instead.
std::optional<std::string> splitDialer::nameFor(const ns::Address& address) const {
  std::lock_guard lock(mu_);
  if (auto it = names_.find(unmap(address).toString()); it != names_.end()) {
    return it->second.name;
  }
  return std::nullopt;
}

std::optional<splitDialer::fakeHold> splitDialer::holdName(const ns::Address& address) {
  std::lock_guard lock(mu_);
  const std::string text = unmap(address).toString();
  auto it = names_.find(text);
  if (it == names_.end()) return std::nullopt;
  // Raised under the same lock as the search, so reclaim_ cannot take the entry between finding it
  // and holding it.
  ++it->second.flows;
  touch_(it->second);
  // Gives back one count when the last reference to the hold goes. Copying is disabled so that one
  // hold cannot be counted down twice, and the weak pointer lets a hold outlive the dialer without
  // keeping it alive. The destructor takes mu_, so the last reference must never be dropped while
  // mu_ is held.
  struct token {
    token(std::weak_ptr<splitDialer> dialer, std::string text)
        : d(std::move(dialer)), address(std::move(text)) {}
    token(const token&) = delete;
    std::weak_ptr<splitDialer> d;
    std::string address;
    ~token() {
      if (auto dialer = d.lock()) dialer->releaseHold_(address);
    }
  };
  std::shared_ptr<void> hold = std::make_shared<token>(weak_from_this(), text);
  return fakeHold{it->second.name, std::move(hold)};
}

// Releasing also refreshes the entry, so the reuse delay runs from the end of the flow rather than
// from its start.
void splitDialer::releaseHold_(const std::string& address) {
  std::lock_guard lock(mu_);
  if (auto it = names_.find(address); it != names_.end() && it->second.flows > 0) {
    --it->second.flows;
    touch_(it->second);
  }
}

bool splitDialer::mandatoryDirect(std::string_view host) const {
  const std::string h = normalizeName(host);
  for (const auto& entry : mandatoryDirectDomains) {
    // Matches the domain itself or a subdomain at a dot: for "example.com", "a.example.com"
    // matches and "badexample.com" does not. The size comparison has to precede the index, which
    // would otherwise wrap below zero.
    if (h == entry ||
        (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

Result<ConnPtr> splitDialer::DialContext(const Context& ctx, std::string_view network,
                                         std::string_view address) {
  return dialWith(ctx, network, address, nullptr);
}

// A tunnel dialer that cannot take hints yields the same error as an entry that refuses them, so
// dial_ handles both cases in one place.
Result<ConnPtr> splitDialer::dialHinted_(const Context& ctx, std::string_view network,
                                         std::string_view address, std::string_view domain,
                                         std::string_view hint) {
  if (auto* hinted = dynamic_cast<HintedDialer*>(vpn_.get())) {
    return hinted->DialHinted(ctx, network, address, domain, hint);
  }
  return ErrExitHintUnsupported();
}

Result<ConnPtr> splitDialer::dialWith(const Context& ctx, std::string_view network,
                                      std::string_view address, const appDestination* app) {
  std::shared_ptr<void> hold;
  // Both calls take `hold` by reference, so holding sees what dial_ stored there whichever
  // argument is evaluated first.
  return holding(dial_(ctx, network, address, app, hold), hold);
}

Result<ConnPtr> splitDialer::dial_(const Context& ctx, std::string_view network,
                                   std::string_view address, const appDestination* app,
                                   std::shared_ptr<void>& hold) {
  using R = Result<ConnPtr>;
  // The in-tunnel DNS address is never dialled from here; the flow gets a connection object that
  // answers queries through this dialer.
  if (address == kTunnelDNSAddress) {
    if (network == "tcp") {
      return newSplitTCPDNS(shared_from_this());
    }
    return newSplitDNS(shared_from_this(), std::string(network));
  }
  auto split = splitHostPort(address);
  if (!split) {
    return R::Fail(Error::New("address " + std::string(address) + ": missing port in address"));
  }
  std::string host = split->host;
  const std::string& port = split->port;
  const auto literal = ns::Address::parse(host);
  // True when the flow has a host name, either given directly or found behind a fake address. It
  // decides whether to resolve and whether the tunnel is told the name.
  bool named = !literal;
  if (literal) {
    if (auto name = holdName(*literal)) {
      host = name->name;
      hold = std::move(name->hold);
      // From here on the flow is treated as if the caller had asked for the name itself.
      named = true;
    } else if (isFakeAddress(*literal)) {
      // A fake address without a table entry stands for no real host, so it is refused instead of
      // being sent anywhere.
      return R::Fail(codeError(Code::PolicyDenied));
    }
  }
  std::vector<ns::Address> candidates;
  if (!named) {
    candidates.push_back(*literal);
  } else {
    // Checking the name before the lookup means that a blocked name causes no DNS query.
    if (blocks(host, std::nullopt)) {
      return block(network, host, std::nullopt, port);
    }
    auto resolved = lookupIPs(ctx, "ip", host);
    if (!resolved) {
      return R::Fail(resolved.error());
    }
    candidates = std::move(resolved).value();
  }
  if (candidates.empty()) {
    return R::Fail(codeError(Code::DNSFailure));
  }
  std::string hint = app ? app->dest : "";
  // An empty hint leaves the choice to the plan. Once at least one mandatory domain is set, a
  // "direct" hint is dropped for every host, while an exit hint is dropped only for the listed
  // domains.
  if (mandatoryDirect(host) || (!mandatoryDirectDomains.empty() && hint == "direct")) {
    hint.clear();
  }
  // Holds the error of the latest failed attempt, which is what the caller sees when no candidate
  // connects.
  Error last = codeError(Code::Unreachable);
  for (const auto& candidate : candidates) {
    // An address rule can block what the name alone did not. One blocked address ends the whole
    // dial, even if other candidates remain.
    if (blocks(host, candidate)) {
      return block(network, host, candidate, port);
    }
    const std::string target = joinHostPort(candidate, port);
    // The app's choice goes ahead of the plan's routing here. If the direct dial fails, the next
    // address is tried direct as well; the flow does not move to the tunnel.
    if (hint == "direct") {
      auto conn = physical_ ? physical_->DialContext(ctx, network, target)
                            : R::Fail(Error::New("no physical dialer"));
      if (conn) {
        if (app && app->apps) app->apps->direct.fetch_add(1);
        return conn;
      }
      last = conn.error();
      continue;
    }
    if (!hint.empty()) {
      auto conn = dialHinted_(ctx, network, target, named ? host : "", hint);
      // The hinted counter moves only for a connection that was made, so a flow adds at most one.
      if (conn) {
        if (app && app->apps) app->apps->hinted.fetch_add(1);
        return conn;
      }
      // Clearing the hint sends this candidate on to the plan below, and later candidates skip the
      // hinted dial, so the fallback is counted once per flow.
      if (conn.error().Is(ErrExitHintUnsupported())) {
        if (app && app->apps) app->apps->fallback.fetch_add(1);
        hint.clear();
      } else {
        // Once the context has ended, further candidates would fail too, so the loop stops.
        if (ctx.Done()) return conn;
        last = conn.error();
        continue;
      }
    }
    // The same host and address passed blocks() above, so a "block" found here belongs to a
    // protected destination.
    std::string dest = matcher_.DestinationFor(host, candidate.toString());
    if (dest == "block") dest.clear();  // protected: through the tunnel
    const bool direct = dest == "direct" || (localOnly && isLocalAddress(candidate));
    if (direct) {
      if (directNoIPv6 && !isMappedOrV4(candidate)) {
        last = codeError(Code::Unreachable);
        continue;
      }
      auto conn = physical_ ? physical_->DialContext(ctx, network, target)
                            : R::Fail(Error::New("no physical dialer"));
      if (conn) return conn;
      last = conn.error();
      continue;
    }
    // A literal address is the sole candidate, so its result is final and there is no name to
    // attach.
    if (!named) {
      return vpn_->DialContext(ctx, network, target);
    }
    // A named flow needs a dialer that can carry the name; there is no silent fallback to dialling
    // the bare address.
    auto* routed = dynamic_cast<RoutedDialer*>(vpn_.get());
    if (routed == nullptr) {
      return R::Fail(codeError(Code::FeatureUnsupported));
    }
    auto conn = routed->DialRoutedIP(ctx, network, target, host);
    if (conn || ctx.Done()) return conn;
    last = conn.error();
  }
  return R::Fail(last);
}

// Follows the same order as dial_, but makes a single attempt and takes no app hint. `held` stays
// alive throughout, so the fake address keeps its name during the lookup.
Result<ConnPtr> splitDialer::DialICMP(const Context& ctx, std::string_view address) {
  using R = Result<ConnPtr>;
  auto parsed = ns::Address::parse(address);
  if (!parsed) {
    return R::Fail(Error::New("invalid ICMP address " + std::string(address)));
  }
  const ns::Address addr = unmap(*parsed);
  std::string host;
  ns::Address target = addr;
  auto held = holdName(addr);
  const auto name = held ? std::optional<std::string>(held->name) : std::nullopt;
  if (name) {
    // block is called just for its history record. Its result is dropped because an echo flow has
    // no use for a block page.
    if (blocks(*name, std::nullopt)) {
      (void)block("icmp", *name, std::nullopt, "");
      return R::Fail(blockedError(*name));
    }
    // The lookup keeps the family of the address that was pinged: a fake IPv4 address must lead to
    // a real IPv4 one.
    auto resolved = lookupIPs(ctx, addr.isV4() ? "ip4" : "ip6", *name);
    if (!resolved) return R::Fail(resolved.error());
    if (resolved.value().empty()) return R::Fail(codeError(Code::DNSFailure));
    host = *name;
    // Just the first address is used; the others are not tried if it fails.
    target = resolved.value().front();
  } else if (isFakeAddress(addr)) {
    return R::Fail(codeError(Code::PolicyDenied));
  } else {
    host = addr.toString();
  }
  // The second check can match rules on the real address, which was unknown when the name was
  // checked.
  if (blocks(host, target)) {
    (void)block("icmp", host, target, "");
    return R::Fail(blockedError(host));
  }
  // The physical dialer is not used for ICMP, so a direct destination is reported as unreachable
  // instead of being sent through the tunnel.
  if (matcher_.DestinationFor(host, target.toString()) == "direct") {
    return R::Fail(codeError(Code::Unreachable));
  }
  if (name) {
    auto* routed = dynamic_cast<RoutedDialer*>(vpn_.get());
    if (routed == nullptr) return R::Fail(codeError(Code::FeatureUnsupported));
    return holding(routed->DialRoutedICMP(ctx, target.toString(), *name), held->hold);
  }
  // CanDialICMP of this class is always true, so the tunnel's own ability has to be tested here.
  if (!vpn_->CanDialICMP()) return R::Fail(codeError(Code::FeatureUnsupported));
  return vpn_->DialICMP(ctx, target.toString());
}

Result<std::vector<std::uint8_t>> splitDialer::forward_(const Context& ctx,
                                                        std::span<const std::uint8_t> query) {
  using R = Result<std::vector<std::uint8_t>>;
  auto dialed = vpn_->DialContext(ctx, "udp", kTunnelDNSAddress);
  if (!dialed) {
    return R::Fail(dialed.error());
  }
  ConnPtr conn = dialed.value();
  const auto deadline = ConnClock::now() + kResolveTimeout;
  conn->SetReadDeadline(deadline);
  conn->SetWriteDeadline(deadline);
  // Closing the connection is what wakes a blocked Write or Read when the context ends before the
  // deadline.
  auto hook = ctx.AfterEnd([conn] { conn->Close(); });
  // Runs on each return path. The hook is withdrawn before the close, so it is no longer
  // registered once the connection is done with.
  struct closer {
    ConnPtr c;
    EndCallback& h;
    ~closer() {
      h.Withdraw();
      c->Close();
    }
  } close{conn, hook};
  if (auto written = conn->Write(query); !written) {
    return R::Fail(written.error());
  }
  // 65535 is the largest length a DNS message can have, so a reply is not cut short.
  std::vector<std::uint8_t> buffer(65535);
  auto n = conn->Read(buffer);
  if (!n) {
    return R::Fail(n.error());
  }
  buffer.resize(n.value());
  return buffer;
}

Result<std::vector<ns::Address>> splitDialer::lookupIPs(const Context& ctx, std::string_view family,
                                                        std::string_view host) {
  using R = Result<std::vector<ns::Address>>;
  const std::string name = normalizeName(host);
  std::vector<std::uint16_t> types;
  // "ip" asks for both types, A first, so IPv4 addresses lead the list and dial_ tries them first.
  if (family != "ip6") types.push_back(1);
  if (family != "ip4") types.push_back(28);
  const bool covered = localNet && localNet->explicitServers(name).has_value();
  splitDialerPtr raw;
  if (covered) {
    // A temporary dialer with raw DNS on. Asking this dialer could return the name's own fake
    // address, which would lead the flow back to itself; the raw one gives the override resolvers'
    // answer or a server failure.
    raw = std::make_shared<splitDialer>(vpn_, physical_, matcher_, splitBlockIndex());
    raw->localNet = localNet;
    raw->rawLocalDNS = true;
  }
  std::vector<ns::Address> out;
  Error firstError;
  for (std::uint16_t type : types) {
    const std::uint16_t id = randomID();
    const auto query = buildQuery(id, name, type);
    auto reply = covered ? raw->answer(ctx, query) : forward_(ctx, query);
    if (!reply) {
      // The first error counts only if no address was found: an A answer with a failed AAAA query
      // is still a success.
      if (!firstError) firstError = reply.error();
      continue;
    }
    auto addresses = answerAddresses(reply.value(), id, type);
    if (!addresses) {
      if (!firstError) firstError = addresses.error();
      continue;
    }
    out.insert(out.end(), addresses.value().begin(), addresses.value().end());
  }
  // An empty list without an error means that the servers answered but had no address.
  if (out.empty() && firstError) {
    return R::Fail(firstError);
  }
  return out;
}

}  // namespace orvix::tunnel

namespace orvix::tunnel {

bool splitDialer::blocks(std::string_view host, const std::optional<ns::Address>& address) const {
  // `others: block` blocks what no rule routes, even in a plan without a
  // block rule.
  if (blockIndex_.empty() && matcher_.plan().others != "block") {
    return false;
  }
  // Before the lookup there is no address yet, so the host text fills both matcher arguments and
  // name rules alone can decide.
  const std::string text = address ? address->toString() : std::string(host);
  return matcher_.DestinationFor(host, text) == "block" && !splitProtected(host, address);
}

Result<ConnPtr> splitDialer::block(std::string_view network, std::string_view host,
                                   const std::optional<ns::Address>& address,
                                   std::string_view port) {
  const std::string rule = blockIndex_.pattern(host, address);
  int number = 0;
  // Up to five digits fit an int, so stoi cannot throw. An empty or non-numeric port is recorded
  // as 0.
  if (!port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    number = std::stoi(std::string(port));
  }
  // "tcp" and variants such as "tcp4" on port 80 get a page; TCP to port 443, or UDP to 80, gets
  // the error.
  const bool page = network.starts_with("tcp") && number == 80;
  const std::string source = company ? "company" : "";
  if (blockedHistory) {
    blockedHistory(std::string(host), rule, std::string(network), number, page, source);
  }
  // The page comes back as a successful connection, so callers must hand this result on and not
  // read success as "allowed".
  if (page) {
    return newSplitBlockRedirectFor(std::string(host), company);
  }
  return Result<ConnPtr>::Fail(blockedError(host));
}

}  // namespace orvix::tunnel
