#include <fcntl.h>
#include <net/if.h>
// After <net/if.h>, which defines what <linux/if.h> would redefine.
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/tun/tun.h"

namespace tolvan::tun {

namespace {
std::mutex logMu;
LogCallback logCb;
}  // namespace

void setLogCallback(LogCallback cb) {
  std::lock_guard lock(logMu);
  logCb = std::move(cb);
}

void log(LogLevel level, std::string_view message) {
  std::lock_guard lock(logMu);
  if (logCb) logCb(level, message);
}

std::string interfaceName(std::string_view adapterName) {
  std::string out;
  for (char c : adapterName) {
    if (out.size() == IFNAMSIZ - 1) break;
    out += (c == ' ' || c == '/' || c == '\t' || c == ':') ? '-' : c;
  }
  return out.empty() ? "tun" : out;
}

std::unique_ptr<LinuxAdapter> LinuxAdapter::create(std::string_view name, TunResult* error) {
  const std::string ifname = interfaceName(name);
  auto fail = [&](int e, const char* what) -> std::unique_ptr<LinuxAdapter> {
    const std::string msg = std::string(what) + ": " + std::strerror(e);
    log(LogLevel::Error, msg);
    if (error) *error = {e, msg};
    return nullptr;
  };
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno, "open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    return fail(e, "TUNSETIFF");
  }
  const uint32_t index = if_nametoindex(ifr.ifr_name);
  log(LogLevel::Info, std::string("adapter created: ") + ifr.ifr_name);
  return std::unique_ptr<LinuxAdapter>(new LinuxAdapter(fd, ifr.ifr_name, index));
}

LinuxAdapter::LinuxAdapter(int fd, std::string name, uint32_t index)
    : fd_(fd), name_(std::move(name)), index_(index) {}

LinuxAdapter::~LinuxAdapter() { close(); }

void LinuxAdapter::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    log(LogLevel::Info, "adapter closed: " + name_);
  }
}

namespace {
class LinuxSession : public Session {
 public:
  explicit LinuxSession(int fd) : fd_(fd), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~LinuxSession() override {
    end();
    if (wake_ >= 0) ::close(wake_);
  }
  size_t receivePackets(std::vector<std::vector<uint8_t>>& out, size_t max) override {
    size_t n = 0;
    receiveError_ = {};
    // One scratch buffer for the read; each packet gets only its own size.
    while (n < max && !ended_.load()) {
      const ssize_t r = ::read(fd_, scratch_.data(), scratch_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        receiveError_ = {errno, std::string("read: ") + std::strerror(errno)};
      }
      if (r <= 0) break;
      out.emplace_back(scratch_.begin(), scratch_.begin() + r);
      ++n;
    }
    return n;
  }
  TunResult sendPackets(std::span<const std::vector<uint8_t>> packets) override {
    for (const auto& p : packets) {
      if (ended_.load()) return {EBADF, "session ended"};
      const ssize_t w = ::write(fd_, p.data(), p.size());
      if (w < 0 && errno != EAGAIN && errno != EINVAL && errno != EIO)
        return {errno, std::string("write: ") + std::strerror(errno)};
    }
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
  int fd_;
  int wake_;
  std::atomic<bool> ended_{false};
  TunResult receiveError_;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(65535);
};
}  // namespace

std::unique_ptr<Session> LinuxAdapter::startSession() {
  if (fd_ < 0) return nullptr;
  return std::make_unique<LinuxSession>(fd_);
}

}  // namespace tolvan::tun
