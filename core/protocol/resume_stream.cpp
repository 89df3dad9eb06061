/*
 * Carries one ordered byte stream over a series of carriers. Write only puts bytes in pending_;
 * the writer coroutine frames them by offset, and Read unpacks the peer's frames and applies their
 * acknowledgements. When a carrier fails or stalls, lose drops it and reconnect dials until attach
 * installs the next one. epoch_ counts the carriers, so work begun on an old one is recognised
 * after a co_await and left out. mu_ covers the shared state, and a change is announced by firing
 * changed_.
 */
#include "core/protocol/resume_stream.h"

#include <cstring>
#include <limits>

#include "core/protocol/frame.h"
#include "core/protocol/frame_io.h"

namespace orvix::protocol {

namespace {
using namespace std::chrono_literals;

void putU64At(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Errors for which another dial is pointless: reconnect closes the stream on these and retries
// after others.
bool isFinalRedialError(const Error& err) {
  return err.Is(Error::FromCode(Code::SessionUnavailable)) ||
         err.Is(Error::FromCode(Code::PolicyDenied));
}
}  // namespace

ResumeStream::ResumeStream(asio::any_io_executor executor, size_t limit, Redial redial)
    : executor_(std::move(executor)), redial_(std::move(redial)), limit_(std::max(limit, kChunk)) {
  changed_ = Signal::make(executor_);
}

// The coroutines hold the stream by shared_ptr, so dropping the caller's pointer does not stop
// them; Close or the parent context's end does. The first carrier goes through attach like later
// ones, which makes its epoch 1 and the writer's starting 0 out of date.
std::shared_ptr<ResumeStream> ResumeStream::make(Context parent, CarrierPtr carrier, size_t limit,
                                                 Redial redial) {
  std::shared_ptr<ResumeStream> s(new ResumeStream(carrier->executor(), limit, std::move(redial)));
  std::tie(s->ctx_, s->cancel_) = WithCancel(parent);
  s->ctxDone_ = Signal::whenDone(s->executor_, s->ctx_);
  s->attach(std::move(carrier));
  asio::co_spawn(s->executor_, writer(s), asio::detached);
  asio::co_spawn(s->executor_, watchStall(s), asio::detached);
  asio::co_spawn(s->executor_, closer(s), asio::detached);
  return s;
}

ResumeStream::~ResumeStream() {
  cancel_();
}

// The replacement is in place before the old signal fires. A waiter must copy changed_ under the
// same lock as the state it checked, or it could miss a change in between.
void ResumeStream::releaseLocked() {
  auto old = changed_;
  changed_ = Signal::make(executor_);
  old->fire();
}

// A carrier that arrives after Close is closed here, so a redial that was still running leaves
// nothing open. The replaced carrier is aborted after the lock is released, which fails reads and
// writes still waiting on it.
void ResumeStream::attach(CarrierPtr carrier) {
  CarrierPtr previous;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      carrier->Close();
      return;
    }
    previous = std::move(c_);
    c_ = std::move(carrier);
    reconnecting_ = false;
    ++epoch_;
    detached_ = {};
    lastInput_ = Clock::now();
    lastWrite_ = {};
    releaseLocked();
  }
  if (previous) previous->Abort();
}

// Reader, writer and stall watch may all report the same carrier. The first report clears c_ and
// the rest no longer match it, so one failure starts one reconnect and a late error from an old
// carrier cannot harm the new one.
void ResumeStream::lose(const CarrierPtr& carrier) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !carrier || carrier != c_) return;
    c_.reset();
    detached_ = Clock::now();
    releaseLocked();
    if (redial_ && !reconnecting_) start = reconnecting_ = true;
  }
  carrier->Abort();
  if (start) asio::co_spawn(executor_, reconnect(shared_from_this()), asio::detached);
}

void ResumeStream::recoverCarrier() {
  CarrierPtr current;
  {
    std::lock_guard lock(mu_);
    current = c_;
  }
  if (current) lose(current);
}

bool ResumeStream::attached() const {
  std::lock_guard lock(mu_);
  return c_ && !closed_;
}

int ResumeStream::Raw() const {
  std::lock_guard lock(mu_);
  return c_ ? c_->Raw() : -1;
}

uint64_t ResumeStream::sentOffset() const {
  std::lock_guard lock(mu_);
  return sent_;
}
uint64_t ResumeStream::ackedOffset() const {
  std::lock_guard lock(mu_);
  return acked_;
}
uint64_t ResumeStream::receivedOffset() const {
  std::lock_guard lock(mu_);
  return received_;
}

// Waits 50, 100, 200, 400, 800 and then 1000 ms between failed dials. On success attach clears
// reconnecting_; on the context's end it is cleared here.
asio::awaitable<void> ResumeStream::reconnect(std::shared_ptr<ResumeStream> self) {
  auto delay = 50ms;
  while (!self->ctx_.Done()) {
    auto r = co_await self->redial_(self->ctx_);
    if (r) {
      self->attach(std::move(r).value());
      co_return;
    }
    if (isFinalRedialError(r.error())) {
      self->Close();
      co_return;
    }
    if (const auto awaited = co_await sleepFor(*self->ctxDone_, delay); awaited) break;
    delay = std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
  }
  std::lock_guard lock(self->mu_);
  self->reconnecting_ = false;
}

// Returns once all bytes are buffered, not once they are sent or acknowledged. When pending_ holds
// limit_ bytes it waits for an acknowledgement to make room. With limit_ 100000 and 90000 held, a
// write of 50000 first places 10000.
asio::awaitable<Error> ResumeStream::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || ctx_.Done()) co_return ErrClosed;
      if (pending_.bytes() < limit_) {
        const size_t n = std::min({bytes.size(), kChunk, limit_ - pending_.bytes()});
        if (sent_ > std::numeric_limits<uint64_t>::max() - n) {
          wake = nullptr;
        } else {
          // Restarts the stall clock only when nothing was outstanding; steady writing to a dead
          // carrier would otherwise keep postponing its detection.
          if (pending_.bytes() == 0) lastWrite_ = Clock::now();
          pending_.append(sent_, bytes.first(n));
          sent_ += n;
          bytes = bytes.subspan(n);
          releaseLocked();
          continue;
        }
      } else {
        wake = changed_;
      }
    }
    if (!wake) {
      Close();
      co_return ErrProtocol;
    }
    co_await waitAny(std::nullopt, wake.get(), ctxDone_.get());
  }
  co_return Error{};
}

asio::awaitable<void> ResumeStream::writer(std::shared_ptr<ResumeStream> self) {
  std::vector<uint8_t> frame(kHeader + kChunk);
  uint64_t cursor = 0, lastAck = 0, epoch = 0;
  bool sentOnCarrier = false;
  for (;;) {
    std::shared_ptr<Signal> wake;
    std::optional<Clock::time_point> until;
    CarrierPtr carrier;
    size_t length = 0;
    uint64_t ackValue = 0;
    {
      std::lock_guard lock(self->mu_);
      // The context's end counts as closed before the closer has run: its
      // signal stays fired, so waiting on it would not wait.
      if (self->closed_ || self->ctx_.Done()) co_return;
      if (!self->c_) {
        wake = self->changed_;
      } else {
        if (self->epoch_ != epoch) {
          epoch = self->epoch_;
          // A new carrier starts again from the last acknowledged byte. Clearing sentOnCarrier
          // forces a first frame even without data, which tells the peer how far this side has
          // received.
          cursor = self->acked_;
          sentOnCarrier = false;
        }
        cursor = std::max(cursor, self->acked_);
        const std::span<const uint8_t> held = self->pending_.from(cursor);
        const uint8_t* data = held.data();
        length = held.size();
        const auto now = Clock::now();
        if (length == 0 && sentOnCarrier && lastAck == self->received_) {
          wake = self->changed_;
        } else if (length == 0 && sentOnCarrier && self->received_ - lastAck < self->limit_ / 4 &&
                   now - self->ackSent_ < kAckDelay) {
          wake = self->changed_;
          until = self->ackSent_ + kAckDelay;
        } else {
          self->ackSent_ = now;
          carrier = self->c_;
          ackValue = self->received_;
          putU64At(frame.data(), cursor);
          putU64At(frame.data() + 8, ackValue);
          frame[16] = frame[17] = 0;
          frame[18] = static_cast<uint8_t>(length >> 8);
          frame[19] = static_cast<uint8_t>(length);
          if (length) std::memcpy(frame.data() + kHeader, data, length);
        }
      }
    }
    if (!carrier) {
      int w = co_await waitAny(until, wake.get(), self->ctxDone_.get());
      if (w == -1) {
        std::lock_guard lock(self->mu_);
        // Makes the delay count as elapsed on the next pass, so the held acknowledgement goes out.
        self->ackSent_ = {};
      }
      continue;
    }
    Error err = co_await carrier->Write(std::span<const uint8_t>(frame.data(), kHeader + length));
    if (err) {
      self->lose(carrier);
      continue;
    }
    {
      std::lock_guard lock(self->mu_);
      // The carrier changed during the write. The cursor must not advance, since the next pass
      // rewinds it for the new carrier.
      if (self->epoch_ != epoch) continue;
    }
    lastAck = ackValue;
    cursor += length;
    sentOnCarrier = true;
  }
}

// Allows one reader at a time. readBuf_ points into frameBuf_, so the next frame is read only
// after the last one has been handed out in full.
asio::awaitable<Result<size_t>> ResumeStream::Read(std::span<uint8_t> buffer) {
  if (buffer.empty()) co_return size_t{0};
  for (;;) {
    if (!readBuf_.empty()) {
      const size_t n = std::min(buffer.size(), readBuf_.size());
      std::memcpy(buffer.data(), readBuf_.data(), n);
      readBuf_ = readBuf_.subspan(n);
      co_return n;
    }
    CarrierPtr carrier;
    uint64_t epoch;
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || ctx_.Done()) co_return ErrClosed;
      carrier = c_;
      epoch = epoch_;
      wake = changed_;
    }
    if (!carrier) {
      co_await waitAny(std::nullopt, wake.get(), ctxDone_.get());
      continue;
    }
    if (frameBuf_.empty()) frameBuf_.resize(kChunk);
    std::array<uint8_t, kHeader> header;
    if (Error err = co_await readFullAsync(*carrier, header)) {
      lose(carrier);
      continue;
    }
    const uint64_t offset = getU64(std::span<const uint8_t>(header).subspan(0, 8));
    const uint64_t ack = getU64(std::span<const uint8_t>(header).subspan(8, 8));
    const uint32_t length = getU32(std::span<const uint8_t>(header).subspan(16, 4));
    if (length > kChunk) {
      Close();
      co_return ErrProtocol;
    }
    if (length > 0) {
      if (Error err =
              co_await readFullAsync(*carrier, std::span<uint8_t>(frameBuf_.data(), length))) {
        lose(carrier);
        continue;
      }
    }
    bool bad = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return ErrClosed;
      // A frame from a replaced carrier is dropped whole. received_ has not moved, so the peer
      // sends its bytes again.
      if (epoch_ != epoch) continue;
      lastInput_ = Clock::now();
      // An acknowledgement of bytes never sent, an offset that overflows or a gap before the data
      // breaks the stream, and no resend could repair it.
      if (ack > sent_ || offset > std::numeric_limits<uint64_t>::max() - length ||
          (length > 0 && offset > received_)) {
        bad = true;
      } else {
        if (ack > acked_) {
          acked_ = ack;
          pending_.acknowledge(ack);
        }
        if (length > 0 && offset + length > received_) {
          // A resend may overlap what has arrived. With received_ at 1000, a frame at offset 900
          // of 300 bytes skips 100, yields 200 and moves received_ to 1200.
          const size_t skip = static_cast<size_t>(received_ - offset);
          readBuf_ = std::span<const uint8_t>(frameBuf_.data() + skip, length - skip);
          received_ = offset + length;
        }
        releaseLocked();
      }
    }
    if (bad) {
      Close();
      co_return ErrProtocol;
    }
  }
}

asio::awaitable<void> ResumeStream::watchStall(std::shared_ptr<ResumeStream> self) {
  for (;;) {
    if (const auto awaited = co_await sleepFor(*self->ctxDone_, 1s); awaited) co_return;
    CarrierPtr stalled;
    {
      std::lock_guard lock(self->mu_);
      const auto now = Clock::now();
      // Needs unacknowledged data as well as five seconds without a frame; an idle stream gets no
      // answers and would otherwise lose a good carrier.
      if (self->c_ && self->pending_.bytes() > 0 && now - self->lastInput_ > 5s &&
          now - self->lastWrite_ > 5s)
        stalled = self->c_;
    }
    if (stalled) self->lose(stalled);
  }
}

asio::awaitable<void> ResumeStream::closer(std::shared_ptr<ResumeStream> self) {
  co_await waitAny(std::nullopt, self->ctxDone_.get());
  self->Close();
}

// Bytes not yet acknowledged are discarded, not flushed. Later calls return no error and do
// nothing.
Error ResumeStream::Close() {
  CarrierPtr carrier;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    carrier = std::move(c_);
    pending_.clear();
    releaseLocked();
  }
  cancel_();
  if (carrier) return carrier->Abort();
  return {};
}

}  // namespace orvix::protocol
