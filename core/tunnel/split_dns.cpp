// Fake-address DNS: names the routing plan (or a local override) mentions
// are answered here, each with a fake address that the split dialer maps
// back to the name when a flow to it arrives; other queries go on to the
// overrides' resolvers or to the in-tunnel DNS service.

#include <condition_variable>
#include <deque>

#include "common/crypto/crypto.h"
#include "core/protocol/error.h"
#include "core/tunnel/dns_wire.h"
#include "core/tunnel/egress.h"
#include "core/tunnel/split_dialer.h"

namespace orvix::tunnel {

namespace ns = tolvan::netstack;

namespace {

// Larger queries are refused as invalid before their name is read.
constexpr std::size_t kMaxQuery = 4096;
// Replies that may wait for a Read; Write fails when this many are pending.
constexpr std::size_t kSplitDNSQueue = 16;
// Equal to kMaxFakeNames. The probe loop tries one candidate more than this, so even a nearly full
// table leaves a free one in the run.
constexpr std::uint32_t kFakeProbes = 32768;

ns::Address fakeCandidate(std::uint32_t n, bool v6) {
  if (!v6) {
    return ns::Address::v4(198, static_cast<std::uint8_t>(18 + ((n >> 16) & 1)),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n));
  }
  std::uint8_t raw[16] = {0xfd,
                          0x20,
                          0x02,
                          0x03,
                          0xff,
                          0xff,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          static_cast<std::uint8_t>(n >> 24),
                          static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8),
                          static_cast<std::uint8_t>(n)};
  return ns::Address(std::span<const std::uint8_t>(raw, 16));
}

// Copies the header and the question, cutting off whatever followed them in the query. questionEnd
// must lie within the query and past its header.
std::vector<std::uint8_t> replyHead(std::span<const std::uint8_t> query, std::size_t questionEnd,
                                    std::uint16_t answers) {
  std::vector<std::uint8_t> r(query.begin(),
                              query.begin() + static_cast<std::ptrdiff_t>(questionEnd));
  // Marks a reply with recursion desired and available, and result code 0. The ID and question
  // count stay as the client sent them.
  r[2] = 0x81;
  r[3] = 0x80;
  r[6] = static_cast<std::uint8_t>(answers >> 8);
  r[7] = static_cast<std::uint8_t>(answers);
  // Authority and additional counts become zero, because records such as a client's OPT were cut
  // off with the tail.
  std::fill(r.begin() + 8, r.begin() + 12, 0);
  return r;
}

}  // namespace

std::size_t splitDialer::fakeNames() const {
  std::lock_guard lock(mu_);
  return names_.size();
}

void splitDialer::touch_(fakeEntry& entry) {
  entry.used = fakeClock();
  // splice moves the list node without invalidating the iterator kept in the entry. Moving it as
  // its time changes keeps `lru_` sorted by age, which reclaim_ relies on.
  lru_.splice(lru_.end(), lru_, entry.at);
}

bool splitDialer::reclaim_() {
  const auto now = fakeClock();
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    auto entry = names_.find(*it);
    // A held entry may be old and still in use, so the search goes on past it.
    if (entry->second.flows > 0) continue;
    // Entries after this one were used later still.
    if (now - entry->second.used <= kFakeReuseAfter) return false;
    // The three containers change together. An address left in `addresses_` would go on being
    // handed out with no name behind it.
    addresses_.erase(entry->second.key);
    names_.erase(entry);
    lru_.erase(it);
    return true;
  }
  return false;
}

Result<ns::Address> splitDialer::fake(const std::string& host, bool v6) {
  using R = Result<ns::Address>;
  std::lock_guard lock(mu_);
  // The suffix keeps the families apart, so a name asked for in both has two addresses and takes
  // two places under the ceiling.
  const std::string key = host + (v6 ? "true" : "false");
  if (auto it = addresses_.find(key); it != addresses_.end()) {
    if (auto entry = names_.find(it->second.toString()); entry != names_.end()) {
      // Each repeated question restarts the reuse delay, and the program keeps the address it
      // already knows.
      touch_(entry->second);
    }
    return it->second;
  }
  if (names_.size() >= kMaxFakeNames && !reclaim_()) {
    return R::Fail(Error::New("DNS route capacity reached"));
  }
  // The hash fixes where the search starts, so a name tends to get the same address again. A
  // digest starting 00 01 2a 05 begins at 198.19.42.5.
  const auto digest =
      protocol::Sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                    (std::uint32_t{digest[2]} << 8) | digest[3];
  // Tries neighbouring numbers until one is free. Unsigned wrap-around of `n` is harmless, since
  // fakeCandidate accepts any value.
  for (std::uint32_t probe = 0; probe <= kFakeProbes; ++probe, ++n) {
    const ns::Address candidate = fakeCandidate(n, v6);
    const std::string text = candidate.toString();
    auto it = names_.find(text);
    if (it == names_.end()) {
      lru_.push_back(text);
      names_.emplace(text, fakeEntry{host, key, fakeClock(), 0, std::prev(lru_.end())});
      addresses_.emplace(key, candidate);
      return candidate;
    }
    if (it->second.name == host) {
      it->second.key = key;
      addresses_.emplace(key, candidate);
      touch_(it->second);
      return candidate;
    }
  }
  return R::Fail(Error::New("DNS route capacity reached"));
}

// Has three outcomes: a reply made here, an empty optional for a query that should go on to the
// next source, and an error for a malformed query.
Result<std::optional<std::vector<std::uint8_t>>> splitDialer::localDNSAnswer(
    std::span<const std::uint8_t> q) {
  using R = Result<std::optional<std::vector<std::uint8_t>>>;
  // A raw dialer must never produce a fake address, because lookupIPs uses it to find the real
  // ones.
  if (rawLocalDNS) {
    return std::optional<std::vector<std::uint8_t>>();
  }
  // Accepts a query with exactly one question. The size test comes first, as it guards the header
  // bytes read after it.
  if (q.size() < kDNSHeaderSize || q.size() > kMaxQuery || q[4] != 0 || q[5] != 1 ||
      (q[2] & 0x80) != 0) {
    return R::Fail(Error::New("invalid DNS query"));
  }
  std::string host;
  std::size_t at = kDNSHeaderSize;
  for (;;) {
    if (at >= q.size()) return R::Fail(protocol::ErrUnexpectedEOF);
    const std::size_t length = q[at];
    if (length == 0) {
      ++at;
      break;
    }
    // Also refuses compression pointers, whose first byte is 192 or more, so the name is always
    // read in one forward pass.
    if (length > 63 || at + 1 + length > q.size()) {
      return R::Fail(Error::New("invalid DNS name"));
    }
    if (!host.empty()) host += '.';
    for (std::size_t i = 0; i < length; ++i) {
      const char c = static_cast<char>(q[at + 1 + i]);
      host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    at += 1 + length;
  }
  // The limit counts the length bytes and the final zero, not just the visible text.
  if (at - kDNSHeaderSize > 255) return R::Fail(Error::New("DNS name too long"));
  if (at + 4 > q.size()) return R::Fail(protocol::ErrUnexpectedEOF);
  const std::uint16_t type = static_cast<std::uint16_t>((q[at] << 8) | q[at + 1]);
  const std::uint16_t klass = static_cast<std::uint16_t>((q[at + 2] << 8) | q[at + 3]);
  const std::size_t questionEnd = at + 4;
  const bool covered = !localOnly && localNet && localNet->explicitServers(host).has_value();
  // An index below the number of rules means that a rule matched the host.
  const bool planned = matcher_.index(host) < matcher_.plan().rules.size();
  // SVCB and HTTPS records can carry real address hints, which would let a client go around the
  // fake address. A reply without records makes it use A or AAAA.
  if (type == 64 || type == 65) {
    if (covered || planned) return std::optional(replyHead(q, questionEnd, 0));
    return std::optional<std::vector<std::uint8_t>>();
  }
  if ((type == 1 || type == 28) && klass == 1 && (covered || planned)) {
    if (host.empty()) return R::Fail(Error::New("invalid DNS name"));
    auto address = fake(host, type == 28);
    if (!address) return R::Fail(address.error());
    auto r = replyHead(q, questionEnd, 1);
    const std::uint8_t length = type == 28 ? 16 : 4;
    // The record's name is a pointer to offset 12, where the question's name starts. Then come the
    // type, class 1, a TTL of 0 and the data length.
    r.insert(r.end(), {0xc0, 0x0c, q[at], q[at + 1], 0, 1, 0, 0, 0, 0, 0, length});
    const auto bytes = address.value().bytes();
    r.insert(r.end(), bytes.begin(), bytes.end());
    return std::optional(std::move(r));
  }
  // Other types, such as MX or TXT, go on even for names the plan mentions.
  return std::optional<std::vector<std::uint8_t>>();
}

// The order matters: fake addresses come before the overrides, which would return real ones, and
// the tunnel's DNS service is asked last.
Result<std::vector<std::uint8_t>> splitDialer::answer(const Context& ctx,
                                                      std::span<const std::uint8_t> query) {
  using R = Result<std::vector<std::uint8_t>>;
  auto local = localDNSAnswer(query);
  if (!local) return R::Fail(local.error());
  if (local.value()) return std::move(*local.value());
  if (localNet) {
    if (auto overridden = localNet->explicitAnswer(ctx, query)) return std::move(*overridden);
  }
  // A raw dialer stops here, so a name under a local override is not sent on to the tunnel's DNS
  // service.
  if (rawLocalDNS) {
    auto servfail = localServfail(query);
    if (!servfail) return R::Fail(Error::New("invalid DNS query"));
    return std::move(*servfail);
  }
  if (auto empty = egressEmptyAnswer(egress.load(), query)) return std::move(*empty);
  return forward_(ctx, query);
}

namespace {

// Write does the whole lookup and queues the reply; Read merely takes replies from the queue. A
// Write can therefore block for as long as the lookup takes.
class splitDNS : public Conn {
 public:
  splitDNS(splitDialerPtr d, std::string network) : d_(std::move(d)), network_(std::move(network)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~splitDNS() override { cancel_(); }

  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    // Writes run one at a time, so replies keep the order of their queries. `mu_` is taken only
    // after the answer is ready, leaving Read and Close free to run during a lookup.
    std::lock_guard write(writeMu_);
    if (ctx_.Done()) return protocol::ErrClosed;
    auto reply = d_->answer(ctx_, bytes);
    if (!reply) return reply.error();
    std::lock_guard lock(mu_);
    if (responses_.size() >= kSplitDNSQueue) return Error::New("DNS queue full");
    responses_.push_back(std::move(reply).value());
    cv_.notify_all();
    return bytes.size();
  }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !responses_.empty() || closed_; };
    if (deadline_) {
      if (!cv_.wait_until(lock, *deadline_, ready)) return protocol::ErrTimeout;
    } else {
      cv_.wait(lock, ready);
    }
    // Closing wins over queued replies, including one that a late Write adds after Close.
    if (closed_) return protocol::ErrClosed;
    auto reply = std::move(responses_.front());
    responses_.pop_front();
    // As with a datagram, a reply longer than the buffer is cut and its rest is lost.
    const std::size_t n = std::min(reply.size(), buffer.size());
    std::copy_n(reply.begin(), n, buffer.begin());
    return n;
  }
  void SetReadDeadline(ConnClock::time_point at) override {
    std::lock_guard lock(mu_);
    // Both the zero time and the maximum mean no deadline.
    if (at == ConnClock::time_point{} || at == ConnClock::time_point::max()) {
      deadline_.reset();
    } else {
      deadline_ = at;
    }
    cv_.notify_all();
  }
  void SetWriteDeadline(ConnClock::time_point) override {}
  void Close() override {
    // Cancelled before `mu_` is taken, so a lookup still running in Write is told to end; the
    // notify below then wakes waiting reads.
    cancel_();
    std::lock_guard lock(mu_);
    closed_ = true;
    responses_.clear();
    cv_.notify_all();
  }

 private:
  const splitDialerPtr d_;
  const std::string network_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> responses_;
  std::optional<ConnClock::time_point> deadline_;
  bool closed_ = false;
};

}  // namespace

ConnPtr newSplitDNS(splitDialerPtr d, std::string network) {
  return std::make_shared<splitDNS>(std::move(d), std::move(network));
}

}  // namespace orvix::tunnel
