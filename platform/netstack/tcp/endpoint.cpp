// Connection life: construction from a SYN, the state changes, the stream
// interface and teardown.

#include "platform/netstack/tcp/endpoint.h"

#include <algorithm>
#include <random>
#include <utility>

namespace tolvan::netstack::tcp {

const char* stateName(TcpState s) {
  static const char* names[] = {"SYN-RCVD",  "ESTABLISHED", "FIN-WAIT-1", "FIN-WAIT-2", "CLOSING",
                                "TIME-WAIT", "CLOSE-WAIT",  "LAST-ACK",   "CLOSED"};
  return names[static_cast<int>(s)];
}

namespace {
uint32_t randomWord() {
  thread_local std::mt19937 gen(std::random_device{}());
  return gen();
}
}  // namespace

uint8_t receiveWindowScaleFor(const StackOptions& opt) {
  uint8_t scale = 0;
  while (scale < 14 && (size_t{65535} << scale) < opt.tcpReceiveBuffer.max) ++scale;
  return scale;
}

namespace {
Negotiated negotiate(const StackOptions& opt, const header::TcpOptions& o, uint32_t linkMss,
                     bool v6) {
  Negotiated n;
  n.mss = std::min<uint32_t>(o.mss.value_or(v6 ? 1220 : 536), linkMss);
  if (n.mss < 64) n.mss = 64;
  if (opt.windowScale && o.windowScale) {
    n.windowScale = true;
    n.sendScale = *o.windowScale;  // the parser caps it at 14
    n.receiveScale = receiveWindowScaleFor(opt);
  }
  n.sack = opt.sack && o.sackPermitted;
  n.timestamps = opt.timestamps && o.hasTimestamp;
  if (n.timestamps) n.mss -= 12;  // every segment carries the timestamp option
  return n;
}

Sender::Config senderConfig(const StackOptions& opt, const Negotiated& n, uint16_t synWindow,
                            std::optional<uint32_t> iss) {
  Sender::Config c;
  c.iss = iss ? *iss : randomWord();
  c.mss = n.mss;
  c.scale = n.sendScale;
  c.synWindow = synWindow;
  c.sack = n.sack;
  c.timestamps = n.timestamps;
  c.buffer = opt.tcpSendBuffer;
  c.initialCwndSegments = opt.initialCwndSegments;
  c.initialRto = opt.initialRto;
  c.minRto = opt.minRto;
  c.maxRto = opt.maxRto;
  c.maxRetries = opt.maxRetries;
  return c;
}
}  // namespace

TcpEndpoint::TcpEndpoint(Stack& stack, const NetworkView& net, const TransportEndpointId& id,
                         const header::TcpHeader& syn, size_t receiveWindow,
                         std::optional<Answered> answered)
    : stack_(stack),
      nic_(net.nic),
      id_(id),
      v6_(id.localAddress.isV6()),
      opt_(stack.options()),
      neg_(negotiate(opt_, syn.options, stack.mtu(nic_) - (v6_ ? 60 : 40), v6_)),
      rcv_(syn.seq, receiveWindow, opt_.tcpReceiveBuffer, neg_.receiveScale, neg_.mss),
      snd_(senderConfig(opt_, neg_, syn.window,
                        answered ? std::optional(answered->iss) : std::nullopt),
           *this),
      tsRecent_(neg_.timestamps ? syn.options.tsVal : 0),
      tsOffset_(!neg_.timestamps ? 0 : answered ? answered->tsOffset : randomWord()),
      challengeAcks_(kChallengeAcksPerSecond, kChallengeAckBurst),
      timer_(stack.executor()) {}

TcpEndpoint::~TcpEndpoint() {
  if (handshakeEnd_) handshakeEnd_();
  if (countedEstablished_) stack_.tcpCountersMut().currentEstablished.fetch_sub(1);
}

void TcpEndpoint::start() {
  Lock lock(mu_);
  const Clock::time_point now = Clock::now();
  if (opt_.handshakeTimeout.count() > 0) handshakeAt_ = now + opt_.handshakeTimeout;
  sendSynAck_();
  snd_.synSent(now);
  schedule_();
  unlockAndFlush_(lock);
}

void TcpEndpoint::startAnswered() {
  Lock lock(mu_);
  const Clock::time_point now = Clock::now();
  if (opt_.handshakeTimeout.count() > 0) handshakeAt_ = now + opt_.handshakeTimeout;
  (void)rcv_.synWindowField();  // the window the cookie's SYN-ACK offered
  snd_.synSent(now);
  schedule_();
  unlockAndFlush_(lock);
}

void TcpEndpoint::setState_(TcpState s) {
  const bool wasEst = state_ == TcpState::Established || state_ == TcpState::CloseWait;
  const bool isEst = s == TcpState::Established || s == TcpState::CloseWait;
  if (!wasEst && isEst && !countedEstablished_) {
    countedEstablished_ = true;
    stack_.tcpCountersMut().currentEstablished.fetch_add(1);
  } else if (wasEst && !isEst && countedEstablished_) {
    countedEstablished_ = false;
    stack_.tcpCountersMut().currentEstablished.fetch_sub(1);
  }
  if (s == TcpState::Established && state_ == TcpState::SynRcvd) {
    bump(stack_.tcpCountersMut().passiveOpens);
    estCv_.notify_all();
  }
  if (state_ == TcpState::SynRcvd && s != TcpState::SynRcvd && handshakeEnd_)
    std::exchange(handshakeEnd_, nullptr)();
  state_ = s;
  notifyPending_ = true;
  readCv_.notify_all();
  writeCv_.notify_all();
}

void TcpEndpoint::closeWith_(Error e) {
  if (state_ == TcpState::Closed) return;
  if (error_ == Error::None) error_ = e;
  setState_(TcpState::Closed);
  snd_.stop();
  keepaliveAt_ = delackAt_ = timeWaitAt_ = finWait2At_ = shrinkAt_ = handshakeAt_ = kNever;
  timer_.cancel();
  armedAt_ = kNever;
  rcv_.clear();
  stack_.unregisterTcp(id_, this);
  readCv_.notify_all();
  writeCv_.notify_all();
  estCv_.notify_all();
}

void TcpEndpoint::unlockAndFlush_(Lock& lock) {
  auto out = std::move(outbox_);
  outbox_.clear();
  std::function<void()> notify;
  if (notifyPending_) {
    notifyPending_ = false;
    notify = notify_;
  }
  const bool wakeReaders = std::exchange(wakeReaders_, false);
  const bool wakeWriters = std::exchange(wakeWriters_, false);
  lock.unlock();
  if (wakeReaders) readCv_.notify_all();
  if (wakeWriters) writeCv_.notify_all();
  for (auto& p : out) {
    bump(stack_.tcpCountersMut().segmentsSent);
    // A packet beyond the MTU is cut into segments of its payload by the link's reader.
    stack_.sendPacket(nic_, std::move(p.packet), id_.localAddress, id_.remoteAddress,
                      header::kProtoTcp, p.segment);
  }
  if (notify) notify();
}

Error TcpEndpoint::waitEstablished(Clock::time_point deadline) {
  Lock lock(mu_);
  estCv_.wait_until(lock, deadline, [&] { return state_ != TcpState::SynRcvd || appClosed_; });
  if (state_ == TcpState::SynRcvd) return appClosed_ ? Error::Closed : Error::TimedOut;
  if (state_ == TcpState::Closed && error_ != Error::None) return error_;
  return Error::None;
}

Result<size_t> TcpEndpoint::read(std::span<uint8_t> out) {
  Lock lock(mu_);
  for (;;) {
    if (appClosed_) return Error::Closed;
    if (!rcv_.empty()) break;
    if (rcv_.finReceived()) return size_t{0};
    if (state_ == TcpState::Closed) return error_ == Error::None ? Error::Closed : error_;
    if (Clock::now() >= readDeadline_) return Error::TimedOut;
    if (out.empty()) return size_t{0};
    if (readDeadline_ == kNever)
      readCv_.wait(lock);
    else
      readCv_.wait_until(lock, readDeadline_);
  }
  const size_t n = rcv_.read(out, snd_.rtt().srttMs(), Clock::now());
  if (rcv_.empty()) deferShrink_();
  if (state_ != TcpState::Closed && state_ != TcpState::SynRcvd && rcv_.windowUpdateDue())
    sendAck_();
  schedule_();
  unlockAndFlush_(lock);
  return n;
}

Error TcpEndpoint::writeError_() const {
  if (appClosed_ || snd_.finQueued()) return Error::Closed;
  if (state_ == TcpState::Closed) return error_ == Error::None ? Error::Closed : error_;
  if (state_ != TcpState::SynRcvd && state_ != TcpState::Established &&
      state_ != TcpState::CloseWait)
    return Error::Closed;
  return Error::None;
}

Result<size_t> TcpEndpoint::fill(size_t want, const Fill& read) {
  Lock lock(mu_);
  if (const Error e = writeError_(); e != Error::None) return Result<size_t>(e);
  const size_t n = std::min(snd_.room(), want);
  if (n == 0 || state_ == TcpState::SynRcvd) return Result<size_t>(Error::TimedOut);
  size_t got = 0;
  for (const std::span<uint8_t> piece : snd_.appendSpace(n)) {
    if (piece.empty()) break;
    const size_t m = std::min(read(piece), piece.size());
    got += m;
    if (m < piece.size()) break;
  }
  snd_.appended(got);
  if (got > 0) {
    trySend_();
    unlockAndFlush_(lock);
  }
  return got;
}

Result<size_t> TcpEndpoint::write(std::span<const uint8_t> data) {
  Lock lock(mu_);
  size_t done = 0;
  while (done < data.size()) {
    const Error e = writeError_();
    if (e != Error::None) {
      Result<size_t> r(e);
      r.value = done;
      return r;
    }
    const size_t room = snd_.room();
    if (room == 0 || state_ == TcpState::SynRcvd) {
      if (Clock::now() >= writeDeadline_) {
        Result<size_t> r(Error::TimedOut);
        r.value = done;
        return r;
      }
      if (writeDeadline_ == kNever)
        writeCv_.wait(lock);
      else
        writeCv_.wait_until(lock, writeDeadline_);
      continue;
    }
    const size_t n = std::min(room, data.size() - done);
    snd_.append(data.subspan(done, n));
    done += n;
    trySend_();
    unlockAndFlush_(lock);
    lock.lock();
  }
  return done;
}

void TcpEndpoint::setReadDeadline(Clock::time_point t) {
  Lock lock(mu_);
  readDeadline_ = t;
  readCv_.notify_all();
}

void TcpEndpoint::setWriteDeadline(Clock::time_point t) {
  Lock lock(mu_);
  writeDeadline_ = t;
  writeCv_.notify_all();
}

void TcpEndpoint::closeWrite() {
  Lock lock(mu_);
  if (snd_.finQueued() || state_ == TcpState::Closed) return;
  snd_.shutdown();
  if (state_ == TcpState::Established) setState_(TcpState::FinWait1);
  if (state_ == TcpState::CloseWait) setState_(TcpState::LastAck);
  // In SYN-RCVD the FIN goes out once the handshake completes.
  if (state_ != TcpState::SynRcvd) trySend_();
  writeCv_.notify_all();
  unlockAndFlush_(lock);
}

void TcpEndpoint::close() {
  Lock lock(mu_);
  if (appClosed_) return;
  appClosed_ = true;
  snd_.orphan();
  readCv_.notify_all();
  writeCv_.notify_all();
  estCv_.notify_all();
  const bool unread = rcv_.hasUnread();
  if (state_ == TcpState::SynRcvd || (unread && state_ != TcpState::Closed)) {
    // Data the owner will never read would be lost silently: reset, as
    // common stacks do.
    sendReset_();
    closeWith_(Error::ConnectionAborted);
    unlockAndFlush_(lock);
    return;
  }
  lock.unlock();
  closeWrite();
  lock.lock();
  if (state_ == TcpState::FinWait2) finWait2At_ = Clock::now() + opt_.finWait2Timeout;
  schedule_();
  unlockAndFlush_(lock);
}

void TcpEndpoint::abort() {
  Lock lock(mu_);
  appClosed_ = true;
  snd_.orphan();
  if (state_ != TcpState::Closed && state_ != TcpState::TimeWait) sendReset_();
  closeWith_(Error::ConnectionAborted);
  unlockAndFlush_(lock);
}

bool TcpEndpoint::dropHalfOpen() {
  Lock lock(mu_);
  if (state_ != TcpState::SynRcvd) return false;
  closeWith_(Error::ConnectionAborted);
  unlockAndFlush_(lock);
  return true;
}

void TcpEndpoint::abortFromStack() {
  Lock lock(mu_);
  closeWith_(Error::ConnectionAborted);
  unlockAndFlush_(lock);
}

void TcpEndpoint::setKeepalive(bool on) {
  Lock lock(mu_);
  keepalive_ = on;
  keepaliveProbes_ = 0;
  keepaliveAt_ = on ? Clock::now() + opt_.keepaliveIdle : kNever;
  schedule_();
}

void TcpEndpoint::setHandshakeEnd(std::function<void()> done) {
  Lock lock(mu_);
  handshakeEnd_ = std::move(done);
}

void TcpEndpoint::setNotify(std::function<void()> notify) {
  Lock lock(mu_);
  notify_ = std::move(notify);
}

TcpState TcpEndpoint::state() const {
  Lock lock(mu_);
  return state_;
}
Error TcpEndpoint::error() const {
  Lock lock(mu_);
  return error_;
}
size_t TcpEndpoint::receiveBufferSize() const {
  Lock lock(mu_);
  return rcv_.bufferSize();
}
size_t TcpEndpoint::sendBufferSize() const {
  Lock lock(mu_);
  return snd_.bufferSize();
}
uint32_t TcpEndpoint::mss() const {
  return neg_.mss;
}
bool TcpEndpoint::sackEnabled() const {
  return neg_.sack;
}
bool TcpEndpoint::timestampsEnabled() const {
  return neg_.timestamps;
}
uint8_t TcpEndpoint::sendWindowScale() const {
  return neg_.sendScale;
}
uint8_t TcpEndpoint::receiveWindowScale() const {
  return neg_.receiveScale;
}
uint32_t TcpEndpoint::cwnd() const {
  Lock lock(mu_);
  return static_cast<uint32_t>(std::min<uint64_t>(snd_.cwnd(), UINT32_MAX));
}
size_t TcpEndpoint::outOfOrderMemory() const {
  Lock lock(mu_);
  return rcv_.outOfOrderMemory();
}
size_t TcpEndpoint::outOfOrderMemoryLimit() const {
  Lock lock(mu_);
  return rcv_.outOfOrderLimit();
}
std::chrono::milliseconds TcpEndpoint::retransmitTimeout() const {
  Lock lock(mu_);
  return snd_.rtt().rto();
}

}  // namespace tolvan::netstack::tcp
