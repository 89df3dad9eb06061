/*
 * Runs many TCP and UDP flows over one carrier, as the side that opens them. newSession shakes
 * hands, may wrap the carrier in a resume stream, then starts the coroutines. Outgoing frames wait
 * in bounded queues, or as merged state for pings and credits; the writer sends them in batches,
 * while the reader passes incoming frames to handleLocked. Cumulative credit limits meter both
 * directions, per session and per flow. Functions ending in Locked need mu_ held. The first
 * failure recorded by failWithClose ends all flows, and watcher then closes the carrier.
 */
#include "core/protocol/session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "core/protocol/flow.h"
#include "core/protocol/frame_io.h"
#include "core/protocol/resume_stream.h"

namespace orvix::protocol {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Maintenance runs every 50 ms while credit waits to be granted, every 250 ms with open flows but
// no such credit, and every 500 ms without flows. The last is also the shortest idle sleep.
constexpr auto kMaintenanceActive = 50ms;
constexpr auto kMaintenanceQuiet = 250ms;
constexpr auto kMaintenanceIdle = 500ms;
// The longest a paced flow's grant counts since its last one.
constexpr auto bulkPaceSpan = 200ms;
constexpr uint64_t kResumeBufferMax = 2097152;

Frame sessionFrame(Type type, std::vector<uint8_t> payload = {}) {
  Frame f;
  f.Type = type;
  f.Payload = std::move(payload);
  return f;
}

Frame flowFrame(Type type, uint64_t id, std::vector<uint8_t> payload = {}) {
  Frame f;
  f.Type = type;
  f.FlowID = id;
  f.Payload = std::move(payload);
  return f;
}

std::vector<uint8_t> textBytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Two digits make one byte, so "1f" gives 31. Digits must be lowercase, which is not checked here;
// an odd last digit is left out.
std::vector<uint8_t> hexBytes(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

uint64_t unixNanoToken() {
  auto t = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // Zero in pingToken_ means that no ping is outstanding, so a token must not be zero.
  return t == 0 ? 1 : t;
}

int64_t wholeMs(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool isFlowData(Type t) {
  return t == Type::Data || t == Type::Datagram;
}

Error codeError(std::span<const uint8_t> payload) {
  return Error::FromCode(static_cast<Code>(getU16(payload)));
}

}  // namespace

// ---- creation and end ------------------------------------------------------

Session::Session(Context parent, CarrierPtr carrier, Options options)
    : executor_(carrier->executor()),
      options_(std::move(options)),
      carrier_(carrier),
      base_(std::move(carrier)) {
  // At this point carrier_ and base_ are the same. newSession may later put a resume stream in
  // carrier_, while base_ stays the carrier the handshake used.
  std::tie(ctx_, cancel_) = WithCancel(parent);
  scopeDone_ = Signal::whenDone(executor_, ctx_);
  done_ = Signal::make(executor_);
  changed_ = Signal::make(executor_);
  writerWake_ = Signal::make(executor_);
  maintenanceWake_ = Signal::make(executor_);
  lastActivity_ = lastReceived_ = now();
}

Session::~Session() {
  cancel_();
}

// Returns a session only when its handshake is done and its coroutines are started. Limits that
// fail validation return before a Session exists and leave the carrier open with the caller; a
// failed handshake aborts it.
asio::awaitable<Result<SessionPtr>> newSession(Context parent, CarrierPtr carrier,
                                               const Options& given) {
  // A by-value aggregate parameter is miscopied into the coroutine frame by
  // g++ 12; copy it here instead.
  Options options = given;
  // An empty protocol name stands for limits not given, and the whole set is then replaced by the
  // defaults.
  if (options.Limits.protocol.empty()) options.Limits = defaultLimits();
  if (options.Resume && !options.Limits.hasFeature(feature::CarrierResume)) {
    auto features = options.Limits.features;
    features.emplace_back(feature::CarrierResume);
    options.Limits.features = std::move(features);
  }
  if (options.Guard && !options.Limits.hasFeature(feature::InitialCredit64K)) {
    auto features = options.Limits.features;
    features.emplace_back(feature::InitialCredit64K);
    options.Limits.features = std::move(features);
  }
  if (Error err = options.Limits.Validate(false)) co_return err;

  SessionPtr s(new Session(parent, carrier, std::move(options)));
  s->proposal_ = s->options_.Limits;
  // Must run before the handshake: the timeout only cancels the context, and it is watcher that
  // then aborts the carrier and so frees a handshake stuck in a read.
  asio::co_spawn(s->executor_, Session::watcher(s), asio::detached);

  // A handshake that outlives its time has its carrier aborted under it.
  asio::steady_timer timer(s->executor_, s->options_.handshakeTimeout);
  // Held weakly, so that the timer does not keep a finished session alive.
  std::weak_ptr<Session> weak = s;
  timer.async_wait([weak](asio::error_code ec) {
    if (ec) return;
    if (auto live = weak.lock()) live->cancel_();
  });
  Error err = co_await s->handshake();
  timer.cancel();
  if (err) {
    s->cancel_();
    carrier->Abort();
    co_return err;
  }
  // The timeout may fire just as the handshake succeeds. The session is then already cancelled and
  // must not be handed out.
  if (s->ctx_.Done()) {
    s->cancel_();
    co_return s->ctx_.Err();
  }
  const Limits& l = s->limits_;
  if (l.hasFeature(feature::CarrierResume)) {
    // The peer selected resumption but there is no way to dial again. Going on without it would
    // leave the two ends with different framing on the carrier.
    if (!s->options_.resumeDial) {
      s->cancel_();
      co_return Error::FromCode(Code::FeatureUnsupported);
    }
    auto dial = s->options_.resumeDial;
    Limits selected = l;
    // Captures copies of the dial function and the limits, not the session, so the resume stream
    // that keeps this function does not hold the session in a cycle.
    Redial redial = [dial, selected](Context ctx) { return dial(std::move(ctx), selected); };
    s->resume_ = ResumeStream::make(s->ctx_, carrier,
                                    std::min<uint64_t>(l.connection_window, kResumeBufferMax),
                                    std::move(redial));
    std::lock_guard lock(s->mu_);
    s->carrier_ = s->resume_;
  }
  {
    std::lock_guard lock(s->mu_);
    s->sendLimit_ = s->recvLimit_ = l.connection_window;
    // Only the receiving side starts small. For a window of 1048576, recvLimit_ starts at 65536
    // while sendLimit_ keeps the full window, and later credit frames raise the peer's allowance.
    if (l.hasFeature(feature::InitialCredit64K))
      s->recvLimit_ = std::min<uint64_t>(s->recvLimit_, 65536);
  }
  if (s->options_.Guard) {
    s->guard_ = s->options_.Guard;
    asio::co_spawn(s->executor_, Session::guardRelease(s), asio::detached);
  }
  s->start();
  co_return s;
}

// Sends Hello, expects Settings and answers with Ready, whose payload is the chosen session id as
// raw bytes. The selection is checked against the proposal before Ready confirms it, and limits_
// is set only after Ready was written. It uses base_, since resume framing starts after the
// handshake.
asio::awaitable<Error> Session::handshake() {
  Limits hello = proposal_;
  hello.session_id.clear();
  // Frames are built before the co_await: g++ 12 mishandles class temporaries
  // inside an awaited expression.
  const Frame helloFrame = sessionFrame(Type::Hello, textBytes(hello.MarshalJSON()));
  if (Error err = co_await writeFrameAsync(*base_, helloFrame)) co_return err;
  auto reply = co_await readFrameAsync(*base_, kControlPayloadMax, false);
  if (!reply) co_return reply.error();
  const Frame& f = reply.value();
  if (f.Type == Type::SessionError) co_return codeError(f.Payload);
  if (f.Type != Type::Settings) co_return ErrProtocol;
  auto selected = parseLimits(
      std::string_view(reinterpret_cast<const char*>(f.Payload.data()), f.Payload.size()), true);
  if (!selected) co_return selected.error();
  if (Error err = validateSelected(proposal_, selected.value())) co_return err;
  const Frame ready = sessionFrame(Type::Ready, hexBytes(selected.value().session_id));
  if (Error err = co_await writeFrameAsync(*base_, ready)) co_return err;
  limits_ = std::move(selected).value();
  co_return Error{};
}

// Joins a new carrier to an existing session by sending that session's id as resume_id in the same
// three-step exchange. It changes no Session state, so the session can go on while a redial runs
// it.
asio::awaitable<Error> resumeHandshake(Carrier& carrier, const Limits& negotiated) {
  Limits proposal = negotiated;
  proposal.resume_id = negotiated.session_id;
  proposal.session_id.clear();
  proposal.udp_idle_ms = 0;
  proposal.idle_ping_ms = 0;
  proposal.required_features = {std::string(feature::CarrierResume)};
  const Frame hello = sessionFrame(Type::Hello, textBytes(proposal.MarshalJSON()));
  if (Error err = co_await writeFrameAsync(carrier, hello)) co_return err;
  auto reply = co_await readFrameAsync(carrier, kControlPayloadMax, false);
  if (!reply) co_return reply.error();
  const Frame& f = reply.value();
  if (f.Type == Type::SessionError) co_return codeError(f.Payload);
  if (f.Type != Type::Settings) co_return ErrProtocol;
  auto selected = parseLimits(
      std::string_view(reinterpret_cast<const char*>(f.Payload.data()), f.Payload.size()), true);
  if (!selected) co_return selected.error();
  // Another id would mean a different session on the peer's side, whose stream offsets have
  // nothing to do with ours.
  if (selected.value().session_id != negotiated.session_id) co_return ErrProtocol;
  if (Error err = validateSelected(proposal, selected.value())) co_return err;
  const Frame ready = sessionFrame(Type::Ready, hexBytes(negotiated.session_id));
  co_return co_await writeFrameAsync(carrier, ready);
}

// Call after limits_, carrier_ and the first credit limits are set: the reader takes the carrier
// and payload limit without the lock, and the coroutines start from these values. Each holds the
// session until it ends.
void Session::start() {
  auto self = shared_from_this();
  asio::co_spawn(executor_, writer(self), asio::detached);
  asio::co_spawn(executor_, drainOverflow(self), asio::detached);
  asio::co_spawn(executor_, reader(self), asio::detached);
  asio::co_spawn(executor_, maintenance(self), asio::detached);
}

// Holds the session until its context ends, then closes the carrier gently or aborts it. With a
// resume stream in carrier_, the carrier from the handshake is aborted too.
asio::awaitable<void> Session::watcher(SessionPtr s) {
  co_await waitAny(std::nullopt, s->scopeDone_.get());
  bool graceful;
  CarrierPtr carrier;
  {
    std::lock_guard lock(s->mu_);
    graceful = s->gracefulClose_;
    carrier = s->carrier_;
  }
  if (graceful)
    carrier->Close();
  else
    carrier->Abort();
  if (carrier != s->base_) s->base_->Abort();
}

// The guard knows a session by its address. The entry is taken out while the session still exists,
// so a later one at the same address does not inherit it.
asio::awaitable<void> Session::guardRelease(SessionPtr s) {
  co_await waitAny(std::nullopt, s->done_.get());
  s->guard_->forget(s.get());
}

Error Session::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Session::Close() {
  failWithClose(ErrClosed, true);
}

// Only the first call has an effect, so Err keeps the original cause. Do not call it with mu_
// held. Flows are taken out under the lock and cancelled after it, and gracefulClose_ is set
// before cancel_, because watcher reads it once the context ends.
void Session::failWithClose(Error err, bool graceful) {
  std::vector<FlowPtr> flows;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err ? err : ErrClosed;
    gracefulClose_ = graceful && !ctx_.Done();
    for (auto& [id, f] : flows_) {
      f->queue_.clear();
      f->queuedBytes_ = 0;
      f->readPending_ = 0;
      flows.push_back(f);
    }
    flows_.clear();
    openFlows_ = 0;
    releaseChangedLocked();
    wakeWriterLocked();
  }
  for (auto& f : flows) f->cancel_();
  done_->fire();
  cancel_();
  // The writer stops at the cancel without writing what is queued. Release it
  // now: if the loop ends before the writer runs again, a queued frame's flow
  // would keep the session alive for good.
  releaseQueuedData();
}

// Returns true when a ping is on its way, whether new or from before; a second one is not sent
// while the first is unanswered, since only one token is kept. False means the session has ended.
bool Session::Probe() {
  std::lock_guard lock(mu_);
  if (err_) return false;
  if (pingToken_ != 0) return true;
  pingToken_ = unixNanoToken();
  pingQueuedAt_ = now();
  pingAt_ = {};
  ++probes_;
  controlLocked(sessionFrame(Type::Ping, putU64(pingToken_)));
  return true;
}

int Session::Transport() const {
  std::lock_guard lock(mu_);
  return carrier_->Raw();
}

bool Session::ExitHints() const {
  return limits_.routing_revision != 0 && limits_.hasFeature(feature::ExitHint);
}

bool Session::RecoverCarrier() {
  if (!resume_) return false;
  resume_->recoverCarrier();
  return true;
}

bool Session::CarrierAttached() const {
  return !resume_ || resume_->attached();
}

// Installs a fresh signal before firing the old one, so a waiter that copied the old signal under
// mu_ wakes and later ones wait for the next change.
void Session::releaseChangedLocked() {
  auto old = changed_;
  changed_ = Signal::make(executor_);
  old->fire();
}

void Session::wakeWriterLocked() {
  auto old = writerWake_;
  writerWake_ = Signal::make(executor_);
  old->fire();
}

// ---- queues ----------------------------------------------------------------

void Session::controlOwned(Frame frame, FlowPtr owner) {
  // Pings and credits are merged into state and take no queue room. Other frames go to controls_,
  // then to overflow_, and when both are full the session fails: losing a control frame would
  // leave the two ends disagreeing about a flow. The failure is raised after the lock, which
  // failWithClose takes itself.
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (frame.Type == Type::Ping || frame.Type == Type::ConnectionCredit ||
        frame.Type == Type::FlowCredit) {
      controlLocked(frame);
      return;
    }
    if (ctx_.Done()) return;
    if (controls_.size() < kControlQueue) {
      controls_.push_back(Outbound{std::move(frame), nullptr, nullptr, std::move(owner)});
      wakeWriterLocked();
    } else if (overflow_.size() < kControlQueue) {
      overflow_.push_back(Outbound{std::move(frame), nullptr, nullptr, std::move(owner)});
      releaseChangedLocked();
    } else {
      full = true;
    }
  }
  if (full) failWithClose(Error::FromCode(Code::LimitExceeded), false);
}

// Keeps just the newest value of each kind. Credit limits are cumulative, so limits of 1000 and
// then 3000 set before the writer runs leave as one frame with 3000, and credits cannot fill a
// queue.
void Session::controlLocked(const Frame& frame) {
  switch (frame.Type) {
    case Type::Ping:
      if (getU64(frame.Payload) == pingToken_) pingPending_ = true;
      break;
    case Type::ConnectionCredit:
      creditPending_ = std::max(creditPending_, getU64(frame.Payload));
      break;
    case Type::FlowCredit:
      // A flow that has ended needs no more credit, so its update is left out.
      if (auto f = lookupLocked(frame.FlowID); f && !f->terminal_)
        f->creditPending_ = std::max(f->creditPending_, getU64(frame.Payload));
      break;
    default:
      throw std::logic_error("controlLocked requires coalescible state");
  }
  statePending_ = true;
  wakeWriterLocked();
}

// Offers the ping first, then session credit, then one flow's credit. The ping's flag is cleared
// here, but creditSent_ moves only in writeBatch, so the same credit is offered again until it is
// written.
bool Session::nextStateLocked(Frame& out) {
  if (pingPending_) {
    pingPending_ = false;
    out = sessionFrame(Type::Ping, putU64(pingToken_));
    return true;
  }
  if (creditSent_ < creditPending_) {
    out = sessionFrame(Type::ConnectionCredit, putU64(creditPending_));
    return true;
  }
  for (auto& [id, f] : flows_) {
    if (!f->terminal_ && f->creditSent_ < f->creditPending_) {
      out = flowFrame(Type::FlowCredit, id, putU64(f->creditPending_));
      return true;
    }
  }
  return false;
}

FlowPtr Session::lookupLocked(uint64_t id) const {
  auto it = flows_.find(id);
  return it == flows_.end() ? nullptr : it->second;
}

void Session::unreserve(const Outbound& o) {
  if (isFlowData(o.frame.Type)) unreserveCharge(o.frame.FlowID, chargeOf(o.frame.Payload.size()));
}

// Gives back send credit reserved for data that will not be written. The flow may have left the
// table already, in which case only the session's share is returned. Waiting senders are then
// woken.
void Session::unreserveCharge(uint64_t flowID, uint64_t charge) {
  std::lock_guard lock(mu_);
  sent_ -= std::min(sent_, charge);
  if (auto f = lookupLocked(flowID)) f->sent_ -= std::min(f->sent_, charge);
  releaseChangedLocked();
}

// Counts bytes as consumed and grants them back in batches: with a window of 1048576, a credit
// frame is due after 262144 released bytes. Smaller rests are left to maintenance. With a guard,
// flushCreditLocked decides instead. False means the limit would overflow and the session was
// cancelled.
bool Session::releaseConnectionLocked(uint64_t n) {
  released_ += n;
  consumed_ += n;
  if (maintenanceResting_ && n > 0) wakeMaintenanceLocked();
  if (guard_) {
    flushCreditLocked(false);
  } else if (released_ >= limits_.connection_window / 4) {
    if (recvLimit_ > kU64Max - released_) {
      cancel_();
      return false;
    }
    recvLimit_ += released_;
    released_ = 0;
    controlLocked(sessionFrame(Type::ConnectionCredit, putU64(recvLimit_)));
  }
  return true;
}

// Charges count for both the flow and the session. An ended flow still returns its bytes to the
// session, but gets no more credit of its own.
void Session::releaseLocked(Flow& flow, uint64_t n) {
  flow.released_ += n;
  flow.consumed_ += n;
  if (!releaseConnectionLocked(n)) return;
  // A held flow gets its credit back in quarters of its allowance: in
  // quarters of the full window it would run dry and wait for maintenance.
  const uint64_t step =
      std::min<uint64_t>(limits_.stream_window, flowAllowanceLocked(flow, flow.window_)) / 4;
  if (!flow.terminal_ && flow.released_ >= step && !creditFlowLocked(flow, now())) {
    cancel_();
  }
}

// A flow that is not held keeps its window. A held one gets the bulk share, raised to
// bulkShareFloor if smaller and never above the window.
uint64_t Session::flowAllowanceLocked(const Flow& flow, uint64_t window) const {
  if (!heldLocked(flow)) return window;
  return std::min(window, std::max(bulkShare_, bulkShareFloor));
}

// Call after the flow has left flows_, since openFlows_ is read from the table's size. A TCP flow
// counts as small only if both directions stayed within bulkFlowCharge.
void Session::flowEndedLocked(const Flow& flow) {
  openFlows_ = flows_.size();
  if (!flow.udp_ && flow.received_ <= bulkFlowCharge && flow.sent_ <= bulkFlowCharge) ++smallEnded_;
}

// A flow becomes held once it has received more than bulkFlowCharge while a share is set. Short
// transfers and UDP flows are thus not slowed.
bool Session::heldLocked(const Flow& flow) const {
  return bulkShare_ != 0 && !flow.udp_ && flow.received_ > bulkFlowCharge;
}

// Sets the flow's limit to consumed bytes plus its allowance, and queues a frame only if that
// raises it. Consumed 100000 with allowance 262144 gives 362144. False means the sum would
// overflow, and the caller must end the session.
bool Session::creditFlowLocked(Flow& flow, Clock::time_point at) {
  // A download's bytes in flight sit in the node's socket, its pipe, sshd
  // and the carrier's socket buffers, which together hold more than the
  // initial window: a flow held to it waits for credit however fast the
  // path is. The node widens its own flows' windows the same way.
  const uint64_t window = std::max<uint64_t>(flow.window_, limits_.max_stream_window);
  const uint64_t allowance = flowAllowanceLocked(flow, window);
  if (flow.consumed_ > kU64Max - allowance) {
    return false;
  }
  flow.window_ = window;
  flow.released_ = 0;
  flow.creditAt_ = at;
  uint64_t limit = flow.consumed_ + allowance;
  if (bulkPace_ != 0 && heldLocked(flow)) {
    // Paced: what the pace grants since the last grant, counted over at
    // most bulkPaceSpan, so that a rest saves up no burst.
    const auto since = std::min<Clock::duration>(at - flow.pacedAt_, bulkPaceSpan);
    // At a pace of 1000000 bytes per second, 50 ms since the last grant allow 50000 more bytes,
    // and a rest of three seconds allows 200000, not 3000000.
    const double grant = double(bulkPace_) * std::chrono::duration<double>(since).count();
    limit = std::min(limit, flow.recvLimit_ + static_cast<uint64_t>(grant));
  }
  // pacedAt_ stays put when nothing is granted, so the time waited still counts for the next
  // grant.
  if (limit <= flow.recvLimit_) return true;  // held: what it has is enough
  flow.pacedAt_ = at;
  flow.recvLimit_ = limit;
  controlLocked(flowFrame(Type::FlowCredit, flow.id_, putU64(flow.recvLimit_)));
  return true;
}

// Zero turns the share or the pace off. A tighter setting takes hold as later grants come out
// smaller; a wider one is granted at once, so that flows waiting for credit need not wait for the
// next tick.
void Session::SetBulkShare(uint64_t bytes, uint64_t pace) {
  std::lock_guard lock(mu_);
  if ((bytes == bulkShare_ && pace == bulkPace_) || err_) return;
  const bool wider = (bulkShare_ != 0 && (bytes == 0 || bytes > bulkShare_)) ||
                     (bulkPace_ != 0 && (pace == 0 || pace > bulkPace_));
  bulkShare_ = bytes;
  bulkPace_ = pace;
  if (!wider) return;  // granted credit is never taken back
  const auto t = now();
  for (auto& [id, f] : flows_) {
    // Passes over flows whose limit would not rise under the new share.
    if (f->terminal_ || f->udp_ ||
        f->consumed_ + flowAllowanceLocked(
                           *f, std::max<uint64_t>(f->window_, limits_.max_stream_window)) <=
            f->recvLimit_)
      continue;
    if (!creditFlowLocked(*f, t)) {
      cancel_();
      return;
    }
  }
}

// Sets the limit from consumed bytes, because the guard's window changes between calls; a smaller
// window just grants nothing until consumption catches up. With consumed 500000, window 200000,
// limit 650000 and 30000 released, a normal call waits, as less than 50000 is released and 150000
// is outstanding. Maintenance raises the limit to 700000.
void Session::flushCreditLocked(bool maintenance) {
  const uint64_t w = guard_->muxWindow(this, limits_.connection_window, !flows_.empty());
  if (recvLimit_ >= consumed_ + w) return;
  const uint64_t outstanding = recvLimit_ - std::min(consumed_, recvLimit_);
  if (!maintenance && released_ < w / 4 && outstanding >= w / 2) return;
  recvLimit_ = consumed_ + w;
  released_ = 0;
  controlLocked(sessionFrame(Type::ConnectionCredit, putU64(recvLimit_)));
}

// Returns the charge of everything received but not read. Without it each flow ended early would
// shrink the session's receive window for good.
void Session::discardLocked(Flow& flow) {
  uint64_t charge = flow.readPending_;
  flow.readPending_ = 0;
  for (auto& c : flow.queue_) charge += c.charge;
  flow.queue_.clear();
  flow.queuedBytes_ = 0;
  if (charge > 0) releaseLocked(flow, charge);
}

// Compares the flow itself and not just its id, so a second call, or one after the reader erased
// it, does nothing.
void Session::remove(const FlowPtr& flow) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(flow->id_);
  if (it == flows_.end() || it->second != flow) return;
  discardLocked(*flow);
  flows_.erase(it);
  flowEndedLocked(*flow);
  flow->cancel_();
  flow->releaseLocked();
}

// The first flow ends maintenance's idle sleep, which may otherwise last until the next ping is
// due.
FlowPtr Session::newFlowLocked(uint64_t id, bool udp) {
  FlowPtr f(new Flow(shared_from_this(), id, udp));
  f->sendLimit_ = f->recvLimit_ = f->window_ = limits_.stream_window;
  f->lastActivity_ = f->creditAt_ = now();
  flows_[id] = f;
  openFlows_ = flows_.size();
  if (flows_.size() == 1) wakeMaintenanceLocked();
  return f;
}

void Session::wakeMaintenanceLocked() {
  maintenanceResting_ = false;
  auto old = maintenanceWake_;
  maintenanceWake_ = Signal::make(executor_);
  old->fire();
}

// ---- writer ----------------------------------------------------------------

bool Session::shouldDropLocked(const Outbound& o, FlowPtr& flow) {
  // A frame can outlive its flow in the queue. Data, FIN and flow credit need a live flow. Answers
  // and resets are also compared with the flow that queued them, and a reset is dropped once a
  // Close has gone out. Open and Close frames are sent regardless.
  const Type t = o.frame.Type;
  if (o.frame.FlowID != 0) flow = lookupLocked(o.frame.FlowID);
  if (t == Type::Data || t == Type::Datagram || t == Type::FIN || t == Type::FlowCredit)
    return !flow || flow->terminal_;
  if (o.owner && t == Type::OpenOK) return flow != o.owner || o.owner->terminal_;
  if (o.owner && (t == Type::OpenErr || t == Type::Reset))
    return flow != o.owner || o.owner->closeSent_;
  return false;
}

// Control frames go ahead of data, but after eight of them one data frame gets its turn, so
// neither starves. Within the control part, stateTurn alternates pings and credits with queued
// frames. Leaving the loop releases what is still queued.
asio::awaitable<void> Session::writer(SessionPtr s) {
  int burst = 0;
  bool stateTurn = true;
  std::vector<Outbound> batch, dropped;
  for (;;) {
    std::shared_ptr<Signal> wake;
    size_t bytes = 0;
    {
      std::lock_guard lock(s->mu_);
      if (s->ctx_.Done()) break;
      // Frames are taken in the order one write per frame would send them;
      // those taken in one turn leave in one carrier write.
      while (bytes < kWriteBatchBytes) {
        Outbound o;
        bool have = false, fromData = false, fromState = false;
        if (burst >= 8) {
          if (!s->data_.empty()) {
            o = std::move(s->data_.front());
            s->data_.pop_front();
            have = fromData = true;
          }
          burst = 0;
        }
        if (!have) {
          Frame f;
          if (stateTurn && s->nextStateLocked(f)) {
            o.frame = std::move(f);
            have = fromState = true;
            stateTurn = false;
          } else if (!s->controls_.empty()) {
            o = std::move(s->controls_.front());
            s->controls_.pop_front();
            have = true;
            stateTurn = true;
            // Taking a frame made room, which drainOverflow or an open waiting for the control
            // queue may be looking for.
            if (s->controlWaiters_ > 0 || !s->overflow_.empty()) s->releaseChangedLocked();
          } else if (s->nextStateLocked(f)) {
            o.frame = std::move(f);
            have = fromState = true;
            stateTurn = false;
          }
          if (have) ++burst;
        }
        if (!have && !s->data_.empty()) {
          o = std::move(s->data_.front());
          s->data_.pop_front();
          have = fromData = true;
          burst = 0;
        }
        if (!have) break;
        if (fromData && (s->dataWaiters_ > 0 || s->roomWaiters_ > 0)) s->releaseChangedLocked();
        FlowPtr flow;
        if (s->shouldDropLocked(o, flow)) {
          dropped.push_back(std::move(o));
          continue;
        }
        bytes += HeaderSize + o.frame.Payload.size();
        batch.push_back(std::move(o));
        // A state frame counts as sent only once written; until then the
        // state would offer it again.
        if (fromState) break;
      }
      // Marks when this write began; maintenance ends the session if it is still unfinished after
      // three ping intervals.
      if (!batch.empty())
        s->writeStarted_ = s->now();
      else if (dropped.empty())
        wake = s->writerWake_;
    }
    // Done after the lock, since unreserve takes mu_ itself. A dropped frame still gives back its
    // reservation and buffer and completes its sender, who would otherwise wait for good.
    for (auto& o : dropped) {
      s->unreserve(o);
      if (o.pool) o.pool->put(std::move(o.frame.Payload));
      if (o.done) o.done->complete(ErrClosed);
    }
    dropped.clear();
    if (batch.empty()) {
      if (wake) co_await waitAny(std::nullopt, wake.get(), s->scopeDone_.get());
      continue;
    }
    Error err = co_await s->writeBatch(batch);
    batch.clear();
    if (err) break;
  }
  s->releaseQueuedData();
}

// Writes the batch as one gathered write, and only then updates counters and flow state, so these
// describe what the carrier accepted. An invalid frame cuts the batch: frames before it are still
// written, then the session fails.
asio::awaitable<Error> Session::writeBatch(std::vector<Outbound>& batch) {
  // Headers and payloads go to the carrier as they are, without a copy.
  std::vector<std::array<uint8_t, HeaderSize>> headers(batch.size());
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(2 * batch.size());
  Error err;
  size_t valid = 0;
  for (; valid < batch.size(); ++valid) {
    const Frame& frame = batch[valid].frame;
    if ((err = frame.validate(HardMaxPayload, true))) break;
    encodeHeader(frame, headers[valid].data());
    pieces.emplace_back(headers[valid]);
    if (!frame.Payload.empty()) pieces.emplace_back(frame.Payload);
  }
  if (valid > 0) {
    const std::span<const std::span<const uint8_t>> all(pieces);
    Error written = co_await carrier_->WriteGather(all);
    if (written) {
      err = std::move(written);
      // After a failed write it is unknown how much left, so no frame counts as sent.
      valid = 0;
    }
  }
  std::vector<FlowPtr> finished;
  {
    std::lock_guard lock(mu_);
    // Left set after an error.
    if (!err) writeStarted_ = {};
    if (valid > 0) lastActivity_ = now();
    for (size_t i = 0; i < valid; ++i) {
      const Frame& frame = batch[i].frame;
      const size_t length = frame.Payload.size();
      wireSent_ += length + HeaderSize;
      FlowPtr flow = frame.FlowID ? lookupLocked(frame.FlowID) : nullptr;
      switch (frame.Type) {
        case Type::ConnectionCredit:
          // Credit may have grown during the write. Recording the written value, and not
          // creditPending_, lets the newer one be offered next.
          creditSent_ = std::max(creditSent_, getU64(frame.Payload));
          break;
        case Type::FlowCredit:
          if (flow) flow->creditSent_ = std::max(flow->creditSent_, getU64(frame.Payload));
          break;
        case Type::Data:
        case Type::Datagram:
          dataWritten_ += chargeOf(length);
          break;
        case Type::Ping:
          if (getU64(frame.Payload) == pingToken_) pingAt_ = now();
          break;
        case Type::FIN:
          if (flow) {
            flow->finWritten_ = true;
            // Collected here and finished after the lock and the completions.
            finished.push_back(flow);
          }
          break;
        case Type::OpenTCP:
        case Type::OpenUDP:
        case Type::OpenErr:
          if (flow) flow->openWritten_ = true;
          break;
        default:
          break;
      }
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    Outbound& o = batch[i];
    if (o.pool) o.pool->put(std::move(o.frame.Payload));
    if (o.done) o.done->complete(i < valid ? Error{} : err);
  }
  if (err) {
    failWithClose(err, false);
    co_return err;
  }
  for (auto& flow : finished) flow->finish();
  co_return Error{};
}

// Runs from both failWithClose and the writer's end. The queues are swapped out under the lock, so
// whichever call comes second finds them empty, and no frame is released or completed twice.
void Session::releaseQueuedData() {
  std::deque<Outbound> left;
  // Queued frames that name their flow hold it, and the flow holds the
  // session: with the writer gone they would keep both alive for good.
  decltype(controls_) controls;
  decltype(overflow_) overflow;
  {
    std::lock_guard lock(mu_);
    controls.swap(controls_);
    overflow.swap(overflow_);
    left.swap(data_);
    for (auto& o : left) {
      if (!isFlowData(o.frame.Type)) continue;
      const uint64_t charge = chargeOf(o.frame.Payload.size());
      sent_ -= std::min(sent_, charge);
      if (auto f = lookupLocked(o.frame.FlowID)) f->sent_ -= std::min(f->sent_, charge);
    }
    releaseChangedLocked();
  }
  for (auto& o : left) {
    if (o.pool) o.pool->put(std::move(o.frame.Payload));
    if (o.done) o.done->complete(ErrClosed);
  }
}

// Moves overflow frames into controls_ one by one in their order as room appears. The wake comes
// from changed_, which the writer fires when it takes a control frame while overflow_ is not
// empty.
asio::awaitable<void> Session::drainOverflow(SessionPtr s) {
  for (;;) {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(s->mu_);
      if (s->ctx_.Done()) co_return;
      if (!s->overflow_.empty() && s->controls_.size() < kControlQueue) {
        s->controls_.push_back(std::move(s->overflow_.front()));
        s->overflow_.pop_front();
        s->wakeWriterLocked();
        continue;
      }
      wake = s->changed_;
    }
    co_await waitAny(std::nullopt, wake.get(), s->scopeDone_.get());
  }
}

// ---- reader ----------------------------------------------------------------

asio::awaitable<void> Session::reader(SessionPtr s) {
  // Reads one frame at a time and handles it under the lock. Flows to be aborted are only listed
  // there and aborted after it is released. A read error or a returned error ends the whole
  // session.
  for (;;) {
    auto r = co_await readFrameAsync(*s->carrier_, s->limits_.max_payload, true);
    if (!r) {
      s->failWithClose(r.error(), false);
      co_return;
    }
    std::vector<std::pair<FlowPtr, Code>> aborts;
    Error err;
    {
      std::lock_guard lock(s->mu_);
      err = s->handleLocked(r.value(), aborts);
    }
    for (auto& [flow, code] : aborts) flow->abort(code);
    if (err) {
      s->failWithClose(err, false);
      co_return;
    }
  }
}

Error Session::handleLocked(Frame& frame, std::vector<std::pair<FlowPtr, Code>>& aborts) {
  const auto t = now();
  wireReceived_ += frame.Payload.size() + HeaderSize;
  lastActivity_ = lastReceived_ = lastFrameAt_ = t;
  // An unknown type still counts as traffic and as a sign of life, but is otherwise ignored.
  if (!isKnownType(static_cast<uint8_t>(frame.Type))) return {};
  // Answers a flow's end. controlOwned cannot be used, since mu_ is already held. False means both
  // queues are full, and the callers then end the session.
  auto queueClose = [&](const FlowPtr& f) {
    Outbound o{flowFrame(Type::Close, f->id_), nullptr, nullptr, f};
    if (controls_.size() < kControlQueue) {
      controls_.push_back(std::move(o));
      wakeWriterLocked();
    } else if (overflow_.size() < kControlQueue) {
      overflow_.push_back(std::move(o));
      releaseChangedLocked();
    } else {
      return false;
    }
    return true;
  };
  switch (frame.Type) {
    case Type::Ping: {
      peerPingAt_ = t;
      Outbound o{sessionFrame(Type::Pong, frame.Payload), nullptr, nullptr, nullptr};
      if (controls_.size() < kControlQueue) {
        controls_.push_back(std::move(o));
        wakeWriterLocked();
      } else if (overflow_.size() < kControlQueue) {
        overflow_.push_back(std::move(o));
        releaseChangedLocked();
      } else {
        return Error::FromCode(Code::LimitExceeded);
      }
      return {};
    }
    case Type::Pong: {
      // A Pong must repeat the token of a ping that the writer has already taken. With none
      // outstanding, or one still waiting to be taken, it answers nothing this side sent.
      if (pingToken_ == 0 || pingPending_ || getU64(frame.Payload) != pingToken_)
        return ErrProtocol;
      // The Pong can be handled before writeBatch has recorded the write, so the queuing time
      // stands in for it.
      const auto rtt = t - (pingAt_ != Clock::time_point{} ? pingAt_ : pingQueuedAt_);
      rttLast_ = rtt;
      // The first sample is taken whole, later ones weigh an eighth: 80 ms smoothed and a new 160
      // ms give 90 ms.
      rttSmooth_ = rttSmooth_ == Clock::duration::zero() ? rtt : (rtt + 7 * rttSmooth_) / 8;
      lastPongAt_ = t;
      ++pongs_;
      pingToken_ = 0;
      pingAt_ = pingQueuedAt_ = {};
      return {};
    }
    case Type::GoAway: {
      // The peer is leaving: new flows are refused from now on, while open ones may go on until
      // its delay has passed. The payload holds a two-byte code and a four-byte delay in
      // milliseconds. The timer holds the session weakly.
      if (peerGoAway_) return ErrProtocol;
      peerGoAway_ = draining_ = true;
      const Error code = codeError(std::span(frame.Payload).subspan(0, 2));
      const auto delay = std::chrono::milliseconds(getU32(std::span(frame.Payload).subspan(2, 4)));
      goAwayTimer_ = std::make_shared<asio::steady_timer>(executor_, delay);
      std::weak_ptr<Session> weak = shared_from_this();
      goAwayTimer_->async_wait([weak, code](asio::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->failWithClose(code, false);
      });
      releaseChangedLocked();
      return {};
    }
    case Type::SessionError:
      return codeError(frame.Payload);
    case Type::ConnectionCredit: {
      const uint64_t v = getU64(frame.Payload);
      // The value is a total since the start, not an addition. It may not fall, nor lie more than
      // one window above what was sent: with 5000 sent and a window of 1000, at most 6000.
      if (v < sendLimit_ || v < sent_ || v - sent_ > limits_.connection_window) return ErrProtocol;
      sendLimit_ = v;
      releaseChangedLocked();
      return {};
    }
    case Type::Hello:
    case Type::Settings:
    case Type::Ready:
    case Type::OpenTCP:
    case Type::OpenUDP:
      // The handshake is over, and only this side opens flows.
      return ErrProtocol;
    default:
      break;
  }

  FlowPtr f = lookupLocked(frame.FlowID);
  if (!f) return closedFlowFrameLocked(frame);
  switch (frame.Type) {
    case Type::OpenOK: {
      // The answer crossed an abort from this side, so it is no fault of the peer's.
      if (f->terminal_) return {};
      if (!f->opening_) return ErrProtocol;
      if (frame.Payload.empty() || (frame.Payload[0] != 1 && frame.Payload[0] != 2))
        return ErrProtocol;
      auto bound = DecodeEndpoint(frame.Payload);
      if (!bound) return ErrProtocol;
      f->bound_ = std::move(bound).value();
      f->opening_ = false;
      f->releaseLocked();
      return {};
    }
    case Type::OpenErr: {
      // The flow stays in the table after the Close is queued. Only an answer to a flow that had
      // opened and is still live is a protocol error.
      if (!f->opening_ && !f->terminal_) return ErrProtocol;
      f->opening_ = false;
      f->err_ = codeError(frame.Payload);
      if (!f->terminal_) {
        f->terminal_ = true;
        f->closedAt_ = t;
      }
      f->cancel_();
      f->releaseLocked();
      if (!f->closeSent_) {
        f->closeSent_ = true;
        if (!queueClose(f)) return Error::FromCode(Code::LimitExceeded);
      }
      return {};
    }
    case Type::Data:
    case Type::Datagram:
      return handleDataLocked(frame, f, aborts);
    case Type::FIN:
      if (f->terminal_) return {};
      // A second FIN, one before the open was answered or one on a UDP flow aborts that flow and
      // leaves the session running.
      if (!f->udp_ && !f->opening_ && !f->remoteFIN_) {
        f->remoteFIN_ = true;
        f->releaseLocked();
      } else {
        aborts.emplace_back(f, Code::ProtocolError);
      }
      return {};
    case Type::Reset: {
      const uint16_t code = getU16(frame.Payload);
      // Code zero is an ordinary end, reported as ErrClosed.
      f->err_ = code == 0 ? ErrClosed : Error::FromCode(static_cast<Code>(code));
      discardLocked(*f);
      f->terminal_ = true;
      f->closedAt_ = t;
      f->cancel_();
      // Remembered before the flag is set, so that a Close already sent is not sent again.
      const bool hadClose = f->closeSent_;
      f->closeSent_ = f->peerTerminal_ = true;
      f->releaseLocked();
      if (!hadClose && !queueClose(f)) return Error::FromCode(Code::LimitExceeded);
      flows_.erase(f->id_);
      flowEndedLocked(*f);
      return {};
    }
    case Type::FlowCredit: {
      if (f->terminal_) return {};
      const uint64_t v = getU64(frame.Payload);
      // Measured against max_stream_window and not stream_window, because a peer may widen a flow
      // beyond its initial window.
      if (v < f->sendLimit_ || v < f->sent_ || v - f->sent_ > limits_.max_stream_window)
        return ErrProtocol;
      f->sendLimit_ = v;
      f->releaseLocked();
      return {};
    }
    case Type::Close: {
      // A Close is in order only when the flow has ended or both sides have sent FIN; otherwise it
      // would cut off data.
      if (!f->terminal_ && !(f->localFIN_ && f->remoteFIN_)) {
        aborts.emplace_back(f, Code::ProtocolError);
        return {};
      }
      f->peerTerminal_ = true;
      // Unread data, or a FIN of ours not yet written, keeps the flow in the table. peerTerminal_
      // records that the peer is done.
      if (!f->queue_.empty() || f->readPending_ != 0 || (!f->terminal_ && !f->finWritten_))
        return {};
      const bool hadClose = f->closeSent_;
      f->closeSent_ = true;
      if (!f->terminal_) {
        f->terminal_ = true;
        f->closedAt_ = t;
      }
      f->cancel_();
      f->releaseLocked();
      if (!hadClose && !queueClose(f)) return Error::FromCode(Code::LimitExceeded);
      discardLocked(*f);
      flows_.erase(f->id_);
      flowEndedLocked(*f);
      return {};
    }
    default:
      return ErrProtocol;
  }
}

// A flow leaves the table when either side resets it, while the peer may
// still have its data, FIN or credit on the way: those frames are ignored and
// their charge given back, so one flow's end ends no other. Only ids this
// session opened qualify (odd, up to `high_`); a frame for any other id is
// the peer's fault.
Error Session::closedFlowFrameLocked(const Frame& frame) {
  const bool opened = frame.FlowID % 2 == 1 && frame.FlowID <= high_;
  // A late Close needs no answer, since the flow it names is already gone.
  if (frame.Type == Type::Close && frame.FlowID <= high_) return {};
  if (!opened) return ErrProtocol;
  switch (frame.Type) {
    case Type::Data:
    case Type::Datagram: {
      const uint64_t charge = chargeOf(frame.Payload.size());
      // The flow is gone, but its data still uses session credit. It counts as received and
      // consumed at once, so both ends keep the same totals; data beyond the limit remains an
      // error.
      if (charge > recvLimit_ - std::min(received_, recvLimit_)) return ErrProtocol;
      received_ += charge;
      releaseConnectionLocked(charge);
      return {};
    }
    case Type::FIN:
    case Type::FlowCredit:
    case Type::Reset:
    case Type::OpenOK:
    case Type::OpenErr:
      return {};
    default:
      return ErrProtocol;
  }
}

Error Session::handleDataLocked(Frame& frame, const FlowPtr& f,
                                std::vector<std::pair<FlowPtr, Code>>& aborts) {
  const uint64_t charge = chargeOf(frame.Payload.size());
  // Checks both allowances before counting. With a limit of 1000 and 900 received, a charge up to
  // 100 passes. Exceeding either one ends the session, since the peer has lost count of its
  // credit.
  if (charge > recvLimit_ - std::min(received_, recvLimit_) ||
      charge > f->recvLimit_ - std::min(f->received_, f->recvLimit_))
    return ErrProtocol;
  received_ += charge;
  f->received_ += charge;
  if (f->terminal_) {
    // The application will not read this any more, so its credit goes back at once.
    releaseLocked(*f, charge);
    return {};
  }
  const bool datagram = frame.Type == Type::Datagram;
  const size_t max = datagram ? limits_.max_datagram : limits_.max_tcp_data;
  // Misuse confined to one flow, such as data after FIN or the wrong kind of frame, ends just that
  // flow. The charge is returned first because the payload will not be queued.
  if (f->opening_ || f->remoteFIN_ || datagram != f->udp_ || frame.Payload.size() > max) {
    releaseLocked(*f, charge);
    aborts.emplace_back(f, Code::ProtocolError);
    return {};
  }
  if (f->udp_) {
    // Drops the oldest datagrams to make room, returning their charge. The loop stops at an empty
    // queue, so one datagram above the byte cap is still accepted. TCP data is not dropped; credit
    // bounds it.
    while (!f->queue_.empty() && (f->queue_.size() >= kClientDatagramQueue ||
                                  f->queuedBytes_ + frame.Payload.size() > kDatagramQueueBytes)) {
      const uint64_t dropped = f->queue_.front().charge;
      f->queuedBytes_ -= f->queue_.front().size();
      f->queue_.pop_front();
      releaseLocked(*f, dropped);
    }
  }
  f->queuedBytes_ += frame.Payload.size();
  f->queue_.push_back(Flow::Chunk{std::move(frame.Payload), 0, charge});
  f->lastActivity_ = now();
  f->releaseLocked();
  return {};
}

// ---- opening flows and maintenance ------------------------------------------

asio::awaitable<Result<FlowPtr>> Session::DialContext(Context ctx, std::string_view network,
                                                      std::string_view address) {
  auto endpoint = ParseEndpoint(address);
  if (!endpoint) co_return endpoint.error();
  co_return co_await DialEndpoint(std::move(ctx), network, std::move(endpoint).value());
}

asio::awaitable<Result<FlowPtr>> Session::DialEndpoint(Context ctx, std::string_view network,
                                                       Endpoint endpoint) {
  if (ctx.Done()) co_return ctx.Err();
  co_return co_await openFlow(std::move(ctx), network, std::move(endpoint));
}

asio::awaitable<Result<FlowPtr>> Session::openFlow(Context ctx, std::string_view network,
                                                   Endpoint endpoint) {
  // Opens a flow in three steps: take the gate, queue the open frame, wait for the peer's answer.
  // The id is chosen and the frame queued under the same gate, so open frames enter the queue in
  // rising id order.
  auto callerDone = Signal::whenDone(executor_, ctx);
  // The open gate: one open at a time up to the queuing of its frame.
  for (;;) {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(mu_);
      if (err_ || ctx_.Done()) co_return err_ ? err_ : ErrClosed;
      if (!openGate_) {
        openGate_ = true;
        break;
      }
      wake = changed_;
    }
    int w = co_await waitAny(std::nullopt, wake.get(), scopeDone_.get(), callerDone.get());
    if (w == 2) co_return ctx.Err();
  }
  // Gives the gate up on every early return, or by an explicit call once the frame is queued. It
  // takes mu_, so it must not run while the lock is held.
  struct GateRelease {
    Session* s;
    bool held = true;
    void operator()() {
      if (!held) return;
      held = false;
      std::lock_guard lock(s->mu_);
      s->openGate_ = false;
      s->releaseChangedLocked();
    }
    ~GateRelease() { (*this)(); }
  } gate{this};

  // Checked again, since the wait for the gate may have outlasted the caller.
  if (ctx.Done()) co_return ctx.Err();
  const bool udp = network == "udp";
  if ((network != "tcp" && !udp) ||
      (!endpoint.RoutingDomain.empty() && limits_.routing_revision == 0) ||
      (endpoint.ICMPEcho && !endpoint.RoutingDomain.empty() &&
       !(udp && limits_.hasFeature(feature::RoutedICMP))) ||
      (!endpoint.ExitHint.empty() && !ExitHints()))
    co_return Error::FromCode(Code::FeatureUnsupported);
  auto encoded = endpoint.MarshalBinary();
  if (!encoded) co_return encoded.error();
  if (encoded.value().size() > kMaxV1EndpointSize) co_return ErrEndpointTooLongForV1;

  FlowPtr flow;
  {
    std::lock_guard lock(mu_);
    // Ids are 1, 3, 5 and so on, and are not reused. The last test stops before the next id would
    // wrap round.
    if (err_ || draining_ || flows_.size() >= limits_.max_flows || high_ > kU64Max - 2)
      co_return Error::FromCode(Code::LimitExceeded);
    if (udp && !limits_.hasFeature(feature::UDP))
      co_return Error::FromCode(Code::FeatureUnsupported);
    high_ = high_ == 0 ? 1 : high_ + 2;
    flow = newFlowLocked(high_, udp);
    flow->remote_ = endpoint;
  }
  // Queue the open frame, waiting for room in the control queue.
  Frame open =
      flowFrame(udp ? Type::OpenUDP : Type::OpenTCP, flow->id_, std::move(encoded).value());
  for (;;) {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(mu_);
      if (!err_ && !ctx_.Done() && !ctx.Done() && controls_.size() < kControlQueue) {
        controls_.push_back(Outbound{std::move(open), nullptr, nullptr, flow});
        wakeWriterLocked();
        break;
      }
      wake = changed_;
      // Tells the writer that someone wants room in controls_; without waiters it does not fire
      // changed_ for that.
      ++controlWaiters_;
    }
    int w = ctx.Done() ? 2
            : (err_ || ctx_.Done())
                ? 1
                : co_await waitAny(std::nullopt, wake.get(), scopeDone_.get(), callerDone.get());
    {
      std::lock_guard lock(mu_);
      --controlWaiters_;
    }
    // The open frame was never queued, so the peer knows nothing of the flow and removing it here
    // is enough.
    if (w == 1 || Err()) {
      remove(flow);
      co_return ErrClosed;
    }
    if (w == 2) {
      remove(flow);
      co_return ctx.Err();
    }
  }
  // Other opens may proceed while this one waits for its answer.
  gate();

  for (;;) {
    std::shared_ptr<Signal> wake;
    {
      std::lock_guard lock(mu_);
      if (err_) co_return err_;
      if (flow->err_) co_return flow->err_;
      if (!flow->opening_ && !flow->terminal_) break;
      if (flow->terminal_) co_return ErrClosed;
      wake = flow->changed_;
    }
    // The flow's own signal: an answer for one open wakes no other.
    int w = co_await waitAny(std::nullopt, wake.get(), scopeDone_.get(), callerDone.get());
    if (w == 2) {
      // The open frame was already queued and the peer may have acted on it, so the flow is
      // aborted, not just removed.
      flow->abort(Code::Cancelled);
      co_return ctx.Err();
    }
    if (w == 1) {
      Error e = Err();
      co_return e ? e : ErrClosed;
    }
  }
  // The answer and the caller's cancel came together. The caller gets no flow, so nobody else
  // would end this one.
  if (ctx.Done()) {
    flow->abort(Code::Cancelled);
    co_return ctx.Err();
  }
  co_return flow;
}

// Does what no arriving frame triggers: returns small remainders of credit, grants paced flows
// their share, ends idle UDP flows, pings a silent peer and detects stalls. It then picks how long
// to sleep from what is still due.
asio::awaitable<void> Session::maintenance(SessionPtr s) {
  Clock::duration tick = kMaintenanceActive;
  std::shared_ptr<Signal> wake;
  for (;;) {
    co_await waitAny(Clock::now() + tick, s->scopeDone_.get(), wake.get());
    if (s->ctx_.Done()) break;
    Error fail;
    std::vector<FlowPtr> idle;
    {
      std::lock_guard lock(s->mu_);
      const auto t = s->now();
      const Limits& l = s->limits_;
      if (s->guard_) {
        // Here the guard's window is applied even below the usual thresholds.
        s->flushCreditLocked(true);
      } else if (s->released_ > 0) {
        if (s->recvLimit_ > kU64Max - s->released_) {
          fail = ErrProtocol;
        } else {
          s->recvLimit_ += s->released_;
          s->released_ = 0;
          s->controlLocked(sessionFrame(Type::ConnectionCredit, putU64(s->recvLimit_)));
        }
      }
      for (auto& [id, f] : s->flows_) {
        // A paced flow is granted its pace at every tick.
        const bool paced = s->bulkPace_ != 0 && s->heldLocked(*f);
        // An unpaced flow's remainder waits for half a window or 500 ms since its last grant,
        // which saves credit frames for slow readers.
        if (!f->terminal_ &&
            (paced || (f->released_ > 0 &&
                       (f->released_ >= l.stream_window / 2 || t - f->creditAt_ >= 500ms))) &&
            !s->creditFlowLocked(*f, t)) {
          fail = ErrProtocol;
          break;
        }
        if (f->udp_ && !f->opening_ && !f->terminal_ &&
            t - f->lastActivity_ > std::chrono::milliseconds(l.udp_idle_ms))
          idle.push_back(f);
      }
      const auto ping = std::chrono::milliseconds(l.idle_ping_ms);
      // With idle_ping_ms at 10000, a ping goes out after 10 seconds of silence, a missing Pong
      // fails the session after 20, and a write that does not finish fails it after 30.
      if (s->writeStarted_ != Clock::time_point{} && t - s->writeStarted_ > 3 * ping)
        fail = Error::FromCode(Code::IdleTimeout);
      if (s->pingToken_ != 0) {
        const auto since = s->pingAt_ != Clock::time_point{} ? s->pingAt_ : s->pingQueuedAt_;
        if (t - since > 2 * ping) fail = Error::FromCode(Code::IdleTimeout);
      } else if (t - s->lastReceived_ > ping) {
        s->pingToken_ = unixNanoToken();
        s->pingQueuedAt_ = t;
        s->pingAt_ = {};
        s->controlLocked(sessionFrame(Type::Ping, putU64(s->pingToken_)));
      }
    }
    if (fail) {
      s->failWithClose(fail, false);
      break;
    }
    for (auto& f : idle) f->abort(Code::IdleTimeout);
    {
      // A new lock after the aborts, so the choice of the next sleep sees the flows as they are
      // now.
      std::lock_guard lock(s->mu_);
      wake.reset();
      s->maintenanceResting_ = false;
      if (s->flows_.empty()) {
        tick = kMaintenanceIdle;
        // With nothing to credit, nothing is due before the next ping: an
        // idle carrier sleeps till then, and a flow that opens wakes it. A
        // clock of the caller's own may jump, so it is polled as before.
        if (!s->options_.now && s->released_ == 0 &&
            !(s->guard_ && s->recvLimit_ < s->consumed_ + s->limits_.connection_window)) {
          tick = s->idleSleepLocked();
          wake = s->maintenanceWake_;
        }
      } else if (s->released_ > 0 ||
                 (s->guard_ && s->recvLimit_ < s->consumed_ + s->limits_.connection_window)) {
        tick = kMaintenanceActive;
      } else {
        tick = kMaintenanceQuiet;
        bool udp = false;
        for (auto& [id, f] : s->flows_) {
          if (!f->terminal_ && f->released_ > 0) tick = kMaintenanceActive;
          udp = udp || f->udp_;
        }
        // Connections a desktop keeps open for hours without a byte cost
        // no wake-ups until a ping is due or credit is released. A UDP
        // flow keeps the tick: its datagrams' answers on a leg being moved
        // went unanswered under load when its session rested.
        if (tick == kMaintenanceQuiet && !udp && !s->options_.now) {
          tick = s->idleSleepLocked();
          wake = s->maintenanceWake_;
          // Lets releaseConnectionLocked wake this sleep when bytes are consumed. The sleep
          // without flows needs no flag, as opening the first flow wakes it.
          s->maintenanceResting_ = true;
        }
      }
    }
  }
  // Has no effect if the session has already failed, as the first error is kept.
  s->failWithClose(ErrClosed, false);
}

// Finds the earliest time at which maintenance would have to act. With a 30 s ping interval and
// the last frame 12 s ago, it sleeps 18001 ms. The result is held between 500 ms and one interval,
// so a later deadline is reached in several sleeps.
Clock::duration Session::idleSleepLocked() const {
  const Clock::duration ping = std::chrono::milliseconds(limits_.idle_ping_ms);
  if (ping <= kMaintenanceIdle) return kMaintenanceIdle;
  Clock::time_point due;
  if (pingToken_ != 0) {
    due = (pingAt_ != Clock::time_point{} ? pingAt_ : pingQueuedAt_) + 2 * ping;
  } else {
    due = lastReceived_ + ping;
  }
  if (writeStarted_ != Clock::time_point{}) due = std::min(due, writeStarted_ + 3 * ping);
  // Just past the instant: the checks compare with '>'.
  return std::clamp<Clock::duration>(due - now() + 1ms, kMaintenanceIdle, ping);
}

// ---- diagnostics -------------------------------------------------------------

SessionHealth Session::Health() const {
  // Takes one snapshot under the lock, with every age measured from the same instant.
  std::lock_guard lock(mu_);
  const auto t = now();
  SessionHealth h;
  h.Flows = flows_.size();
  for (const auto& [id, f] : flows_) {
    const auto idle = t - f->lastActivity_;
    // Keeps the smallest idle time, that of the most recently active flow; it stays unset without
    // flows.
    if (!h.FlowIdle || idle < *h.FlowIdle) h.FlowIdle = idle;
  }
  if (pingToken_ != 0) h.PingWait = t - (pingAt_ != Clock::time_point{} ? pingAt_ : pingQueuedAt_);
  h.LastPong = lastPongAt_;
  h.RTT = rttLast_;
  h.SmoothedRTT = rttSmooth_;
  h.RXIdle = t - lastReceived_;
  // Left unset until a first frame has arrived, whereas RXIdle counts from the session's creation.
  if (lastFrameAt_ != Clock::time_point{}) h.FrameIdle = t - lastFrameAt_;
  if (writeStarted_ != Clock::time_point{}) h.WriteStall = t - writeStarted_;
  h.Probes = probes_;
  h.Pongs = pongs_;
  return h;
}

SessionStats Session::Stats() const {
  std::lock_guard lock(mu_);
  const auto t = now();
  SessionStats st;
  st.features = limits_.features;
  st.credit_outstanding = recvLimit_ - std::min(consumed_, recvLimit_);
  // Takes the guard's lock inside mu_, the same order as flushCreditLocked; the reverse order
  // elsewhere could deadlock. The call also advances the guard's estimate.
  st.guard_engaged = guard_ && guard_->Engaged();
  st.flows = flows_.size();
  st.small_flows_ended = smallEnded_;
  st.data_queue = data_.size();
  st.control_queue = controls_.size();
  st.overflow_queue = overflow_.size();
  // Counts credits decided but not yet written: one for the session and one for each live flow
  // that has any.
  st.pending_credits = creditSent_ < creditPending_ ? 1 : 0;
  for (auto& [id, f] : flows_) {
    if (!f->terminal_ && f->creditSent_ < f->creditPending_) ++st.pending_credits;
    if (!f->terminal_ && !f->udp_ && f->received_ > bulkFlowCharge) ++st.bulk_flows;
  }
  st.reserved_sent_bytes = sent_;
  st.wire_sent_bytes = wireSent_;
  st.wire_received_bytes = wireReceived_;
  st.received_charge_bytes = received_;
  st.rx_idle_ms = wholeMs(t - lastReceived_);
  st.write_stall_ms = writeStarted_ != Clock::time_point{} ? wholeMs(t - writeStarted_) : 0;
  st.ping_pending = pingPending_;
  st.ping_sent = pingAt_ != Clock::time_point{};
  st.rtt_ms = wholeMs(rttLast_);
  st.srtt_ms = wholeMs(rttSmooth_);
  if (pingToken_ != 0)
    st.ping_wait_ms = wholeMs(t - (pingAt_ != Clock::time_point{} ? pingAt_ : pingQueuedAt_));
  st.probes = probes_;
  st.pongs = pongs_;
  return st;
}

// Features, outstanding credit, guard state and the two flow-size counts are left out when empty,
// zero or false; the rest is written even at zero. The ordered type keeps the fields in the
// sequence given here.
std::string SessionStats::toJson() const {
  nlohmann::ordered_json j;
  if (!features.empty()) j["features"] = features;
  if (credit_outstanding != 0) j["credit_outstanding"] = credit_outstanding;
  if (guard_engaged) j["guard_engaged"] = true;
  j["flows"] = flows;
  j["data_queue"] = data_queue;
  j["control_queue"] = control_queue;
  j["overflow_queue"] = overflow_queue;
  j["pending_credits"] = pending_credits;
  if (bulk_flows != 0) j["bulk_flows"] = bulk_flows;
  if (small_flows_ended != 0) j["small_flows_ended"] = small_flows_ended;
  j["reserved_sent_bytes"] = reserved_sent_bytes;
  j["wire_sent_bytes"] = wire_sent_bytes;
  j["wire_received_bytes"] = wire_received_bytes;
  j["received_charge_bytes"] = received_charge_bytes;
  j["rx_idle_ms"] = rx_idle_ms;
  j["write_stall_ms"] = write_stall_ms;
  j["ping_pending"] = ping_pending;
  j["ping_sent"] = ping_sent;
  j["rtt_ms"] = rtt_ms;
  j["srtt_ms"] = srtt_ms;
  j["ping_wait_ms"] = ping_wait_ms;
  j["probes"] = probes;
  j["pongs"] = pongs;
  return j.dump();
}

}  // namespace orvix::protocol
