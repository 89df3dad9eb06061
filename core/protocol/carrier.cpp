#include "core/protocol/carrier.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cstring>
#include <deque>
#include <vector>

namespace orvix::protocol {

asio::awaitable<Result<size_t>> Carrier::ReadShared(std::vector<SharedBytes>& out) {
  // A buffer of the read's own: the views must outlive the next read.
  auto buffer = std::make_shared<std::vector<uint8_t>>(65536);
  auto n = co_await Read(*buffer);
  if (!n) co_return n.error();
  buffer->resize(n.value());
  out.emplace_back(buffer, std::span<const uint8_t>(*buffer));
  co_return n.value();
}

asio::awaitable<Error> Carrier::WriteGather(std::span<const std::span<const uint8_t>> pieces) {
  if (pieces.size() == 1) co_return co_await Write(pieces[0]);
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  std::vector<uint8_t> joined;
  joined.reserve(total);
  for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  co_return co_await Write(joined);
}

asio::awaitable<Error> Carrier::WriteGatherTracked(std::span<const std::span<const uint8_t>> pieces,
                                                   const WriteProgress& taken) {
  Error err = co_await WriteGather(pieces);
  if (!err) {
    size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    taken(total);
  }
  co_return err;
}

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

const Error& errReset() {
  static const Error& e = *new Error(Error::New("connection reset by peer"));
  return e;
}
const Error& errBrokenPipe() {
  static const Error& e = *new Error(Error::New("broken pipe"));
  return e;
}

// Replaces `signal` by a fresh one and fires the old one.
void release(std::shared_ptr<Signal>& signal) {
  auto old = signal;
  signal = Signal::make(old->executor());
  old->fire();
}

bool passed(Clock::time_point deadline) {
  return deadline != Clock::time_point{} && Clock::now() >= deadline;
}

std::optional<Clock::time_point> optionalDeadline(Clock::time_point deadline) {
  if (deadline == Clock::time_point{}) return std::nullopt;
  return deadline;
}

// ---- in-memory pair -------------------------------------------------------

// One direction of the pair. Both ends share the mutex of the pair.
struct Direction {
  std::deque<uint8_t> bytes;
  bool eof = false;         // the writer ended gracefully
  bool reset = false;       // the writer aborted
  bool readerGone = false;  // the reader closed its end
};

struct MemoryShared {
  explicit MemoryShared(asio::any_io_executor executor, size_t capacity)
      : capacity(capacity), changed(Signal::make(std::move(executor))) {}
  std::mutex mu;
  size_t capacity;
  Direction dir[2];
  std::shared_ptr<Signal> changed;
};

class MemoryCarrier final : public Carrier {
 public:
  MemoryCarrier(asio::any_io_executor executor, std::shared_ptr<MemoryShared> shared, int side)
      : executor_(std::move(executor)), shared_(std::move(shared)), in_(side), out_(1 - side) {}
  ~MemoryCarrier() override { Abort(); }

  const asio::any_io_executor& executor() const override { return executor_; }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    for (;;) {
      std::shared_ptr<Signal> wake;
      Clock::time_point deadline;
      {
        std::lock_guard lock(shared_->mu);
        Direction& in = shared_->dir[in_];
        if (closed_) co_return ErrClosed;
        if (in.reset) co_return errReset();
        if (!in.bytes.empty()) {
          size_t n = std::min(buffer.size(), in.bytes.size());
          std::copy_n(in.bytes.begin(), n, buffer.begin());
          in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
          release(shared_->changed);
          co_return n;
        }
        if (in.eof) co_return ErrEOF;
        if (passed(readDeadline_)) co_return ErrTimeout;
        wake = shared_->changed;
        deadline = readDeadline_;
      }
      co_await waitAny(optionalDeadline(deadline), wake.get());
    }
  }

  asio::awaitable<Error> Write(std::span<const uint8_t> bytes) override {
    while (true) {
      std::shared_ptr<Signal> wake;
      Clock::time_point deadline;
      {
        std::lock_guard lock(shared_->mu);
        Direction& out = shared_->dir[out_];
        if (closed_) co_return ErrClosed;
        if (out.readerGone) co_return shared_->dir[in_].reset ? errReset() : errBrokenPipe();
        if (bytes.empty()) co_return Error{};
        if (passed(writeDeadline_)) co_return ErrTimeout;
        size_t room =
            shared_->capacity > out.bytes.size() ? shared_->capacity - out.bytes.size() : 0;
        if (room > 0) {
          size_t n = std::min(room, bytes.size());
          out.bytes.insert(out.bytes.end(), bytes.begin(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(n));
          bytes = bytes.subspan(n);
          release(shared_->changed);
          continue;
        }
        wake = shared_->changed;
        deadline = writeDeadline_;
      }
      co_await waitAny(optionalDeadline(deadline), wake.get());
    }
  }

  Error Close() override { return end(false); }
  Error Abort() override { return end(true); }

  void SetReadDeadline(Clock::time_point at) override {
    std::lock_guard lock(shared_->mu);
    readDeadline_ = at;
    release(shared_->changed);
  }
  void SetWriteDeadline(Clock::time_point at) override {
    std::lock_guard lock(shared_->mu);
    writeDeadline_ = at;
    release(shared_->changed);
  }

 private:
  Error end(bool abort) {
    std::lock_guard lock(shared_->mu);
    if (closed_) return {};
    closed_ = true;
    Direction& out = shared_->dir[out_];
    if (abort) {
      out.reset = true;
      out.bytes.clear();
    } else {
      out.eof = true;
    }
    shared_->dir[in_].readerGone = true;
    shared_->dir[in_].bytes.clear();
    release(shared_->changed);
    return {};
  }

  asio::any_io_executor executor_;
  std::shared_ptr<MemoryShared> shared_;
  int in_, out_;
  bool closed_ = false;  // guarded by shared_->mu
  Clock::time_point readDeadline_{}, writeDeadline_{};
};

// ---- file descriptors -----------------------------------------------------

// One side (read or write) of an fd carrier: its descriptor and the deadline
// timer that cancels the descriptor's operation when the deadline passes.
struct FdSide {
  FdSide(const asio::any_io_executor& executor, int fd) : desc(executor, fd), timer(executor) {}
  asio::posix::stream_descriptor desc;
  asio::steady_timer timer;
  Clock::time_point deadline{};  // touched on the executor only
};

class FdCarrier final : public Carrier, public std::enable_shared_from_this<FdCarrier> {
 public:
  FdCarrier(asio::any_io_executor executor, int readFd, int writeFd, bool socket)
      : executor_(std::move(executor)),
        socket_(socket),
        rd_(executor_, readFd),
        wr_(executor_, writeFd) {}
  ~FdCarrier() override {
    asio::error_code ignored;
    rd_.desc.close(ignored);
    wr_.desc.close(ignored);
  }

  const asio::any_io_executor& executor() const override { return executor_; }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    for (;;) {
      if (closed_) co_return ErrClosed;
      if (passed(rd_.deadline)) co_return ErrTimeout;
      auto [ec, n] =
          co_await rd_.desc.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
      if (!ec) co_return n;
      if (closed_) co_return ErrClosed;
      if (ec == asio::error::operation_aborted) continue;  // deadline: the loop decides
      if (ec == asio::error::eof) co_return ErrEOF;
      co_return Error::New(ec.message());
    }
  }

  asio::awaitable<Error> Write(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      if (closed_ || writeEnded_) co_return ErrClosed;
      if (passed(wr_.deadline)) co_return ErrTimeout;
      auto [ec, n] =
          co_await wr_.desc.async_write_some(asio::buffer(bytes.data(), bytes.size()), kTuple);
      bytes = bytes.subspan(n);
      if (!ec) continue;
      if (closed_ || writeEnded_) co_return ErrClosed;
      if (ec == asio::error::operation_aborted) continue;
      co_return Error::New(ec.message());
    }
    co_return Error{};
  }

  Error Close() override {
    asio::dispatch(executor_, [self = shared_from_this()] { self->endWrite(); });
    return {};
  }
  Error Abort() override {
    asio::dispatch(executor_, [self = shared_from_this()] { self->abortNow(); });
    return {};
  }

  void SetReadDeadline(Clock::time_point at) override {
    asio::dispatch(executor_, [self = shared_from_this(), at] { self->arm(self->rd_, at); });
  }
  void SetWriteDeadline(Clock::time_point at) override {
    asio::dispatch(executor_, [self = shared_from_this(), at] { self->arm(self->wr_, at); });
  }

  int Raw() const override { return socket_ ? rawFd_ : -1; }
  void setRaw(int fd) { rawFd_ = fd; }

 private:
  void arm(FdSide& side, Clock::time_point at) {
    side.deadline = at;
    side.timer.cancel();
    if (at == Clock::time_point{}) return;
    side.timer.expires_at(at);
    side.timer.async_wait([self = shared_from_this(), &side](asio::error_code ec) {
      if (ec || !passed(side.deadline)) return;
      asio::error_code ignored;
      side.desc.cancel(ignored);
    });
  }

  // Graceful close: the peer reads EOF after what was written; our own
  // operations end with ErrClosed.
  void endWrite() {
    if (closed_) return;
    closed_ = true;
    writeEnded_ = true;
    asio::error_code ignored;
    if (socket_) ::shutdown(wr_.desc.native_handle(), SHUT_WR);
    wr_.desc.close(ignored);
    rd_.desc.cancel(ignored);
    rd_.timer.cancel();
    wr_.timer.cancel();
  }

  void abortNow() {
    if (closed_ && !rd_.desc.is_open() && !wr_.desc.is_open()) return;
    closed_ = true;
    writeEnded_ = true;
    asio::error_code ignored;
    if (socket_ && rd_.desc.is_open()) {
      // A reset, not an orderly end: the peer must not take this for EOF.
      linger l{1, 0};
      ::setsockopt(rd_.desc.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    rd_.desc.close(ignored);
    wr_.desc.close(ignored);
    rd_.timer.cancel();
    wr_.timer.cancel();
  }

  asio::any_io_executor executor_;
  bool socket_;
  int rawFd_ = -1;
  FdSide rd_, wr_;
  bool closed_ = false;      // touched on the executor only
  bool writeEnded_ = false;  // likewise
};

bool isSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

}  // namespace

std::pair<CarrierPtr, CarrierPtr> makeMemoryCarrierPair(asio::any_io_executor executor,
                                                        size_t capacity) {
  auto shared = std::make_shared<MemoryShared>(executor, std::max<size_t>(capacity, 1));
  return {std::make_shared<MemoryCarrier>(executor, shared, 0),
          std::make_shared<MemoryCarrier>(executor, shared, 1)};
}

CarrierPtr makeFdCarrier(asio::any_io_executor executor, int readFd, int writeFd) {
  bool socket = isSocket(readFd);
  {
    // A write to a peer that has gone must fail, not kill the process: the
    // descriptor writes have no per-call MSG_NOSIGNAL.
    static const bool ignored = [] {
      struct sigaction current {};
      if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    (void)ignored;
  }
  // One descriptor per side, so cancelling a read never cancels a write.
  if (readFd == writeFd) writeFd = ::fcntl(readFd, F_DUPFD_CLOEXEC, 0);
  auto carrier = std::make_shared<FdCarrier>(std::move(executor), readFd, writeFd, socket);
  carrier->setRaw(readFd);
  return carrier;
}

std::pair<CarrierPtr, CarrierPtr> makeSocketPairCarriers(asio::any_io_executor executor) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {makeFdCarrier(executor, fds[0], fds[0]), makeFdCarrier(executor, fds[1], fds[1])};
}

}  // namespace orvix::protocol
