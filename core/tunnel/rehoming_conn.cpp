#include "core/tunnel/rehoming_conn.h"

#include <algorithm>
#include <cstring>

#include "core/protocol/error.h"

namespace orvix::tunnel {

std::shared_ptr<rehomingConn> rehomingConn::New(const std::shared_ptr<pool>& p, muxPtr m,
                                                ConnPtr conn, pool::flowDial dial) {
  std::shared_ptr<rehomingConn> flow(new rehomingConn(p, std::move(dial)));
  auto first = std::make_shared<leg>(leg{std::move(conn), std::move(m)});
  flow->current_ = first;
  flow->legs_.push_back(first);
  // Registered before its pump starts, so that a pool closing meanwhile
  // still ends that pump.
  p->registerFlow(flow);
  flow->startPump(*p, first);
  return flow;
}

void rehomingConn::startPump(pool& p, legPtr l) {
  // The pump keeps the flow alive until its leg ends: Close ends every leg,
  // and so does the pool's end. It runs as the pool's task because its leg
  // may be the last hold on a carrier whose loop the pool's owner destroys
  // after the pool.
  p.spawn([self = shared_from_this(), l = std::move(l)] { self->pump(l); });
}

void rehomingConn::pump(legPtr l) {
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    auto n = l->conn->Read(buffer);
    if (!n) {
      legFailed(l, n.error());
      return;
    }
    std::vector<std::uint8_t> datagram(buffer.begin(),
                                       buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closing_ || poolEnded_ || inbox_.size() < rehomeInbox; });
    if (closing_) return;
    if (poolEnded_) {
      lock.unlock();
      legFailed(l, Error(protocol::ErrClosed));
      return;
    }
    inbox_.push_back(std::move(datagram));
    cv_.notify_all();
  }
}

void rehomingConn::legFailed(const legPtr& l, const Error& err) {
  std::lock_guard lock(mu_);
  std::erase(legs_, l);
  if (l != current_ || closing_ || failed_) return;
  failed_ = true;
  failErr_ = err ? err : Error(protocol::ErrClosed);
  cv_.notify_all();
}

void rehomingConn::rehome(pool& owner, PoolClock::time_point at) {
  // A task of the pool's own never holds the pool: its destructor waits
  // for that task.
  pool* p = &owner;
  std::unique_lock lock(mu_);
  if (closing_ || rehoming_ || failed_ || poolEnded_) return;
  if (moved_ && at - lastRehome_ < rehomeCooldown) return;
  const legPtr from = current_;
  muxPtr target = p->pickHealthyExcept(from->m);
  if (!target) return;
  if (!p->takeRehomeSlot()) return;
  rehoming_ = true;
  moved_ = true;
  lastRehome_ = at;
  lock.unlock();
  p->spawn([self = shared_from_this(), p, from, target] { self->move(p, from, target); });
}

void rehomingConn::move(pool* p, legPtr from, muxPtr target) {
  auto [attempt, cancel] = WithTimeout(p->context(), rehomeDialTimeout);
  auto conn = dial_(attempt, target);
  cancel();
  const auto settle = [&] {
    {
      std::lock_guard lock(mu_);
      rehoming_ = false;
    }
    p->giveRehomeSlot();
  };
  if (!conn) {
    settle();
    return;
  }
  auto fresh = std::make_shared<leg>(leg{std::move(conn).value(), target});
  {
    std::unique_lock lock(mu_);
    if (closing_ || failed_ || poolEnded_) {
      lock.unlock();
      fresh->conn->Close();
      settle();
      return;
    }
    if (writeDeadline_ != ConnClock::time_point{}) fresh->conn->SetWriteDeadline(writeDeadline_);
    current_ = fresh;
    legs_.push_back(fresh);
  }
  p->noteRehomed();
  startPump(*p, fresh);
  settle();

  // Answers already on their way still come in on the old leg for a while.
  (void)p->context().WaitFor(p->rehomeDrainTime());
  {
    std::lock_guard lock(mu_);
    if (from == current_) return;
    std::erase(legs_, from);
  }
  from->conn->Close();
}

Result<std::vector<std::uint8_t>> rehomingConn::ReadDatagram() {
  std::unique_lock lock(mu_);
  const auto take = [&] {
    std::vector<std::uint8_t> d = std::move(inbox_.front());
    inbox_.pop_front();
    cv_.notify_all();
    return d;
  };
  if (!inbox_.empty()) return take();
  const auto deadline = readDeadline_;
  const bool timed = deadline != ConnClock::time_point{};
  if (timed && ConnClock::now() >= deadline) return Error(protocol::ErrTimeout);
  const auto ready = [&] { return !inbox_.empty() || failed_ || closing_; };
  if (timed) {
    if (!cv_.wait_until(lock, deadline, ready)) return Error(protocol::ErrTimeout);
  } else {
    cv_.wait(lock, ready);
  }
  if (closing_) return Error(protocol::ErrClosed);
  if (!inbox_.empty()) return take();
  return failErr_;
}

Result<std::size_t> rehomingConn::Read(std::span<std::uint8_t> buffer) {
  auto d = ReadDatagram();
  if (!d) return d.error();
  const std::size_t n = std::min(buffer.size(), d.value().size());
  if (n > 0) std::memcpy(buffer.data(), d.value().data(), n);
  return n;
}

Result<std::size_t> rehomingConn::Write(std::span<const std::uint8_t> bytes) {
  legPtr l;
  {
    std::lock_guard lock(mu_);
    if (closing_) return Error(protocol::ErrClosed);
    l = current_;
  }
  return l->conn->Write(bytes);
}

void rehomingConn::SetReadDeadline(ConnClock::time_point at) {
  std::lock_guard lock(mu_);
  readDeadline_ = at;
}

void rehomingConn::SetWriteDeadline(ConnClock::time_point at) {
  legPtr l;
  {
    std::lock_guard lock(mu_);
    writeDeadline_ = at;
    l = current_;
  }
  l->conn->SetWriteDeadline(at);
}

void rehomingConn::SetDeadline(ConnClock::time_point at) {
  SetReadDeadline(at);
  SetWriteDeadline(at);
}

void rehomingConn::Close() {
  std::vector<legPtr> legs;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    legs = legs_;
    cv_.notify_all();
  }
  for (const auto& l : legs) l->conn->Close();
  if (auto p = p_.lock()) p->unregisterFlow(this);
}

void rehomingConn::poolEnded() {
  std::vector<legPtr> legs;
  {
    std::lock_guard lock(mu_);
    poolEnded_ = true;
    legs = legs_;
    cv_.notify_all();
  }
  for (const auto& l : legs) l->conn->Close();
}

muxPtr rehomingConn::carrier() const {
  std::lock_guard lock(mu_);
  return current_->m;
}

std::size_t rehomingConn::legs() const {
  std::lock_guard lock(mu_);
  return legs_.size();
}

PoolClock::time_point rehomingConn::lastRehome() const {
  std::lock_guard lock(mu_);
  return lastRehome_;
}

}  // namespace orvix::tunnel
