#include "core/tunnel/carrier_dial.h"

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "core/protocol/endpoint.h"

namespace orvix::tunnel {
namespace {

using protocol::tcp;

struct fallbackSetup {
  Context tunnelCtx;
  protocol::SSHDialFunc base;
  PortNow now;
};

// Live connections by their address pair, which no two of them share.
struct trackedEntry {
  std::shared_ptr<trackedCarrierConn> conn;
  EndCallback forget;  // drops the entry when the tunnel ends
};
std::mutex trackedMu;
std::map<std::string, trackedEntry> tracked;

std::string pairKey(const tcp::socket& socket) {
  asio::error_code ec1, ec2;
  const auto local = socket.local_endpoint(ec1);
  const auto remote = socket.remote_endpoint(ec2);
  if (ec1 || ec2) return {};
  std::ostringstream key;
  key << local << '|' << remote;
  return key.str();
}

void track(const tcp::socket& socket, std::shared_ptr<trackedCarrierConn> conn,
           const Context& tunnelCtx) {
  const std::string key = pairKey(socket);
  if (key.empty()) return;
  std::unique_lock lock(trackedMu);
  auto& entry = tracked[key];
  EndCallback previous = std::move(entry.forget);
  entry.conn = conn;
  lock.unlock();
  // Outside the lock: a forget under way takes it, and Withdraw waits for it.
  previous.Withdraw();
  // Nothing is demoted for a tunnel that has ended, so its records can go.
  std::weak_ptr<trackedCarrierConn> weak = conn;
  EndCallback forget = tunnelCtx.AfterEnd([key, weak] {
    std::lock_guard lock(trackedMu);
    auto it = tracked.find(key);
    if (it != tracked.end() && it->second.conn == weak.lock()) tracked.erase(it);
  });
  lock.lock();
  auto it = tracked.find(key);
  if (it != tracked.end() && it->second.conn == conn) it->second.forget = forget;
}

asio::awaitable<Result<tcp::socket>> fallbackDial(std::shared_ptr<const fallbackSetup> s,
                                                  Context ctx, std::string address) {
  std::string host, requested;
  if (protocol::SplitHostPort(address, host, requested) || host.empty()) {
    co_return co_await s->base(ctx, address);
  }
  auto state = getHostPortState(host);
  const Candidates candidates = state->candidatesSeq(requested, s->now());
  Error first;
  for (std::size_t i = 0; i < candidates.ports.size(); ++i) {
    const std::string& port = candidates.ports[i];
    if (ctx.Done()) co_return first ? first : ctx.Err();
    const bool quick = i == 0 && (port == "22" || candidates.seq == 0 || state->isVerified(port));
    auto [dctx, cancel] = WithTimeout(ctx, quick ? carrierFirstConnectTime : carrierConnectTime);
    Result<tcp::socket> r = co_await s->base(dctx, protocol::JoinHostPort(host, port));
    cancel();
    if (r) {
      state->markTCPConnected(port);
      if (port != "22" && port != requested) setLearnedCarrierPort(host, port);
      tcp::socket socket = std::move(r).value();
      track(socket,
            std::make_shared<trackedCarrierConn>(s->tunnelCtx, host, port, s->now(), s->now),
            s->tunnelCtx);
      co_return std::move(socket);
    }
    // A refusal, an unreachable port and a time-out all count alike.
    state->markRefused(port, s->now());
    if (!first) first = r.error();
  }
  co_return first;
}

struct FallbackDial {
  std::shared_ptr<const fallbackSetup> setup;
  asio::awaitable<Result<tcp::socket>> operator()(Context ctx, std::string address) const {
    return fallbackDial(setup, std::move(ctx), std::move(address));
  }
};

}  // namespace

protocol::SSHDialFunc carrierDialWithFallbackCtx(Context tunnelCtx, protocol::SSHDialFunc base,
                                                 PortNow now) {
  return FallbackDial{std::make_shared<const fallbackSetup>(
      fallbackSetup{std::move(tunnelCtx), std::move(base), std::move(now)})};
}

void trackedCarrierConn::MarkStalled() {
  if (stalled_.exchange(true)) return;
  getHostPortState(host_)->markStalled(port_, now_());
}

void trackedCarrierConn::Closed() {
  std::call_once(closeOnce_, [this] {
    if (!tunnelCtx_.Done() && stalled_.load()) {
      getHostPortState(host_)->markStalled(port_, now_());
    }
  });
}

std::shared_ptr<trackedCarrierConn> trackedConnOf(const tcp::socket& socket) {
  const std::string key = pairKey(socket);
  std::lock_guard lock(trackedMu);
  auto it = tracked.find(key);
  return it == tracked.end() ? nullptr : it->second.conn;
}

std::function<void()> portStallReporter(const tcp::socket& socket) {
  if (!socket.is_open()) return [] {};
  if (auto conn = trackedConnOf(socket)) return [conn] { conn->MarkStalled(); };
  asio::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return [] {};
  return [host = remote.address().to_string(), port = std::to_string(remote.port())] {
    getHostPortState(host)->markStalled(port, PortClock::now());
  };
}

std::function<void()> portNotSshReporter(const tcp::socket& socket) {
  if (!socket.is_open()) return [] {};
  std::string host, port;
  if (auto conn = trackedConnOf(socket)) {
    host = conn->host();
    port = conn->port();
  } else {
    asio::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return [] {};
    host = remote.address().to_string();
    port = std::to_string(remote.port());
  }
  return [host, port] { getHostPortState(host)->markNotSsh(port, PortClock::now()); };
}

void markConnPortStalled(const tcp::socket& socket) {
  portStallReporter(socket)();
}

std::function<void()> portStallReporter(int fd) {
  if (fd < 0) return [] {};
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return [] {};
  const int copy = ::dup(fd);
  if (copy < 0) return [] {};
  // A view of the connection through a duplicate descriptor it owns.
  asio::io_context io;
  tcp::socket socket(io);
  asio::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), copy, ec);
  if (ec) {
    ::close(copy);
    return [] {};
  }
  return portStallReporter(socket);
}

void markFdPortStalled(int fd) {
  portStallReporter(fd)();
}

void carrierConnClosed(const tcp::socket& socket) {
  std::shared_ptr<trackedCarrierConn> conn;
  EndCallback forget;
  {
    const std::string key = pairKey(socket);
    std::lock_guard lock(trackedMu);
    auto it = tracked.find(key);
    if (it == tracked.end()) return;
    conn = it->second.conn;
    forget = std::move(it->second.forget);
    tracked.erase(it);
  }
  forget.Withdraw();
  conn->Closed();
}

}  // namespace orvix::tunnel
