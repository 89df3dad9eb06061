/*
 * Runs one flow of a session, stream or datagram, with its state guarded by the session's mutex.
 * Writers reserve credit against both the flow's and the session's limit, then push frames onto
 * the session's data queue; readers drain queue_ and return a chunk's charge at their next read.
 * Waiting coroutines sample a Wake under the lock, release the lock, wait and check again. The Try
 * methods make the same checks without waiting. An orderly end needs a FIN each way and a drained
 * queue before finish queues Close; abort sends Reset instead.
 */
#include "core/protocol/flow.h"

#include <algorithm>
#include <cstring>

namespace orvix::protocol {

Flow::Flow(SessionPtr s, uint64_t id, bool udp) : s_(std::move(s)), id_(id), udp_(udp) {
  // The context is a child of the session's, so cancelling that one ends the flow too; ctxDone_
  // makes this a signal waitAny can take.
  std::tie(ctx_, cancel_) = WithCancel(s_->ctx_);
  ctxDone_ = Signal::whenDone(s_->executor_, ctx_);
  changed_ = Signal::make(s_->executor_);
}

// The new signal is in place before the old one fires, so a coroutine that wakes and must wait
// again picks up an unfired one. Runs under s_->mu_, and so does readNotify_, which should
// therefore arrange a later read and not read from the flow itself.
void Flow::releaseLocked() {
  auto old = changed_;
  changed_ = Signal::make(s_->executor_);
  old->fire();
  // Only when a read would not wait: the reads' own changes would call
  // the reader back for nothing, and round again.
  if (readNotify_ && (!queue_.empty() || terminal_ || remoteFIN_ || err_ || s_->err_))
    readNotify_();
}

void Flow::SetReadNotify(std::function<void()> notify) {
  std::lock_guard lock(s_->mu_);
  readNotify_ = std::move(notify);
}

// Take the token before a TryRead or TryWrite and wait on it afterwards: a change to the flow in
// between fires the very signal held here, so the wakeup is not lost.
Flow::ChangeToken Flow::changeToken() const {
  std::lock_guard lock(s_->mu_);
  return {changed_, s_->changed_};
}

asio::awaitable<void> Flow::waitChange(ChangeToken token) {
  co_await waitAny(std::nullopt, token.flow.get(), token.session.get(), ctxDone_.get());
}

// Returns at once if the next piece could go now or TryWrite has an error to report; otherwise
// waits for one change, after which the caller must try again. The test has to match TryWrite's,
// or a caller could spin between the two. `want` is held to one piece because TryWrite reserves
// credit piece by piece.
asio::awaitable<void> Flow::waitWriteRoom(ChangeToken token, size_t want) {
  const uint64_t charge = chargeOf(
      std::min(std::max<size_t>(want, 1), static_cast<size_t>(s_->limits_.max_tcp_data)));
  {
    std::lock_guard lock(s_->mu_);
    if (writeErrorLocked() ||
        (!writeActive_ && s_->dataWaiters_ == 0 && s_->data_.size() < Session::kDataQueue &&
         charge <= s_->sendLimit_ - std::min(s_->sent_, s_->sendLimit_) &&
         charge <= sendLimit_ - std::min(sent_, sendLimit_)))
      co_return;
    ++s_->roomWaiters_;
  }
  co_await waitAny(std::nullopt, token.flow.get(), token.session.get(), ctxDone_.get());
  std::lock_guard lock(s_->mu_);
  --s_->roomWaiters_;
}

Flow::~Flow() {
  cancel_();
}

namespace {
bool deadlinePassed(Clock::time_point d) {
  return d != Clock::time_point{} && Clock::now() >= d;
}
std::optional<Clock::time_point> asDeadline(Clock::time_point d) {
  if (d == Clock::time_point{}) return std::nullopt;
  return d;
}
}  // namespace

// The order of the signals gives waitAny's result its meaning: 0 and 1 are flow and session
// changes, 2 is the ended context, the rest is the deadline. Success means only that something
// changed, so callers check their condition again.
asio::awaitable<Error> Flow::wait(Wake wake, Clock::time_point deadline) {
  if (deadlinePassed(deadline)) co_return ErrTimeout;
  int w =
      co_await waitAny(asDeadline(deadline), wake.flow.get(), wake.session.get(), ctxDone_.get());
  if (w == 0 || w == 1) co_return Error{};
  if (w == 2) co_return ErrClosed;
  co_return ErrTimeout;
}

asio::awaitable<Error> Flow::waitWriteChange(Wake wake, Clock::time_point deadline) {
  Error err = co_await wait(std::move(wake), deadline);
  if (err == ErrTimeout) {
    std::lock_guard lock(s_->mu_);
    // A deadline cleared or moved while waiting lets the writer try again.
    if (!deadlinePassed(writeDeadline_)) co_return Error{};
  }
  co_return err;
}

// One reader at a time, held across waits.
asio::awaitable<Error> Flow::lockRead() {
  for (;;) {
    Wake wake;
    {
      std::lock_guard lock(s_->mu_);
      if (!readActive_) {
        readActive_ = true;
        co_return Error{};
      }
      wake = wakeLocked();
    }
    if (Error err = co_await wait(wake, {})) co_return err;
  }
}

// The release wakes readers waiting in lockRead for their turn.
void Flow::unlockRead() {
  std::lock_guard lock(s_->mu_);
  readActive_ = false;
  releaseLocked();
}

// Asked only once the queue is empty, so queued data comes before the end. FIN is tested before
// terminal_ so that a stream closed by finish keeps reading as ErrEOF. callFinish leaves the call
// to the caller, since finish takes the lock already held here.
Error Flow::readEndLocked(bool& callFinish) {
  if (s_->err_) return s_->err_;
  if (err_) return err_;
  if (remoteFIN_ && !udp_) {
    callFinish = true;
    return ErrEOF;
  }
  if (terminal_) return ErrClosed;
  return {};
}

bool Flow::readStepLocked(std::span<uint8_t> buffer, Result<size_t>& result, bool& callFinish) {
  // The previous read's charge is returned only now, so it stays counted while the caller works on
  // those bytes. This also clears readPending_ before the end is reported, which finish insists
  // on.
  if (readPending_ != 0) {
    const uint64_t n = readPending_;
    readPending_ = 0;
    s_->releaseLocked(*this, n);
  }
  if (!queue_.empty()) {
    // A stream's read takes every queued chunk that fits: a download's
    // reader then hands on up to its whole buffer at once.
    size_t n = 0;
    do {
      Chunk& head = queue_.front();
      const size_t take = std::min(buffer.size() - n, head.size());
      std::memcpy(buffer.data() + n, head.data.data() + head.offset, take);
      n += take;
      // A datagram leaves the queue whole, and what the buffer cannot hold is dropped. A stream
      // chunk's charge becomes pending only with its last byte: chunks of 600 and 700 read into
      // 1000 bytes give 600 + 400, with just the first charge pending.
      if (udp_ || take == head.size()) {
        readPending_ += head.charge;
        queuedBytes_ -= head.size();
        queue_.pop_front();
      } else {
        head.offset += take;
        queuedBytes_ -= take;
      }
    } while (!udp_ && n < buffer.size() && !queue_.empty());
    result = n;
    return true;
  }
  if (Error end = readEndLocked(callFinish)) {
    result = end;
    return true;
  }
  return false;
}

asio::awaitable<Result<size_t>> Flow::Read(std::span<uint8_t> buffer) {
  // For datagrams an empty buffer still takes one off the queue.
  if (buffer.empty() && !udp_) co_return size_t{0};
  if (Error err = co_await lockRead()) co_return err;
  Result<size_t> result = Error{};
  for (;;) {
    Wake wake;
    Clock::time_point deadline;
    bool callFinish = false, done;
    {
      std::lock_guard lock(s_->mu_);
      done = readStepLocked(buffer, result, callFinish);
      if (!done) {
        wake = wakeLocked();
        deadline = readDeadline_;
      }
    }
    if (done) {
      if (callFinish) finish();
      break;
    }
    if (Error err = co_await wait(wake, deadline)) {
      result = err;
      break;
    }
  }
  unlockRead();
  co_return result;
}

// An empty optional means no data yet or another reader at work; an end or failure comes as an
// error. The lock alone suffices, without claiming readActive_, because the step never suspends.
std::optional<Result<size_t>> Flow::TryRead(std::span<uint8_t> buffer) {
  if (udp_) return Error::FromCode(Code::FeatureUnsupported);
  if (buffer.empty()) return size_t{0};
  Result<size_t> result = Error{};
  bool callFinish = false;
  {
    std::lock_guard lock(s_->mu_);
    if (readActive_ || !readStepLocked(buffer, result, callFinish)) return std::nullopt;
  }
  if (callFinish) finish();
  return result;
}

asio::awaitable<Result<std::vector<uint8_t>>> Flow::readOwned() {
  if (Error err = co_await lockRead()) co_return err;
  Result<std::vector<uint8_t>> result = Error{};
  for (;;) {
    Wake wake;
    Clock::time_point deadline;
    bool callFinish = false;
    Error end;
    {
      std::lock_guard lock(s_->mu_);
      if (readPending_ != 0) {
        const uint64_t n = readPending_;
        readPending_ = 0;
        s_->releaseLocked(*this, n);
      }
      if (!queue_.empty()) {
        Chunk head = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= head.size();
        readPending_ = head.charge;
        // Read may have taken part of this chunk already; with offset 400 of 700 bytes, the last
        // 300 are returned.
        if (head.offset > 0)
          head.data.erase(head.data.begin(),
                          head.data.begin() + static_cast<ptrdiff_t>(head.offset));
        result = std::move(head.data);
        break;
      }
      end = readEndLocked(callFinish);
      if (!end) {
        wake = wakeLocked();
        deadline = readDeadline_;
      }
    }
    if (end) {
      if (callFinish) finish();
      result = end;
      break;
    }
    if (Error err = co_await wait(wake, deadline)) {
      result = err;
      break;
    }
  }
  unlockRead();
  co_return result;
}

asio::awaitable<Result<std::vector<uint8_t>>> Flow::ReadChunk() {
  if (udp_) co_return Error::FromCode(Code::FeatureUnsupported);
  co_return co_await readOwned();
}

asio::awaitable<Result<std::vector<uint8_t>>> Flow::ReadDatagram() {
  if (!udp_) co_return Error::FromCode(Code::FeatureUnsupported);
  co_return co_await readOwned();
}

asio::awaitable<Error> Flow::lockWrite() {
  for (;;) {
    Wake wake;
    Clock::time_point deadline;
    {
      std::lock_guard lock(s_->mu_);
      if (s_->err_) co_return s_->err_;
      if (terminal_) co_return ErrClosed;
      if (deadlinePassed(writeDeadline_)) co_return ErrTimeout;
      if (!writeActive_) {
        writeActive_ = true;
        co_return Error{};
      }
      wake = wakeLocked();
      deadline = writeDeadline_;
    }
    if (Error err = co_await waitWriteChange(wake, deadline)) co_return err;
  }
}

void Flow::unlockWrite() {
  std::lock_guard lock(s_->mu_);
  writeActive_ = false;
  releaseLocked();
}

Error Flow::writeErrorLocked() const {
  if (s_->err_) return s_->err_;
  if (err_) return err_;
  if (localFIN_ || terminal_ || opening_ || ctx_.Done()) return ErrClosed;
  if (deadlinePassed(writeDeadline_)) return ErrTimeout;
  return {};
}

// Queues as many pieces as fit now and stops at the first that does not. Credit and queue slot are
// taken under one lock, so no reservation has to be undone. If max_tcp_data were 16384, 40000
// bytes would go as 16384, 16384 and 7232.
Result<size_t> Flow::TryWrite(std::span<const uint8_t> bytes) {
  if (udp_) return Error::FromCode(Code::FeatureUnsupported);
  const size_t maxPiece = s_->limits_.max_tcp_data;
  size_t written = 0;
  while (written < bytes.size()) {
    const size_t piece = std::min(bytes.size() - written, maxPiece);
    const uint64_t charge = chargeOf(piece);
    // Copied before the lock is taken; given back if the frame must wait.
    PayloadBuffer buffer = acquirePayloadBuffer(bytes.subspan(written, piece));
    Error err;
    bool queued = false;
    {
      std::lock_guard lock(s_->mu_);
      err = writeErrorLocked();
      // Frames of writers waiting for queue room go first.
      if (!err && !writeActive_ && s_->dataWaiters_ == 0 &&
          s_->data_.size() < Session::kDataQueue &&
          charge <= s_->sendLimit_ - std::min(s_->sent_, s_->sendLimit_) &&
          charge <= sendLimit_ - std::min(sent_, sendLimit_)) {
        s_->sent_ += charge;
        sent_ += charge;
        lastActivity_ = s_->now();
        Outbound o;
        o.frame.Type = Type::Data;
        o.frame.FlowID = id_;
        o.frame.Payload = std::move(buffer.bytes);
        o.pool = buffer.pool;
        s_->data_.push_back(std::move(o));
        s_->wakeWriterLocked();
        queued = true;
      }
    }
    if (!queued) {
      if (buffer.pool) buffer.pool->put(std::move(buffer.bytes));
      if (err) return err;
      break;
    }
    written += piece;
  }
  return written;
}

// Keeps the write turn over all pieces, so two writers' bytes do not interleave. Success means
// every byte was queued, not that it was sent.
asio::awaitable<Result<size_t>> Flow::Write(std::span<const uint8_t> bytes) {
  if (Error err = co_await lockWrite()) co_return err;
  const Limits& l = s_->limits_;
  if (udp_ && bytes.size() > l.max_datagram) {
    unlockWrite();
    co_return Error::FromCode(Code::LimitExceeded);
  }
  size_t written = 0;
  Error failure;
  // The body runs at least once so that an empty datagram still goes out as a frame; an empty
  // stream write leaves at the piece == 0 test.
  do {
    const size_t piece =
        udp_ ? bytes.size() - written : std::min<size_t>(bytes.size() - written, l.max_tcp_data);
    if (!udp_ && piece == 0) break;
    const uint64_t charge = chargeOf(piece);
    for (;;) {
      Wake wake;
      Clock::time_point deadline;
      {
        std::lock_guard lock(s_->mu_);
        if (s_->err_)
          failure = s_->err_;
        else if (err_)
          failure = err_;
        else if (localFIN_ || terminal_ || opening_)
          failure = ErrClosed;
        else if (deadlinePassed(writeDeadline_))
          failure = ErrTimeout;
        if (failure) break;
        // The piece must fit both credits. The inner min keeps the unsigned subtraction from
        // wrapping: a limit of 100 with 120 sent leaves 0, not a huge number.
        if (charge <= s_->sendLimit_ - std::min(s_->sent_, s_->sendLimit_) &&
            charge <= sendLimit_ - std::min(sent_, sendLimit_)) {
          s_->sent_ += charge;
          sent_ += charge;
          lastActivity_ = s_->now();
          break;
        }
        wake = wakeLocked();
        deadline = writeDeadline_;
      }
      if (Error err = co_await waitWriteChange(wake, deadline)) {
        failure = err;
        break;
      }
    }
    if (failure) break;
    PayloadBuffer buffer = acquirePayloadBuffer(bytes.subspan(written, piece));
    Outbound o;
    o.frame.Type = udp_ ? Type::Datagram : Type::Data;
    o.frame.FlowID = id_;
    o.frame.Payload = std::move(buffer.bytes);
    o.pool = buffer.pool;
    if (Error err = co_await enqueue(std::move(o))) {
      // The frame never reached the queue, so its credit goes back; enqueue has already returned
      // the payload buffer.
      s_->unreserveCharge(id_, charge);
      failure = err;
      break;
    }
    written += piece;
  } while (!udp_ && written < bytes.size());
  unlockWrite();
  if (failure) co_return failure;
  co_return written;
}

// Owns the frame until it is queued, and its failure paths return the payload to its pool.
// localFIN_ is not among the checks because CloseWrite sets it before sending its FIN through
// here.
asio::awaitable<Error> Flow::enqueue(Outbound o) {
  for (;;) {
    Wake wake;
    Clock::time_point deadline;
    {
      std::lock_guard lock(s_->mu_);
      Error err;
      if (s_->err_)
        err = s_->err_;
      else if (err_)
        err = err_;
      else if (ctx_.Done() || terminal_)
        err = ErrClosed;
      else if (deadlinePassed(writeDeadline_))
        err = ErrTimeout;
      if (err) {
        if (o.pool) o.pool->put(std::move(o.frame.Payload));
        co_return err;
      }
      if (s_->data_.size() < Session::kDataQueue) {
        s_->data_.push_back(std::move(o));
        s_->wakeWriterLocked();
        co_return Error{};
      }
      // While this count is above zero TryWrite stands aside and leaves free slots to the waiting
      // frames.
      ++s_->dataWaiters_;
      wake = wakeLocked();
      deadline = writeDeadline_;
    }
    Error err = co_await waitWriteChange(wake, deadline);
    {
      std::lock_guard lock(s_->mu_);
      --s_->dataWaiters_;
    }
    if (err) {
      if (o.pool) o.pool->put(std::move(o.frame.Payload));
      co_return err;
    }
  }
}

// Holding the write turn puts the FIN behind the data of earlier writes, in the same queue. A
// repeated call on a flow still live sends nothing and returns no error.
asio::awaitable<Error> Flow::CloseWrite() {
  if (Error err = co_await lockWrite()) co_return err;
  {
    std::lock_guard lock(s_->mu_);
    Error err;
    if (udp_ || opening_ || terminal_) err = ErrClosed;
    bool already = !err && localFIN_;
    if (!err && !already) localFIN_ = true;
    if (err || already) {
      writeActive_ = false;
      releaseLocked();
      co_return err;
    }
  }
  auto completion = std::make_shared<Completion>(s_->executor_);
  Outbound o;
  o.frame.Type = Type::FIN;
  o.frame.FlowID = id_;
  o.done = completion;
  Error err = co_await enqueue(std::move(o));
  if (!err) err = co_await waitWrite(completion);
  unlockWrite();
  if (err) abort(Code::Cancelled);
  co_return err;
}

// Here the completion comes first in waitAny, so 0 is the write's own result, 1 the ended context,
// 2 a flow change that sends the loop round to pick up a moved deadline, and -1 the deadline.
asio::awaitable<Error> Flow::waitWrite(std::shared_ptr<Completion> completion) {
  for (;;) {
    Wake wake;
    Clock::time_point deadline;
    {
      std::lock_guard lock(s_->mu_);
      if (deadlinePassed(writeDeadline_)) co_return ErrTimeout;
      wake = wakeLocked();
      deadline = writeDeadline_;
    }
    if (completion->ready->fired()) co_return completion->err;
    int w = co_await waitAny(asDeadline(deadline), completion->ready.get(), ctxDone_.get(),
                             wake.flow.get());
    if (w == 0) co_return completion->err;
    // Both may be ready at once; the write's own result then wins over ErrClosed.
    if (w == 1) co_return completion->ready->fired() ? completion->err : ErrClosed;
    if (w == -1) {
      std::lock_guard lock(s_->mu_);
      if (deadlinePassed(writeDeadline_)) co_return ErrTimeout;
    }
  }
}

// Readers call this on reaching ErrEOF, but it acts only once both FINs are through and all data
// is read and accounted for; before that it changes nothing and may be called again.
void Flow::finish() {
  std::lock_guard lock(s_->mu_);
  if (terminal_ || !finWritten_ || !remoteFIN_ || !queue_.empty() || readPending_ != 0 ||
      closeSent_)
    return;
  closeSent_ = terminal_ = true;
  closedAt_ = s_->now();
  Outbound o;
  o.frame.Type = Type::Close;
  o.frame.FlowID = id_;
  // The reference keeps the flow alive while its frame is queued, even after it leaves flows_
  // below.
  o.owner = shared_from_this();
  auto& s = *s_;
  if (s.controls_.size() < Session::kControlQueue) {
    s.controls_.push_back(std::move(o));
    s.wakeWriterLocked();
  } else if (s.overflow_.size() < Session::kControlQueue) {
    s.overflow_.push_back(std::move(o));
  }
  releaseLocked();
  if (peerTerminal_) {
    auto it = s.flows_.find(id_);
    if (it != s.flows_.end() && it->second.get() == this) {
      s.flows_.erase(it);
      s.flowEndedLocked(*this);
      cancel_();
    }
  }
}

// The first call wins: terminal_ turns later ones away, so err_ and the code sent stay as first
// set. shared_from_this needs an owning shared_ptr, so this cannot run from the destructor.
void Flow::abort(Code code) {
  {
    std::lock_guard lock(s_->mu_);
    if (terminal_) return;
    terminal_ = true;
    closedAt_ = s_->now();
    err_ = code == Code::Normal ? ErrClosed : Error::FromCode(code);
    s_->discardLocked(*this);
    releaseLocked();
  }
  cancel_();
  s_->controlOwned(
      [&] {
        Frame f;
        f.Type = Type::Reset;
        f.FlowID = id_;
        f.Payload = putU16(static_cast<uint16_t>(code));
        return f;
      }(),
      shared_from_this());
}

// Ends the flow abruptly with a Reset; for an orderly end, call CloseWrite and read up to ErrEOF.
Error Flow::Close() {
  abort(Code::Normal);
  return {};
}

FlowAddr Flow::LocalAddr() const {
  std::lock_guard lock(s_->mu_);
  return {udp_ ? "udp" : "tcp", bound_.String()};
}

FlowAddr Flow::RemoteAddr() const {
  std::lock_guard lock(s_->mu_);
  return {udp_ ? "udp" : "tcp", remote_.String()};
}

// The release wakes pending waits so that they sample the new deadline; without it they would
// sleep on towards the old one.
Error Flow::SetDeadline(Clock::time_point at) {
  std::lock_guard lock(s_->mu_);
  readDeadline_ = writeDeadline_ = at;
  releaseLocked();
  return {};
}

Error Flow::SetReadDeadline(Clock::time_point at) {
  std::lock_guard lock(s_->mu_);
  readDeadline_ = at;
  releaseLocked();
  return {};
}

Error Flow::SetWriteDeadline(Clock::time_point at) {
  std::lock_guard lock(s_->mu_);
  writeDeadline_ = at;
  releaseLocked();
  return {};
}

}  // namespace orvix::protocol
