#include "core/protocol/orvix2/assoc.h"

#include <cstring>
#include <shared_mutex>

#include "core/protocol/orvix2/session.h"

namespace orvix::orvix2 {

using protocol::Clock;

namespace {

bool latencyClass(const protocol::Endpoint& ep) {
  return ep.DNSService || ep.ICMPEcho || ep.Port == 53;
}

}  // namespace

assocPtr newAssoc(Session& s, uint32_t id, protocol::Endpoint remote) {
  return std::make_shared<assoc>(s, id, std::move(remote));
}

assoc::assoc(Session& session, uint32_t flowID, protocol::Endpoint ep)
    : conn(flowID),
      s(session),
      latency(latencyClass(ep)),
      remote(std::move(ep)),
      openDone(protocol::Signal::make(session.executor())),
      rwake_(session.executor()) {
  lastActivity = s.now();
}

asio::awaitable<ioResult> assoc::Write(std::span<const uint8_t> p) {
  if (p.size() > s.lim.MaxDatagram) co_return ioResult{0, Error::FromCode(Code::LimitExceeded)};
  {
    std::lock_guard lk(mu_);
    if (err_) co_return ioResult{0, err_};
    if (closed_) co_return ioResult{0, protocol::ErrClosed};
  }
  lastActivity = s.now();
  s.sendDatagram(*this, std::vector<uint8_t>(p.begin(), p.end()));
  co_return ioResult{p.size(), Error{}};
}

asio::awaitable<Result<std::vector<uint8_t>>> assoc::ReadDatagram() {
  for (;;) {
    auto token = rwake_.current();
    Clock::time_point deadline;
    {
      std::lock_guard lk(mu_);
      if (!q_.empty()) {
        std::vector<uint8_t> d = std::move(q_.front());
        q_.pop_front();
        qB_ -= static_cast<int64_t>(d.size());
        co_return d;
      }
      if (err_) co_return err_;
      if (closed_) co_return protocol::ErrClosed;
      deadline = rdl_;
    }
    std::optional<Clock::time_point> until;
    if (deadline != Clock::time_point{}) {
      if (deadline <= Clock::now()) co_return protocol::ErrTimeout;
      until = deadline;
    }
    const int w = co_await protocol::waitAny(until, token.get(), &s.Done());
    if (w == 1) {
      Error end = s.Err();
      co_return end ? end : protocol::ErrClosed;
    }
    if (w < 0) co_return protocol::ErrTimeout;
    rwake_.consume(token);
  }
}

asio::awaitable<ioResult> assoc::Read(std::span<uint8_t> p) {
  auto d = co_await ReadDatagram();
  if (!d) co_return ioResult{0, d.error()};
  const size_t n = std::min(p.size(), d.value().size());
  if (n > 0) std::memcpy(p.data(), d.value().data(), n);
  co_return ioResult{n, Error{}};
}

Error assoc::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_ || err_) {
      closed_ = true;
      return {};
    }
    closed_ = true;
    q_.clear();
    qB_ = 0;
  }
  readable();
  s.resetAssoc(shared_from_this(), static_cast<uint16_t>(Code::Normal), true);
  return {};
}

void assoc::SetReadDeadline(Clock::time_point t) {
  {
    std::lock_guard lk(mu_);
    rdl_ = t;
  }
  rwake_.signal();
}

flowAddr assoc::LocalAddr() const {
  std::lock_guard lk(mu_);
  return {"udp", bound_.String()};
}

void assoc::setBound(protocol::Endpoint ep) {
  std::lock_guard lk(mu_);
  bound_ = std::move(ep);
}

bool assoc::seen(uint32_t seq) {
  std::lock_guard lk(mu_);
  return dedup_.seen(seq);
}

void assoc::push(std::vector<uint8_t> d) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || err_) return;
    const auto n = static_cast<int64_t>(d.size());
    while (!q_.empty() && (q_.size() >= assocQueue || qB_ + n > assocQueueBytes)) {
      qB_ -= static_cast<int64_t>(q_.front().size());
      q_.pop_front();
    }
    qB_ += n;
    q_.push_back(std::move(d));
  }
  lastActivity = s.now();
  readable();
}

void assoc::setNotify(std::function<void()> notify) {
  std::lock_guard lk(mu_);
  notify_ = std::move(notify);
}

void assoc::readable() {
  rwake_.signal();
  std::function<void()> notify;
  {
    std::lock_guard lk(mu_);
    notify = notify_;
  }
  if (notify) notify();
}

void assoc::fail(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!err_) err_ = err;
    q_.clear();
    qB_ = 0;
  }
  readable();
}

Error assoc::storedErr() {
  std::lock_guard lk(mu_);
  return err_;
}

size_t assoc::queued() {
  std::lock_guard lk(mu_);
  return q_.size();
}

int64_t assoc::queuedBytes() {
  std::lock_guard lk(mu_);
  return qB_;
}

bool assoc::isClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

// --- the session's side

void Session::sendDatagram(assoc& a, std::vector<uint8_t> d) {
  const std::shared_ptr<const ranking> r = currentRanking();
  if (!r || r->cars.empty()) {
    ++stats.dgramNoCarrier;
    return;
  }
  const uint32_t seq = a.sendSeq.fetch_add(1);
  size_t pick = 0;
  if (const carrier* prev = a.last.load(); prev != nullptr && prev != r->cars[0].get()) {
    for (size_t i = 1; i < r->cars.size(); ++i)
      if (r->cars[i].get() == prev && r->scores[i] <= r->scores[0] + stickyMargin) pick = i;
  }
  carrier& chosen = *r->cars[pick];
  a.last = &chosen;
  const nanos t = now();
  const bool interactive = a.latency || seq < dupFirst;
  if (interactive) interactiveAt = t;
  const uint64_t wireLen = d.size() + headerSize + dgramFields;
  const bool copy = cfg.Duplicate && interactive && d.size() <= dupMax && r->cars.size() >= 2 &&
                    lim.has("dgram-dup") && r->risky[pick];
  outFrame f;
  f.t = fDgram;
  f.a = a.id;
  f.b = seq;
  f.c = gen;
  f.expires = t + (interactive ? latencyTTL : bulkTTL);
  f.small = true;
  f.latency = a.latency;
  f.data = std::move(d);
  stats.bytesOut += wireLen;
  chosen.dgramAt = t;
  if (!copy) {
    chosen.enqueue(std::move(f));
    return;
  }
  chosen.enqueue(f);
  if (!dupAllowed(wireLen)) {
    ++stats.dupSkipped;
    return;
  }
  carrier& other = *r->cars[pick == 0 ? 1 : 0];
  stats.dupBytes += wireLen;
  ++stats.dupDatagrams;
  other.enqueue(std::move(f));
  other.dgramAt = t;
}

void Session::onDatagram(std::span<const uint8_t> p) {
  const uint32_t id = getU32(p.data()), seq = getU32(p.data() + 4);
  assocPtr a;
  {
    std::shared_lock lk(amu);
    if (auto it = assocs.find(id); it != assocs.end()) a = it->second;
  }
  if (!a) return;
  if (a->latency) interactiveAt = now();
  if (a->seen(seq)) {
    ++stats.dupDropped;
    return;
  }
  a->push(std::vector<uint8_t>(p.begin() + dgramFields, p.end()));
}

void Session::resetAssoc(const assocPtr& a, uint16_t code, bool send) {
  {
    std::unique_lock lk(amu);
    if (a->removed) return;
    a->removed = true;
    assocs.erase(a->id);
  }
  a->fail(code == 0 ? protocol::ErrClosed : Error::FromCode(static_cast<Code>(code)));
  if (a->opening.exchange(false)) a->openDone->fire();
  if (send && !done_->fired()) {
    ctrlMsg m;
    m.t = cReset;
    m.flow = a->id;
    m.payload = {uint8_t(code >> 8), uint8_t(code)};
    sendCtrl(m);
  }
}

}  // namespace orvix::orvix2
