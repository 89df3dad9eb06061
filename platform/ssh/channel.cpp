/*
 * Carries one SSH channel's data, stderr and requests between coroutines that call in and the
 * messages handed to onMessage(). Incoming bytes go into the two queues, and reading them out
 * credits the window back to the server through consumed(). Outgoing bytes are cut into packets by
 * writeGather() within what the server's window allows. Blocked operations share one timer as
 * their signal: message handling changes the state and calls wake(), and each waiter tests its own
 * condition again. The object relies on running on one executor, since no lock guards the flags,
 * windows and queues.
 */
#include "platform/ssh/channel.h"

#include <algorithm>

#include "platform/ssh/client.h"
#include "platform/ssh/error.h"
#include "platform/ssh/messages.h"
#include "platform/ssh/transport.h"

namespace tolvan::ssh {

namespace {
// Outgoing bytes buffered in the transport before a writer waits; enough to
// keep a fast link busy, small enough to bound memory.
constexpr size_t kWriteHighWater = 2 * 1024 * 1024;
// Server requests kept for `nextRequest`; older ones are dropped.
constexpr size_t kMaxQueuedRequests = 64;
}  // namespace

// Members are initialised in declaration order, so transport_ is already set when signal_ asks it
// for the executor; the parameter has been moved from by then and must not be used there.
Channel::Channel(std::shared_ptr<Transport> transport, std::weak_ptr<Connection> connection,
                 uint32_t localId, uint32_t windowSize, uint32_t maxPacket)
    : transport_(std::move(transport)),
      connection_(std::move(connection)),
      localId_(localId),
      windowSize_(windowSize),
      maxPacket_(maxPacket),
      localWindow_(windowSize),
      signal_(transport_->executor()) {
  // A timer that never expires can only complete by cancellation, which turns it into a plain
  // signal.
  signal_.expires_at(asio::steady_timer::time_point::max());
}

Channel::~Channel() = default;

// Cancelling completes the waits pending at this moment, for readers, writers and request callers
// alike. A wake with nobody waiting leaves no trace, so callers must test their condition before
// they wait.
void Channel::wake() {
  signal_.cancel();
}

// Returning means only that something changed, not that the caller's condition holds, hence the
// loops around the calls. The timer's error code is ignored because cancellation is the normal way
// for this wait to end.
asio::awaitable<void> Channel::wait() {
  co_await signal_.async_wait(kAsTuple);
  // A cancelled caller must not spin: the wait above completes on
  // cancellation too.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
}

void Channel::checkError() const {
  if (error_) std::rethrow_exception(error_);
}

void Channel::send(Bytes payload) {
  transport_->send(std::move(payload));
}

// Until this runs remoteWindow_ is 0, so a writer waits instead of sending to an unknown id. The
// cap on the packet size holds for each later chunk.
void Channel::onOpenConfirmation(uint32_t remoteId, uint32_t window, uint32_t maxPacket) {
  remoteId_ = remoteId;
  remoteWindow_ = window;
  remoteMaxPacket_ = std::min(maxPacket, kMaxPeerMaxPacket);
}

// Fills the last block before starting another, so blocks behind the front are full except the
// last. Appending 150 KiB to an empty queue gives blocks of 64, 64 and 22 KiB.
void ByteQueue::append(ByteView data) {
  size_ += data.size();
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      Bytes block = std::move(spare_);
      // Leaves spare_ without capacity, which take() reads as room to keep the next drained block.
      spare_ = {};
      block.reserve(kBlock);
      blocks_.push_back(std::move(block));
    }
    Bytes& last = blocks_.back();
    const size_t n = std::min(data.size(), kBlock - last.size());
    last.insert(last.end(), data.begin(), data.begin() + ptrdiff_t(n));
    data = data.subspan(n);
  }
}

size_t ByteQueue::take(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !blocks_.empty()) {
    Bytes& front = blocks_.front();
    const size_t k = std::min(out.size() - n, front.size() - start_);
    std::copy_n(front.begin() + ptrdiff_t(start_), k, out.begin() + ptrdiff_t(n));
    n += k;
    start_ += k;
    // The front block still has unread bytes, so `out` is full; start_ remembers where the next
    // call goes on. With 10 bytes in front and room for 4, start_ becomes 4 and the block stays.
    if (start_ < front.size()) break;
    start_ = 0;
    if (spare_.capacity() == 0) {
      front.clear();
      spare_ = std::move(front);
    }
    blocks_.pop_front();
  }
  size_ -= n;
  return n;
}

void ByteQueue::clear() {
  blocks_.clear();
  start_ = 0;
  size_ = 0;
}

size_t ByteQueue::held() const {
  size_t bytes = spare_.capacity();
  for (const Bytes& b : blocks_) bytes += b.capacity();
  return bytes;
}

void PacketQueue::append(std::shared_ptr<const void> packet, ByteView data) {
  // An empty view would put an entry in views_ while size_ stays 0, and the two must agree on
  // emptiness.
  if (data.empty()) return;
  size_ += data.size();
  views_.push_back({std::move(packet), data});
}

size_t PacketQueue::take(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !views_.empty()) {
    ByteView& front = views_.front().bytes;
    const size_t k = std::min(out.size() - n, front.size());
    std::copy_n(front.begin(), k, out.begin() + ptrdiff_t(n));
    n += k;
    // Shrinks the view in place, so a partly read packet stays alive until its last byte has been
    // copied out.
    front = front.subspan(k);
    if (front.empty()) views_.pop_front();
  }
  size_ -= n;
  return n;
}

size_t PacketQueue::takeAll(std::vector<PacketBytes>& out) {
  const size_t n = size_;
  for (auto& v : views_) out.push_back(std::move(v));
  views_.clear();
  size_ = 0;
  return n;
}

void PacketQueue::clear() {
  views_.clear();
  size_ = 0;
}

template <class Queue>
size_t Channel::readFrom(Queue& buffer, std::span<uint8_t> out) {
  size_t n = buffer.take(out);
  consumed(n);
  return n;
}

// Counts bytes that have left the buffers and returns them to the server's allowance. With a
// window of 1000, reads of 300 and 250 bytes send nothing first, then one adjust of 550.
// localWindow_ grows by the same amount as the message grants, so the check in onMessage() matches
// what the server was told. Once either side has closed, no more adjusts go out.
void Channel::consumed(size_t n) {
  unacknowledged_ += n;
  // Credit back in large steps: one adjust per half window.
  if (unacknowledged_ >= windowSize_ / 2 && !closeSent_ && !closeReceived_) {
    send(Writer(msg::kChannelWindowAdjust).u32(remoteId_).u32(uint32_t(unacknowledged_)).bytes());
    localWindow_ += unacknowledged_;
    unacknowledged_ = 0;
  }
}

// Buffered data comes before EOF, close or a lost connection, so nothing received is skipped. EOF
// is tested before the error: a connection lost after EOF still reads as a normal end. An empty
// `out` also gives 0, which then does not mean the end.
asio::awaitable<size_t> Channel::read(std::span<uint8_t> out) {
  while (data_.empty()) {
    if (eofReceived_ || closeReceived_ || out.empty()) co_return 0;
    checkError();
    co_await wait();
  }
  co_return readFrom(data_, out);
}

asio::awaitable<size_t> Channel::readShared(std::vector<PacketBytes>& out) {
  while (data_.empty()) {
    if (eofReceived_ || closeReceived_) co_return 0;
    checkError();
    co_await wait();
  }
  const size_t n = data_.takeAll(out);
  consumed(n);
  co_return n;
}

asio::awaitable<size_t> Channel::readStderr(std::span<uint8_t> out) {
  while (stderr_.empty()) {
    if (eofReceived_ || closeReceived_ || out.empty()) co_return 0;
    checkError();
    co_await wait();
  }
  co_return readFrom(stderr_, out);
}

// What is already buffered must be credited too, or that part of the window would stay used up for
// good.
void Channel::discardStderr() {
  discardStderr_ = true;
  size_t n = stderr_.size();
  stderr_.clear();
  consumed(n);
}

asio::awaitable<void> Channel::write(ByteView data) {
  const ByteView one[] = {data};
  const std::span<const ByteView> pieces(one);
  co_await writeGather(pieces);
}

// Splits the pieces into packets, keeping the position in `next` and `offset`. Pieces of 10 and 50
// bytes with a maximum packet of 32 and enough window give a packet of 10 + 22 bytes, then one of
// 28, and `taken` hears 32, then 60. The memory behind the pieces must stay valid until the
// coroutine finishes.
asio::awaitable<void> Channel::writeGather(std::span<const ByteView> pieces,
                                           const std::function<void(size_t)>* taken) {
  uint64_t left = 0;
  for (const auto& piece : pieces) left += piece.size();
  const uint64_t total = left;
  size_t next = 0, offset = 0;  // where the unsent bytes start
  std::vector<ByteView> parts;
  while (left > 0) {
    checkError();
    if (eofSent_ || closeSent_ || closeReceived_)
      throw Error(ErrorKind::kClosed, "ssh: write on a closed channel");
    if (remoteWindow_ == 0) {
      co_await wait();
      continue;
    }
    co_await transport_->drained(kWriteHighWater);
    // drained() may suspend, and the channel can fail or close meanwhile, so the state is tested
    // again. The chunk is computed only now, from the current window.
    checkError();
    if (closeReceived_) throw Error(ErrorKind::kClosed, "ssh: write on a closed channel");
    const size_t chunk = std::min<uint64_t>({left, remoteWindow_, remoteMaxPacket_});
    // byte SSH_MSG_CHANNEL_DATA, uint32 recipient channel, uint32 length.
    const uint8_t head[9] = {
        msg::kChannelData,       uint8_t(remoteId_ >> 24), uint8_t(remoteId_ >> 16),
        uint8_t(remoteId_ >> 8), uint8_t(remoteId_),       uint8_t(chunk >> 24),
        uint8_t(chunk >> 16),    uint8_t(chunk >> 8),      uint8_t(chunk)};
    parts.assign(1, ByteView(head));
    for (size_t need = chunk; need > 0;) {
      const ByteView piece = pieces[next];
      const size_t take = std::min(need, piece.size() - offset);
      if (take > 0) parts.push_back(piece.subspan(offset, take));
      offset += take;
      need -= take;
      // Also steps over empty pieces: they take 0 bytes and their offset already equals their
      // size.
      if (offset == piece.size()) {
        ++next;
        offset = 0;
      }
    }
    transport_->sendParts(parts);
    remoteWindow_ -= chunk;
    left -= chunk;
    if (taken) (*taken)(static_cast<size_t>(total - left));
  }
}

void Channel::closeWrite() {
  if (eofSent_ || closeSent_ || error_) return;
  eofSent_ = true;
  send(Writer(msg::kChannelEof).u32(remoteId_).bytes());
}

// Replies carry no request id, so they are matched by order: the slot joins pendingReplies_ right
// after the send, with no suspension between. The slot is shared so that, if the caller is
// cancelled, it stays queued and later replies still meet their own requests. A close by the
// server answers false.
asio::awaitable<bool> Channel::sendRequest(std::string_view type, bool wantReply, ByteView data) {
  checkError();
  if (closeSent_ || closeReceived_) throw Error(ErrorKind::kClosed, "ssh: channel is closed");
  Writer w(msg::kChannelRequest);
  w.u32(remoteId_).string(type).boolean(wantReply).raw(data);
  send(std::move(w).bytes());
  if (!wantReply) co_return true;
  auto slot = std::make_shared<std::optional<bool>>();
  pendingReplies_.push_back(slot);
  while (!slot->has_value()) {
    checkError();
    if (closeReceived_) co_return false;
    co_await wait();
  }
  co_return **slot;
}

void Channel::sendRequestAhead(std::string_view type, ByteView data) {
  checkError();
  if (closeSent_ || closeReceived_) throw Error(ErrorKind::kClosed, "ssh: channel is closed");
  Writer w(msg::kChannelRequest);
  w.u32(remoteId_).string(type).boolean(true).raw(data);
  send(std::move(w).bytes());
  // Remembered so that onMessage() can tell a refusal of this request, which closes the channel,
  // from a refusal of one sent by sendRequest().
  aheadReply_ = std::make_shared<std::optional<bool>>();
  pendingReplies_.push_back(aheadReply_);
}

asio::awaitable<bool> Channel::exec(std::string_view command) {
  // The temporary Writer lives until the whole co_await expression ends, so the view of its bytes
  // stays valid while sendRequest() is suspended.
  co_return co_await sendRequest("exec", true, Writer().string(command).bytes());
}

asio::awaitable<bool> Channel::subsystem(std::string_view name) {
  co_return co_await sendRequest("subsystem", true, Writer().string(name).bytes());
}

// Requests that are already queued are still handed out after a close or a lost connection.
asio::awaitable<std::optional<ChannelRequest>> Channel::nextRequest() {
  while (requests_.empty()) {
    if (closeReceived_ || error_) co_return std::nullopt;
    co_await wait();
  }
  ChannelRequest r = std::move(requests_.front());
  requests_.pop_front();
  co_return r;
}

asio::awaitable<void> Channel::waitClosed() {
  while (!closed()) {
    if (error_) co_return;
    co_await wait();
  }
}

void Channel::close() {
  if (closeSent_ || error_) return;
  closeSent_ = true;
  send(Writer(msg::kChannelClose).u32(remoteId_).bytes());
  wake();
  finish();
}

// Takes the channel out of the connection only when CLOSE has gone both ways, since until then
// messages for localId_ may still arrive. The weak pointer allows for a connection that is already
// gone.
void Channel::finish() {
  if (!closed()) return;
  if (auto c = connection_.lock()) c->forget(localId_);
}

// Keeps the first error. Open request slots are filled with false before the wake, so their
// waiters return; buffered data stays readable.
void Channel::onConnectionLost(std::exception_ptr error) {
  if (!error_) error_ = error;
  for (auto& slot : pendingReplies_)
    if (!slot->has_value()) *slot = false;
  pendingReplies_.clear();
  wake();
}

void Channel::onMessage(uint8_t type, Reader& r, const std::shared_ptr<const void>& packet) {
  switch (type) {
    case msg::kChannelData:
    case msg::kChannelExtendedData: {
      bool extended = type == msg::kChannelExtendedData;
      uint32_t dataType = extended ? r.u32() : 0;
      ByteView data = r.string();
      // Both kinds of data draw on the same window. With 100 bytes of it left, a packet of 101 is
      // a protocol error even if it fits maxPacket_.
      if (data.size() > localWindow_ || data.size() > maxPacket_)
        throw Error(ErrorKind::kProtocol, "ssh: server exceeded the channel window");
      localWindow_ -= data.size();
      if (eofReceived_ || closeReceived_) break;
      if (!extended) {
        // Shares ownership of the packet instead of copying, while stderr below is copied into
        // blocks.
        data_.append(packet, data);
      } else if (dataType == 1 && !discardStderr_) {
        stderr_.append(data);
      } else {
        // Nobody will read these bytes, so they count as consumed at once and the window keeps
        // moving.
        consumed(data.size());
      }
      break;
    }
    case msg::kChannelWindowAdjust: {
      uint64_t add = r.u32();
      // The sum is made in 64 bits, so it cannot wrap before it is capped: 0xfffffff0 + 0x20
      // becomes 0xffffffff.
      remoteWindow_ = std::min<uint64_t>(remoteWindow_ + add, 0xffffffffu);
      break;
    }
    case msg::kChannelEof:
      eofReceived_ = true;
      break;
    case msg::kChannelClose:
      closeReceived_ = true;
      // A CLOSE must be answered with one, unless ours is already out.
      if (!closeSent_) {
        closeSent_ = true;
        send(Writer(msg::kChannelClose).u32(remoteId_).bytes());
      }
      for (auto& slot : pendingReplies_)
        if (!slot->has_value()) *slot = false;
      pendingReplies_.clear();
      break;
    case msg::kChannelRequest: {
      ChannelRequest req;
      req.type = std::string(r.text());
      req.wantReply = r.boolean();
      ByteView rest = r.rest();
      req.data.assign(rest.begin(), rest.end());
      if (req.type == "exit-status") {
        Reader d(req.data);
        exitStatus_ = d.u32();
      } else if (req.type == "exit-signal") {
        Reader d(req.data);
        exitSignal_ = std::string(d.text());
      }
      if (req.wantReply) {
        // The handler runs inside message dispatch, before the request is queued and whether or
        // not anyone calls nextRequest(). Without a handler the answer is failure.
        bool ok = requestHandler ? requestHandler(req) : false;
        send(Writer(ok ? msg::kChannelSuccess : msg::kChannelFailure).u32(remoteId_).bytes());
      }
      if (requests_.size() >= kMaxQueuedRequests) requests_.pop_front();
      requests_.push_back(std::move(req));
      break;
    }
    case msg::kChannelSuccess:
    case msg::kChannelFailure:
      if (pendingReplies_.empty())
        throw Error(ErrorKind::kProtocol, "ssh: channel reply without a request");
      *pendingReplies_.front() = type == msg::kChannelSuccess;
      if (pendingReplies_.front() == aheadReply_ && type == msg::kChannelFailure) {
        refused_ = true;
        close();
      }
      pendingReplies_.pop_front();
      break;
    default:
      throw Error(ErrorKind::kProtocol, "ssh: unexpected channel message");
  }
  wake();
  // Runs after the wake, when closeSent_ and closeReceived_ are both set, so the connection can
  // drop its entry.
  if (type == msg::kChannelClose) finish();
}

}  // namespace tolvan::ssh
