#include "testbed/node/node_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvan::node {

using orvix::protocol::ErrEOF;
using orvix::protocol::getU32;
using orvix::protocol::getU64;

namespace {
const Error& errCut() {
  static const Error e = Error::New("carrier cut");
  return e;
}
bool isSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}
void putU64At(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
}  // namespace

FdStream::FdStream(int readFd, int writeFd)
    : rfd_(readFd), wfd_(writeFd), socket_(isSocket(readFd)) {
  if (!socket_) {
    // sshd hands the subsystem pipes of 64 KiB, where a socket to a target
    // holds megabytes: sshd would write, and we read, in small steps with a
    // wake-up each. Best effort: a limit on pipe sizes leaves the default.
    ::fcntl(rfd_, F_SETPIPE_SZ, kPipeSize);
    if (wfd_ != rfd_) ::fcntl(wfd_, F_SETPIPE_SZ, kPipeSize);
    queueCap_ = std::max(0, ::fcntl(wfd_, F_GETPIPE_SZ));
  }
}

namespace {
int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

int64_t FdStream::sampleQueue(int64_t now) const {
  int n = 0;
  if (::ioctl(wfd_, FIONREAD, &n) != 0) n = 0;
  // Written before the count is in it: what comes after it counts anew.
  writtenSince_.store(0, std::memory_order_relaxed);
  queueSeen_.store(n, std::memory_order_relaxed);
  queueSeenAt_.store(now, std::memory_order_relaxed);
  return n;
}

int64_t FdStream::queued() const {
  if (queueCap_ == 0) return 0;
  const int64_t now = steadyNanos();
  if (now - queueSeenAt_.load(std::memory_order_relaxed) >= kQueueSampleAge)
    return sampleQueue(now);
  return std::min(queueCap_, queueSeen_.load(std::memory_order_relaxed) +
                                 writtenSince_.load(std::memory_order_relaxed));
}

FdStream::~FdStream() {
  ::close(rfd_);
  if (wfd_ != rfd_) ::close(wfd_);
  if (tied_ >= 0) ::close(tied_);
}

size_t FdStream::Read(std::span<uint8_t> buffer, Error& err) {
  const uint8_t* from = nullptr;
  const size_t n = next(buffer.size(), buffer, from, err);
  if (from) std::memcpy(buffer.data(), from, n);
  return n;
}

Error FdStream::ReadAppend(std::vector<uint8_t>& out, size_t n) {
  const size_t want = out.size() + n;
  out.reserve(want);
  while (out.size() < want) {
    Error err;
    const uint8_t* from = nullptr;
    const size_t got = next(want - out.size(), {}, from, err);
    if (got == 0) return err;
    out.insert(out.end(), from, from + got);
  }
  return {};
}

size_t FdStream::next(size_t most, std::span<uint8_t> direct, const uint8_t*& from, Error& err) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      waitWhile(lock, stalled_);
      waitWhile(lock, readsHeld_);
      if (cut_) {
        err = errCut();
        return 0;
      }
    }
    if (inPos_ < inEnd_) {
      const size_t n = std::min(most, inEnd_ - inPos_);
      from = in_.data() + inPos_;
      inPos_ += n;
      return n;
    }
    // Read ahead: a frame's header and payload come from one system call.
    const bool straight = direct.size() >= kReadAhead;
    if (!straight && in_.empty()) in_.resize(kReadAhead);
    const std::span<uint8_t> into = straight ? direct : std::span<uint8_t>(in_);
    ssize_t n = ::read(rfd_, into.data(), into.size());
    if (n > 0) {
      std::unique_lock lock(mu_);
      // Bytes that arrive once stalled are never seen.
      if (stalled_) continue;
      if (straight) {
        // Read just as the hold began: handed over only once it ends.
        waitWhile(lock, readsHeld_);
        return static_cast<size_t>(n);
      }
      inPos_ = 0;
      inEnd_ = static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      err = ErrEOF;
      return 0;
    }
    if (errno == EINTR) continue;
    err = Error::New(std::strerror(errno));
    return 0;
  }
}

int64_t FdStream::Write(std::span<const uint8_t> bytes, Error& err) {
  {
    std::unique_lock lock(mu_);
    waitWhile(lock, stalled_);
    if (cut_) {
      err = errCut();
      return 0;
    }
  }
  const bool limited = writeLimit_.count() > 0;
  auto progressAt = std::chrono::steady_clock::now();
  size_t done = 0;
  while (done < bytes.size()) {
    const int flags = MSG_NOSIGNAL | (limited ? MSG_DONTWAIT : 0);
    ssize_t n = socket_ ? ::send(wfd_, bytes.data() + done, bytes.size() - done, flags)
                        : ::write(wfd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (limited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = writeLimit_ - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - progressAt);
        if (left.count() <= 0) {
          err = Error::New("carrier write made no progress for " +
                           std::to_string(writeLimit_.count()) + " ms");
          break;
        }
        pollfd p{wfd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
      err = Error::New(std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
    progressAt = std::chrono::steady_clock::now();
  }
  // Counted again after every write, here where no session lock is held:
  // between writes sshd only takes bytes out, so the count stays an upper
  // bound, and a carrier in use is never counted late by much. The write
  // counts before that, for a caller who asks in between.
  if (queueCap_ != 0 && done > 0) {
    writtenSince_.fetch_add(static_cast<int64_t>(done), std::memory_order_relaxed);
    sampleQueue(steadyNanos());
  }
  return static_cast<int64_t>(done);
}

void FdStream::limitWrites(std::chrono::milliseconds limit) {
  writeLimit_ = limit;
  // A pipe has no per-call flag: its end turns non-blocking (only ours holds it).
  if (!socket_) ::fcntl(wfd_, F_SETFL, ::fcntl(wfd_, F_GETFL) | O_NONBLOCK);
}

void FdStream::cut() {
  {
    std::lock_guard lock(mu_);
    cut_ = true;
  }
  cv_.notify_all();
  if (tied_ >= 0) ::shutdown(tied_, SHUT_RDWR);
  if (socket_) {
    ::shutdown(rfd_, SHUT_RDWR);
  } else {
    // Our ends of the pipes become /dev/null: the peer reads EOF and its
    // writes fail, while the numbers stay ours until the destructor closes
    // them (closing them here would let another carrier's descriptor take
    // a number that is then closed a second time).
    for (auto [fd, mode] : {std::pair{rfd_, O_RDONLY}, std::pair{wfd_, O_WRONLY}}) {
      const int null = ::open("/dev/null", mode | O_CLOEXEC);
      if (null < 0) continue;
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// A stalled or held carrier moves nothing, but once its peer has hung up
// there is nothing left to hang: it ends, so that a stalled node does not
// outlive its SSH connection.
void FdStream::waitWhile(std::unique_lock<std::mutex>& lock, const bool& flag) {
  while (flag && !cut_) {
    if (cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return !flag || cut_; })) return;
    pollfd p{rfd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) cut_ = true;
  }
}

void FdStream::stall() {
  std::lock_guard lock(mu_);
  stalled_ = true;
  cv_.notify_all();
}

void FdStream::holdReads(bool hold) {
  std::lock_guard lock(mu_);
  readsHeld_ = hold;
  cv_.notify_all();
}

// ---- resume ----------------------------------------------------------------

ResumeEnd::ResumeEnd(size_t limit)
    : limit_(std::max<size_t>(limit, 32768)),
      writer_([this] { writerLoop(); }),
      reader_([this] { readerLoop(); }) {}

ResumeEnd::~ResumeEnd() {
  cut();
  writer_.join();
  reader_.join();
}

std::shared_ptr<FdStream> ResumeEnd::current() {
  std::lock_guard lock(mu_);
  return c_;
}

void ResumeEnd::attach(std::shared_ptr<FdStream> carrier) {
  std::shared_ptr<FdStream> previous;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    previous = std::move(c_);
    c_ = std::move(carrier);
    ++epoch_;
  }
  cv_.notify_all();
  if (previous) previous->cut();
}

void ResumeEnd::lose(const std::shared_ptr<FdStream>& carrier) {
  {
    std::lock_guard lock(mu_);
    if (carrier != c_) return;
    c_.reset();
  }
  carrier->cut();
  cv_.notify_all();
}

void ResumeEnd::cut() {
  std::shared_ptr<FdStream> carrier;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    carrier = std::move(c_);
  }
  cv_.notify_all();
  if (carrier) carrier->cut();
}

int64_t ResumeEnd::Write(std::span<const uint8_t> bytes, Error& err) {
  size_t done = 0;
  std::unique_lock lock(mu_);
  while (done < bytes.size()) {
    cv_.wait(lock, [&] { return closed_ || pending_.bytes() < limit_; });
    if (closed_) {
      err = errCut();
      break;
    }
    const size_t n =
        std::min(std::min(bytes.size() - done, size_t{32768}), limit_ - pending_.bytes());
    pending_.append(sent_, bytes.subspan(done, n));
    sent_ += n;
    done += n;
    cv_.notify_all();
  }
  return static_cast<int64_t>(done);
}

void ResumeEnd::writerLoop() {
  std::vector<uint8_t> frame(20 + 32768);
  uint64_t cursor = 0, lastAck = 0, epoch = 0;
  bool sentOnCarrier = false;
  auto ackSent = std::chrono::steady_clock::time_point{};
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return;
    if (!c_) {
      cv_.wait(lock);
      continue;
    }
    if (epoch_ != epoch) {
      epoch = epoch_;
      cursor = acked_;
      sentOnCarrier = false;
    }
    cursor = std::max(cursor, acked_);
    const std::span<const uint8_t> held = pending_.from(cursor);
    const uint8_t* data = held.data();
    const size_t length = held.size();
    const auto now = std::chrono::steady_clock::now();
    if (length == 0 && sentOnCarrier && lastAck == received_) {
      cv_.wait(lock);
      continue;
    }
    if (length == 0 && sentOnCarrier && received_ - lastAck < limit_ / 4 &&
        now - ackSent < std::chrono::milliseconds(10)) {
      cv_.wait_until(lock, ackSent + std::chrono::milliseconds(10));
      continue;
    }
    ackSent = now;
    const uint64_t ack = received_;
    putU64At(frame.data(), cursor);
    putU64At(frame.data() + 8, ack);
    frame[16] = frame[17] = 0;
    frame[18] = static_cast<uint8_t>(length >> 8);
    frame[19] = static_cast<uint8_t>(length);
    if (length) std::memcpy(frame.data() + 20, data, length);
    auto carrier = c_;
    lock.unlock();
    Error err;
    carrier->Write(std::span<const uint8_t>(frame.data(), 20 + length), err);
    lock.lock();
    if (err) {
      lock.unlock();
      lose(carrier);
      lock.lock();
      continue;
    }
    if (epoch_ != epoch) continue;
    lastAck = ack;
    cursor += length;
    sentOnCarrier = true;
  }
}

size_t ResumeEnd::Read(std::span<uint8_t> buffer, Error& err) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
  if (inbound_.empty()) {
    err = protocolError_ ? orvix::protocol::ErrProtocol : errCut();
    return 0;
  }
  const size_t n = std::min(buffer.size(), inbound_.size());
  std::copy_n(inbound_.begin(), n, buffer.begin());
  inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<ptrdiff_t>(n));
  return n;
}

// Reads the carriers on a thread of its own, so acknowledgements are taken in
// even while the session's reader waits for the writer.
void ResumeEnd::readerLoop() {
  std::vector<uint8_t> data;
  for (;;) {
    std::shared_ptr<FdStream> carrier;
    uint64_t epoch;
    {
      std::unique_lock lock(mu_);
      // A session whose client never comes back ends after a while.
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ || c_; })) {
        lock.unlock();
        cut();
        return;
      }
      if (closed_) return;
      carrier = c_;
      epoch = epoch_;
    }
    uint8_t header[20];
    if (Error e = orvix::protocol::readFull(*carrier, header)) {
      lose(carrier);
      continue;
    }
    const uint64_t offset = getU64(std::span<const uint8_t>(header, 8));
    const uint64_t ack = getU64(std::span<const uint8_t>(header + 8, 8));
    const uint32_t length = getU32(std::span<const uint8_t>(header + 16, 4));
    if (length > 32768) {
      failProtocol();
      return;
    }
    data.resize(length);
    if (length > 0) {
      if (Error e = orvix::protocol::readFull(*carrier, data)) {
        lose(carrier);
        continue;
      }
    }
    std::unique_lock lock(mu_);
    if (epoch != epoch_) continue;
    if (ack > sent_ || (length > 0 && offset > received_)) {
      lock.unlock();
      failProtocol();
      return;
    }
    if (ack > acked_) {
      acked_ = ack;
      pending_.acknowledge(ack);
    }
    if (length > 0 && offset + length > received_) {
      const size_t skip = static_cast<size_t>(received_ - offset);
      inbound_.insert(inbound_.end(), data.begin() + static_cast<ptrdiff_t>(skip), data.end());
      received_ = offset + length;
    }
    cv_.notify_all();
  }
}

void ResumeEnd::failProtocol() {
  {
    std::lock_guard lock(mu_);
    protocolError_ = true;
  }
  cut();
}

}  // namespace tolvan::node
