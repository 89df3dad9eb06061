/*
 * Sorts each written DNS query by its name onto a local or a tunnel route and gathers the answers
 * in one bounded queue. Local lookups run on detached threads that share ownership of the
 * connection, while one pump thread, started by the first query handed to the upstream, reads the
 * tunnel's replies. mu_ guards the queue, the deadline, the stored queries and the flags; wmu_
 * serialises upstream writes. The end travels through the context, whose callback sets ended_flag_
 * under mu_ and wakes Read.
 */
#include "core/tunnel/local_dns_conn.h"

#include <thread>

#include "core/protocol/error.h"
#include "core/tunnel/dns_wire.h"
#include "core/tunnel/egress.h"

namespace orvix::tunnel {

localDNSConn::localDNSConn(localNetRouterPtr router, ConnPtr upstream)
    : l_(std::move(router)), upstream_(std::move(upstream)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  wake_ = ctx_.AfterEnd([this] {
    std::lock_guard lock(mu_);
    ended_flag_ = true;
    cv_.notify_all();
  });
}

localDNSConn::~localDNSConn() {
  // The callback holds a bare this, so it is withdrawn before the cancel that would set it off.
  wake_.Withdraw();
  cancel_();
}

ConnPtr newLocalDNSConn(localNetRouterPtr router, ConnPtr upstream) {
  return std::make_shared<localDNSConn>(std::move(router), std::move(upstream));
}

bool localDNSConn::ended_() const {
  return ctx_.Done();
}

// shared_from_this needs an owning shared_ptr, so connections have to be made through
// newLocalDNSConn.
void localDNSConn::spawn_(std::function<void(localDNSConn&)> work) {
  std::thread([self = shared_from_this(), work = std::move(work)] { work(*self); }).detach();
}

void localDNSConn::offer_(std::vector<std::uint8_t> reply) {
  std::lock_guard lock(mu_);
  if (ended_flag_ || replies_.size() >= kReplies) {
    return;
  }
  replies_.push_back(std::move(reply));
  cv_.notify_all();
}

Result<std::size_t> localDNSConn::Write(std::span<const std::uint8_t> bytes) {
  if (ended_()) {
    return protocol::ErrClosed;
  }
  const auto name = dnsQueryName(bytes);
  if (name && l_->explicitServers(*name)) {
    if (l_->overridesInDialer()) {
      return writeTunnel_(bytes);
    }
    // The thread can outlive this call, and the caller's span need not, so the query is copied.
    std::vector<std::uint8_t> query(bytes.begin(), bytes.end());
    spawn_([query = std::move(query)](localDNSConn& c) {
      if (auto reply = c.l_->explicitAnswer(c.ctx_, query)) {
        c.offer_(std::move(*reply));
      }
    });
    return bytes.size();
  }
  localNameClass kind = localNameClass::notLocal;
  if (name) {
    const auto view = l_->snapshot();
    // Without local servers the name stays notLocal, so even a .local name goes to the tunnel.
    if (!view.servers->empty()) {
      kind = classifyLocalName(*name, *view.suffixes);
    }
  }
  if (kind == localNameClass::localNamespace) {
    std::vector<std::uint8_t> query(bytes.begin(), bytes.end());
    spawn_([query = std::move(query)](localDNSConn& c) {
      if (auto reply = c.l_->resolve(c.ctx_, query)) {
        c.offer_(std::move(*reply));
      } else {
        (void)c.writeTunnel_(query);
      }
    });
    return bytes.size();
  }
  if (kind == localNameClass::networkSuffix) {
    std::lock_guard lock(mu_);
    // A full table costs only the second try: the query still goes out, and the tunnel's NXDOMAIN
    // then stands.
    if (after_.size() < kAfter) {
      after_[dnsID(bytes)] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
  }
  return writeTunnel_(bytes);
}

Result<std::size_t> localDNSConn::writeTunnel_(std::span<const std::uint8_t> query) {
  if (auto empty = egressEmptyAnswer(l_->egress(), query)) {
    offer_(std::move(*empty));
    return query.size();
  }
  startPump_();
  std::lock_guard lock(wmu_);
  return upstream_->Write(query);
}

void localDNSConn::startPump_() {
  {
    std::lock_guard lock(mu_);
    if (pumping_) {
      return;
    }
    pumping_ = true;
  }
  spawn_([](localDNSConn& c) { c.pump_(); });
}

void localDNSConn::pump_() {
  std::vector<std::uint8_t> buffer(65535);
  Error stopped;
  for (;;) {
    // Renewed before each read, so the idle time counts from the last datagram.
    upstream_->SetReadDeadline(ConnClock::now() + kUpstreamIdle);
    auto n = upstream_->Read(buffer);
    if (!n) {
      stopped = n.error();
      break;
    }
    std::vector<std::uint8_t> reply(buffer.begin(),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
    std::optional<std::vector<std::uint8_t>> stored;
    if (reply.size() >= kDNSHeaderSize) {
      std::lock_guard lock(mu_);
      if (auto it = after_.find(dnsID(reply)); it != after_.end()) {
        stored = std::move(it->second);
        after_.erase(it);
      }
    }
    // Code 3 is NXDOMAIN. The local answer replaces it only with code 0; a local code 2, or no
    // answer, leaves the tunnel's reply. A thread does the lookup so the pump can go on reading.
    if (stored && dnsRcode(reply) == 3) {
      spawn_([query = std::move(*stored), reply = std::move(reply)](localDNSConn& c) mutable {
        auto local = c.l_->resolve(c.ctx_, query);
        c.offer_(local && dnsRcode(*local) == 0 ? std::move(*local) : std::move(reply));
      });
      continue;
    }
    offer_(std::move(reply));
  }
  {
    std::lock_guard lock(mu_);
    // Stored before the cancel, so a Read woken by the end finds the cause instead of ErrClosed.
    upErr_ = stopped;
  }
  cancel_();
}

Result<std::size_t> localDNSConn::Read(std::span<std::uint8_t> buffer) {
  std::unique_lock lock(mu_);
  const auto deadline = deadline_;
  auto ready = [&] { return !replies_.empty() || ended_flag_; };
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) {
      return protocol::ErrTimeout;
    }
  } else {
    cv_.wait(lock, ready);
  }
  if (replies_.empty()) {
    return upErr_ ? upErr_ : protocol::ErrClosed;
  }
  auto reply = std::move(replies_.front());
  replies_.pop_front();
  // One reply per call, as with datagrams: what does not fit the buffer is lost.
  const std::size_t n = std::min(reply.size(), buffer.size());
  std::copy_n(reply.begin(), n, buffer.begin());
  return n;
}

void localDNSConn::SetReadDeadline(ConnClock::time_point at) {
  std::lock_guard lock(mu_);
  if (at == ConnClock::time_point{} || at == ConnClock::time_point::max()) {
    deadline_.reset();
  } else {
    deadline_ = at;
  }
}

void localDNSConn::Close() {
  cancel_();
  upstream_->Close();
}

std::size_t localDNSConn::pendingAfter() const {
  std::lock_guard lock(mu_);
  return after_.size();
}

std::size_t localDNSConn::queued() const {
  std::lock_guard lock(mu_);
  return replies_.size();
}

bool localDNSConn::pumping() const {
  std::lock_guard lock(mu_);
  return pumping_;
}

}  // namespace orvix::tunnel
