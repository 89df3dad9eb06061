#include <fcntl.h>
#include <net/if.h>
// After <net/if.h>, which defines what <linux/if.h> would redefine.
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/tun/batch_io.h"
#include "platform/tun/flow_queues.h"
#include "platform/tun/tun.h"
#include "platform/tun/vnet_header.h"

namespace tolvan::tun {

namespace {
std::mutex logMu;
LogCallback logCb;

// Sets IFF_UP on the device `request` names, in the calling thread's
// namespace, with its queues' length first unless it is 0. A length the
// kernel refuses leaves its own: the device still works, if with less room.
int bringUp(ifreq request, uint32_t queueLength) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (queueLength > 0) {
    ifreq q = request;
    q.ifr_qlen = static_cast<int>(queueLength);
    if (::ioctl(fd, SIOCSIFTXQLEN, &q) != 0)
      log(LogLevel::Warn, std::string("SIOCSIFTXQLEN: ") + std::strerror(errno));
  }
  int error = 0;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = errno;
  } else {
    request.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = errno;
  }
  ::close(fd);
  return error;
}

}  // namespace

void setLogCallback(LogCallback cb) {
  std::lock_guard lock(logMu);
  logCb = std::move(cb);
}

void log(LogLevel level, std::string_view message) {
  std::lock_guard lock(logMu);
  if (logCb) logCb(level, message);
}

namespace {

// Printable ASCII but for the kernel's separators and '%', which it reads
// as a template for a numbered name ("tun%d").
bool allowedInName(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '/' && c != ':' && c != '%';
}

}  // namespace

std::string interfaceName(std::string_view adapterName) {
  std::string out;
  for (char c : adapterName) {
    if (out.size() == IFNAMSIZ - 1) break;
    out += allowedInName(c) ? c : '-';
  }
  return out.empty() ? "tun" : out;
}

std::unique_ptr<LinuxAdapter> LinuxAdapter::create(std::string_view name, TunResult* error) {
  return create(name, AdapterOptions{}, error);
}

std::unique_ptr<LinuxAdapter> LinuxAdapter::create(std::string_view name,
                                                   const AdapterOptions& options,
                                                   TunResult* error) {
  const std::string ifname = interfaceName(name);
  std::vector<int> fds;
  auto fail = [&](int e, const char* what) -> std::unique_ptr<LinuxAdapter> {
    for (int fd : fds) ::close(fd);
    const std::string msg = std::string(what) + ": " + std::strerror(e);
    log(LogLevel::Error, msg);
    if (error) *error = {e, msg};
    return nullptr;
  };
  if (options.queues < 1 || options.queues > kMaxQueues)
    return fail(EINVAL, "adapter queues");
  if (options.queueLength > kMaxQueueLength) return fail(EINVAL, "adapter queue length");
  const bool multi = options.queues > 1;
  ifreq ifr{};
  // Each queue is a descriptor attached to the same device by name; the
  // first one makes it.
  for (size_t q = 0; q < options.queues; ++q) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno, "open /dev/net/tun");
    fds.push_back(fd);
    ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0) |
                    (multi ? IFF_MULTI_QUEUE : 0);
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return fail(errno, "TUNSETIFF");
    if (options.offload) {
      int size = sizeof(VnetHeader);
      if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return fail(errno, "TUNSETVNETHDRSZ");
      // Without it the kernel segments and checksums before handing packets
      // over: slower, still correct.
      if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0 && q == 0)
        log(LogLevel::Warn, std::string("TUNSETOFFLOAD: ") + std::strerror(errno));
    }
  }
  // Up from the start, as an adapter of the system's own driver is: routes
  // through a down device are refused.
  if (const int e = bringUp(ifr, options.queueLength); e != 0)
    return fail(e, "SIOCSIFFLAGS IFF_UP");
  const uint32_t index = if_nametoindex(ifr.ifr_name);
  log(LogLevel::Info, std::string("adapter created: ") + ifr.ifr_name +
                          (multi ? " with " + std::to_string(fds.size()) + " queues" : ""));
  return std::unique_ptr<LinuxAdapter>(new LinuxAdapter(std::move(fds), ifr.ifr_name, index,
                                                       options.offload, options.batchIo));
}

LinuxAdapter::LinuxAdapter(std::vector<int> fds, std::string name, uint32_t index, bool offload,
                           bool batchIo)
    : fds_(std::move(fds)),
      flows_(fds_.size() > 1 ? std::make_shared<FlowQueues>(uint8_t(fds_.size())) : nullptr),
      offload_(offload),
      batchIo_(batchIo),
      name_(std::move(name)),
      index_(index) {}

LinuxAdapter::~LinuxAdapter() {
  close();
}

void LinuxAdapter::close() {
  if (fds_.empty()) return;
  // The device goes with its last queue.
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  log(LogLevel::Info, "adapter closed: " + name_);
}

namespace {

class LinuxSession : public Session {
 public:
  // `queues` (with `flows`): every queue's descriptor, for a multi-queue
  // device, through which packets leave by their flow; `fd` is this
  // session's own queue, `queue` its number.
  LinuxSession(int fd, bool vnetHeader, bool batchIo, std::vector<int> queues = {},
               std::shared_ptr<FlowQueues> flows = nullptr, uint8_t queue = 0)
      : fd_(fd),
        vnet_(vnetHeader),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        queues_(std::move(queues)),
        flows_(std::move(flows)),
        queue_(queue),
        batchIo_(batchIo) {}
  ~LinuxSession() override {
    end();
    if (wake_ >= 0) ::close(wake_);
  }
  size_t receivePackets(std::vector<std::vector<uint8_t>>& out, size_t max) override {
    plain_.clear();
    const size_t n = receiveInto_(plain_, max, true);
    for (size_t i = 0; i < n; ++i) {
      const auto p = plain_.packet(i);
      out.emplace_back(p.begin(), p.end());
    }
    return n;
  }
  size_t receiveBatch(PacketBatch& batch, size_t max) override {
    return receiveInto_(batch, max, false);
  }
  // Callable from several threads at once (each flow's writer): each
  // batch takes a write ring of its own from the session's pool.
  TunResult sendPackets(std::span<const std::vector<uint8_t>> packets) override {
    VnetHeader none{};  // a whole packet: nothing left to do
    size_t done = 0;
    // A lone packet costs less as a write of its own, and so do large
    // ones (segments of offload): a system call is little beside 64 KiB.
    size_t bytes = 0;
    for (const auto& p : packets) bytes += p.size();
    const bool batch = packets.size() > 1 && bytes <= packets.size() * kBatchedSize;
    std::unique_ptr<TxBatch> tx = batch ? takeTx_() : nullptr;
    while (tx && done < packets.size()) {
      if (ended_.load()) {
        giveTx_(std::move(tx));
        return {EBADF, "session ended"};
      }
      const size_t n = std::min(packets.size() - done, BatchIo::kMaxOps);
      for (size_t i = 0; i < n; ++i) {
        const auto& p = packets[done + i];
        tx->iov[2 * i] = {&none, sizeof none};
        tx->iov[2 * i + 1] = {const_cast<uint8_t*>(p.data()), p.size()};
        tx->ops[i] = {fdFor(p), &tx->iov[vnet_ ? 2 * i : 2 * i + 1], vnet_ ? 2u : 1u};
      }
      if (!tx->io->write(std::span(tx->ops.data(), n), std::span(tx->results.data(), n))) {
        // The ring failed: this batch again, and from now on, one call each.
        log(LogLevel::Warn, "batched writes failed; writing one packet per call");
        txRefused_ = true;
        tx.reset();
        break;
      }
      for (size_t i = 0; i < n; ++i) {
        const int e = -tx->results[i];
        if (e > 0 && e != EAGAIN && e != EINVAL && e != EIO) {
          giveTx_(std::move(tx));
          return {e, std::string("write: ") + std::strerror(e)};
        }
      }
      done += n;
    }
    if (tx) giveTx_(std::move(tx));
    for (const auto& p : packets.subspan(done)) {
      if (ended_.load()) return {EBADF, "session ended"};
      iovec iov[2] = {{&none, sizeof none}, {const_cast<uint8_t*>(p.data()), p.size()}};
      const int fd = fdFor(p);
      const ssize_t w = vnet_ ? ::writev(fd, iov, 2) : ::write(fd, p.data(), p.size());
      if (w < 0 && errno != EAGAIN && errno != EINVAL && errno != EIO)
        return {errno, std::string("write: ") + std::strerror(errno)};
    }
    return {};
  }
  bool sendsSegmented() const override { return vnet_ && !segmentRefused_.load(); }
  TunResult sendSegmented(std::span<const uint8_t> packet, uint16_t segment) override {
    if (ended_.load()) return {EBADF, "session ended"};
    const int fd = fdFor(packet);
    VnetHeader h{};
    uint16_t sum = 0;
    if (sendsSegmented() && segmentationHeader(packet, segment, h, sum)) {
      // The headers go from a copy that holds the pseudo-header sum; the
      // payload straight from the packet.
      std::array<uint8_t, 120> head;
      std::memcpy(head.data(), packet.data(), h.headerLength);
      const size_t at = h.checksumStart + h.checksumOffset;
      head[at] = static_cast<uint8_t>(sum >> 8);
      head[at + 1] = static_cast<uint8_t>(sum);
      iovec iov[3] = {
          {&h, sizeof h},
          {head.data(), h.headerLength},
          {const_cast<uint8_t*>(packet.data()) + h.headerLength, packet.size() - h.headerLength}};
      if (::writev(fd, iov, 3) >= 0) return {};
      if (errno != EINVAL) {
        if (errno == EAGAIN || errno == EIO) return {};
        return {errno, std::string("write: ") + std::strerror(errno)};
      }
      // A kernel that refuses to cut still takes the packet whole, which
      // serves its own sockets: from now on packets go as they are.
      segmentRefused_ = true;
      log(LogLevel::Warn, "segmentation offload refused; large TCP packets are sent whole");
      h = {};
    }
    // Sent whole, a packet that was to be cut may have left its checksum to
    // the cut: it goes with one filled in, from a copy of its headers.
    std::array<uint8_t, 120> head;
    size_t at = 0, headLength = 0;
    if (wholeTcpChecksum(packet, segment, at, sum)) {
      headLength = at + 2;
      std::memcpy(head.data(), packet.data(), headLength);
      head[at] = static_cast<uint8_t>(sum >> 8);
      head[at + 1] = static_cast<uint8_t>(sum);
    }
    iovec iov[3] = {{&h, sizeof h},
                    {headLength ? head.data() : nullptr, headLength},
                    {const_cast<uint8_t*>(packet.data()) + headLength, packet.size() - headLength}};
    const ssize_t w = vnet_ ? ::writev(fd, iov, 3) : ::writev(fd, iov + 1, 2);
    if (w < 0 && errno != EAGAIN && errno != EINVAL && errno != EIO)
      return {errno, std::string("write: ") + std::strerror(errno)};
    return {};
  }
  TunResult receiveError() const override { return receiveError_; }
  int readWaitEvent() const override { return fd_; }
  bool waitReadable(std::chrono::milliseconds timeout) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(timeout.count()));
    return r > 0 && (fds[0].revents & POLLIN) && !ended_.load();
  }
  void end() override {
    if (ended_.exchange(true)) return;
    const uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  }

 private:
  int fdFor(std::span<const uint8_t> packet) const {
    if (!flows_) return fd_;
    const uint8_t q = flows_->queueFor(packet);
    return q < queues_.size() ? queues_[q] : fd_;
  }

  // One writer's batch: its ring and what it hands the ring.
  struct TxBatch {
    std::unique_ptr<BatchIo> io;
    std::array<iovec, 2 * BatchIo::kMaxOps> iov;
    std::array<BatchIo::Op, BatchIo::kMaxOps> ops;
    std::array<int, BatchIo::kMaxOps> results;
  };
  // Writers beyond this many at once write one packet per call, rather
  // than each thread holding a ring (and a descriptor) of its own.
  static constexpr size_t kTxRings = 4;
  // The largest average packet a batch of writes goes through a ring for.
  static constexpr size_t kBatchedSize = 4096;

  // nullptr: write one packet per call.
  std::unique_ptr<TxBatch> takeTx_() {
    if (!batchIo_ || txRefused_.load(std::memory_order_relaxed)) return nullptr;
    {
      std::lock_guard lock(txMu_);
      if (!txFree_.empty()) {
        auto tx = std::move(txFree_.back());
        txFree_.pop_back();
        return tx;
      }
      if (txMade_ == kTxRings) return nullptr;
      ++txMade_;
    }
    auto tx = std::make_unique<TxBatch>();
    tx->io = BatchIo::create();
    if (tx->io) return tx;
    txRefused_ = true;
    return nullptr;
  }
  void giveTx_(std::unique_ptr<TxBatch> tx) {
    std::lock_guard lock(txMu_);
    txFree_.push_back(std::move(tx));
  }

  // Takes one packet of `r` bytes read at `at` (the offload header first):
  // false for one refused.
  bool accept_(std::span<uint8_t> at, size_t r, bool completeChecksums, size_t& length,
               bool& verified) {
    const size_t hdr = vnet_ ? sizeof(VnetHeader) : 0;
    verified = false;
    length = r;
    if (vnet_) {
      if (r < hdr) return false;
      VnetHeader h;
      std::memcpy(&h, at.data(), hdr);
      length -= hdr;
      if (!acceptOffloaded(h, at.subspan(hdr, length), completeChecksums, verified)) return false;
    }
    if (flows_) flows_->noteInbound(at.subspan(hdr, length), queue_);
    return true;
  }

  // Reads straight into the batch; the offload header stays in front.
  size_t receiveInto_(PacketBatch& batch, size_t max, bool completeChecksums) {
    receiveError_ = {};
    if (batchIo_ && !rxIo_ && !rxRefused_) {
      rxIo_ = BatchIo::create();
      rxRefused_ = !rxIo_;
    }
    const size_t hdr = vnet_ ? sizeof(VnetHeader) : 0;
    const size_t stride = hdr + 65535;
    size_t n = 0;
    // Until packets larger than a slot come (segments of offload, which
    // batching does not speed up), many reads per call.
    while (rxIo_ && rxSlot_ < stride && n < max && !ended_.load()) {
      // As many reads as the last batch found packets for, and some more:
      // each read past the last waiting packet costs an -EAGAIN.
      const size_t want = std::min(max - n, rxWindow_);
      // Each read gets a small slot of the batch (slots 64 KiB apart would
      // put every packet's headers in the same cache sets), and what a
      // larger packet has beyond it lands in an overflow area of its own.
      const size_t slot = rxSlot_;
      if (!rxOverflow_) rxOverflow_.reset(new uint8_t[BatchIo::kMaxOps * 65535]);
      const size_t base = batch.reserve(want * slot);
      uint8_t* room = batch.at(base);
      for (size_t i = 0; i < want; ++i) {
        rxIov_[2 * i] = {room + i * slot, slot};
        rxIov_[2 * i + 1] = {rxOverflow_.get() + i * 65535, 65535};
        rxOps_[i] = {fd_, &rxIov_[2 * i], 2};
      }
      if (!rxIo_->read(std::span(rxOps_.data(), want), std::span(rxResults_.data(), want))) {
        log(LogLevel::Warn, "batched reads failed; reading one packet per call");
        rxIo_.reset();
        rxRefused_ = true;
        break;
      }
      size_t got = 0;
      bool drained = false;
      for (size_t i = 0; i < want; ++i) {
        const int r = rxResults_[i];
        if (r <= 0) {
          if (r < 0 && r != -EAGAIN && r != -EINTR)
            receiveError_ = {-r, std::string("read: ") + std::strerror(-r)};
          drained = drained || r != -EINTR;
          continue;
        }
        const size_t len = std::min(static_cast<size_t>(r), stride);
        size_t at = base + i * slot;
        if (len > slot) {
          // Put together at the end of the batch; later reads go one per
          // call, straight into the batch.
          at = batch.reserve(len);
          std::memcpy(batch.at(at), batch.at(base + i * slot), slot);
          std::memcpy(batch.at(at) + slot, rxOverflow_.get() + i * 65535, len - slot);
          rxSlot_ = stride;
        }
        size_t length;
        bool verified;
        if (!accept_({batch.at(at), len}, len, completeChecksums, length, verified)) continue;
        batch.commitAt(at + hdr, length, verified);
        ++got;
      }
      n += got;
      rxWindow_ = std::clamp<size_t>(2 * got, 8, BatchIo::kMaxOps);
      if (drained) return n;
    }
    while (n < max && !ended_.load()) {
      auto room = batch.prepare(stride);
      const ssize_t r = ::read(fd_, room.data(), room.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        receiveError_ = {errno, std::string("read: ") + std::strerror(errno)};
      }
      if (r <= 0) break;
      size_t length;
      bool verified;
      if (!accept_(room, static_cast<size_t>(r), completeChecksums, length, verified)) continue;
      batch.commit(hdr, length, verified);
      ++n;
    }
    return n;
  }

  int fd_;
  bool vnet_;
  int wake_;
  const std::vector<int> queues_;
  const std::shared_ptr<FlowQueues> flows_;
  const uint8_t queue_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> segmentRefused_{false};
  TunResult receiveError_;
  PacketBatch plain_;  // receivePackets' reads, before each gets its own vector
  // Batched I/O, made on first use: one ring for the reader, and a few
  // for the writers.
  const bool batchIo_;
  std::unique_ptr<BatchIo> rxIo_;
  bool rxRefused_ = false;
  std::atomic<bool> txRefused_{false};
  std::mutex txMu_;
  std::vector<std::unique_ptr<TxBatch>> txFree_;
  size_t txMade_ = 0;
  size_t rxWindow_ = 8;
  size_t rxSlot_ = (vnet_ ? sizeof(VnetHeader) : 0) + 2048;
  std::unique_ptr<uint8_t[]> rxOverflow_;  // untouched but for packets beyond a slot
  std::array<iovec, 2 * BatchIo::kMaxOps> rxIov_;
  std::array<BatchIo::Op, BatchIo::kMaxOps> rxOps_;
  std::array<int, BatchIo::kMaxOps> rxResults_;
};
}  // namespace

std::unique_ptr<Session> LinuxAdapter::startSession() {
  return startQueueSession(0);
}

std::unique_ptr<Session> LinuxAdapter::startQueueSession(size_t queue) {
  if (queue >= fds_.size()) return nullptr;
  if (!flows_) return std::make_unique<LinuxSession>(fds_[queue], offload_, batchIo_);
  return std::make_unique<LinuxSession>(fds_[queue], offload_, batchIo_, fds_, flows_,
                                        static_cast<uint8_t>(queue));
}

}  // namespace tolvan::tun
