#include "core/tunnel/forwarders.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/tunnel/datagram_relay.h"
#include "core/tunnel/stack_conn.h"
#include "core/tunnel/stack_tunnel.h"

namespace orvix::tunnel {

namespace ns = tolvan::netstack;

std::string destination(const ns::TransportEndpointId& id) {
  const std::string host = id.localAddress.toString();
  const std::string port = std::to_string(id.localPort);
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

void pumpDatagrams(Conn& dst, Conn& src, DatagramActivity& activity, std::chrono::milliseconds idle,
                   std::chrono::milliseconds writeLimit) {
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    src.SetReadDeadline(activity.last() + idle);
    auto n = src.Read(buffer);
    if (!n) {
      // The other direction may have carried datagrams meanwhile.
      if (IsTimeout(n.error()) && ConnClock::now() < activity.last() + idle) {
        continue;
      }
      return;
    }
    activity.touch();
    dst.SetWriteDeadline(ConnClock::now() + writeLimit);
    auto w = dst.Write({buffer.data(), n.value()});
    if (!w || w.value() < n.value()) {
      return;
    }
  }
}

namespace {

// Buffers of one size shared by the TCP copy loops of one direction. A
// few are kept for the next flows with data; the rest go back to the heap,
// so that a burst of busy flows leaves nothing held once they idle.
class CopyBuffers {
 public:
  explicit CopyBuffers(std::size_t size) : size_(size) {}
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      return std::vector<std::uint8_t>(size_);
    }
    auto buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void give(std::vector<std::uint8_t> buffer) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }
  static constexpr std::size_t kKept = 32;

 private:
  const std::size_t size_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
};

// Towards the tunnel, 16 KiB: a frame's most. Towards the computer, 64 KiB:
// a read takes what the session has queued for the flow, which then goes
// to the adapter as one packet to cut instead of four.
CopyBuffers& uploadBuffers() {
  static CopyBuffers pool(16384);
  return pool;
}
CopyBuffers& downloadBuffers() {
  static CopyBuffers pool(65536);
  return pool;
}

// How one direction of a TCP flow ended.
struct CopyEnd {
  Error error;           // none: the source's stream ended
  bool reading = false;  // the error came from the source, not the destination
  std::uint64_t bytes = 0;
};

// Copies until the end of `src`'s stream (no error) or an error. A flow
// waits for data with a small buffer of its own and takes a pooled one only
// while reads come back fuller than that, so an idle flow holds none: a
// thousand idle flows would otherwise hold a pooled buffer each.
CopyEnd copyStream(Conn& dst, Conn& src, CopyBuffers& buffers) {
  std::array<std::uint8_t, 1024> small;
  std::vector<std::uint8_t> large;
  CopyEnd end;
  for (;;) {
    const std::span<std::uint8_t> buffer =
        large.empty() ? std::span<std::uint8_t>(small) : std::span<std::uint8_t>(large);
    auto n = src.Read(buffer);
    if (!n) {
      end.error = n.error();
      end.reading = true;
      break;
    }
    if (n.value() == 0) {
      break;
    }
    auto w = dst.Write({buffer.data(), n.value()});
    if (!w) {
      end.error = w.error();
      break;
    }
    end.bytes += n.value();
    if (large.empty() && n.value() == small.size()) {
      large = buffers.take();
    } else if (!large.empty() && n.value() <= small.size()) {
      buffers.give(std::move(large));
      large = {};
    }
  }
  if (!large.empty()) buffers.give(std::move(large));
  return end;
}

}  // namespace

Result<ConnPtr> StackTunnel::dialFlow_(std::string_view network, const std::string& dest,
                                       const Context* parent, const ns::TransportEndpointId* id) {
  auto [ctx, cancel] = WithTimeout(parent ? *parent : ctx_, timings_.flowDial);
  auto conn = dialFlow(ctx, network == "udp", network, dest, id);
  // A dial that returns after its context ended counts as that end.
  Error end = ctx.Err();
  cancel();
  if (conn && !end) {
    return conn;
  }
  if (conn) {
    conn.value()->Close();
    return end;
  }
  return conn.error();
}

void StackTunnel::forwardTCP_(std::shared_ptr<ns::tcp::ForwarderRequest> request) {
  if (!alive_.load() || refusedEgress_(request->id())) {
    request->complete(true);
    return;
  }
  // A source that is a whole subnet gets no answer at all, not even a reset.
  if (hostSubnets_.isSubnetEdge(request->id().remoteAddress)) {
    request->complete(false);
    return;
  }
  // A handshake already completed on a SYN cookie needs no answer first:
  // it carries its connection, and a refused dial resets it.
  if (request->proven()) {
    answerFirst_(std::move(request));
    return;
  }
  DialTurn turn = dialFirstTurn_();
  if (!turn) {
    answerFirst_(std::move(request));
    return;
  }
  // A flood of SYNs that evicts this attempt ends its dial too, or drops it
  // unrun while it waits for a worker.
  auto [attempt, giveUp] = WithCancel(ctx_);
  request->onEvicted(giveUp);
  // Copied by name: clang does not capture structured bindings.
  flowWorkers_->post(
      [this, request = std::move(request), attempt = attempt, giveUp = giveUp,
       turn = std::move(turn)]() mutable { tcpFlow_(std::move(request), attempt, giveUp, turn); },
      attempt);
}

StackTunnel::DialTurn StackTunnel::dialFirstTurn_() {
  std::size_t taken = dialFirst_->load();
  do {
    if (taken >= kDialFirstAttempts) return nullptr;
  } while (!dialFirst_->compare_exchange_weak(taken, taken + 1));
  struct turn {
    explicit turn(std::shared_ptr<std::atomic<std::size_t>> counter) : taken(std::move(counter)) {}
    turn(const turn&) = delete;
    turn& operator=(const turn&) = delete;
    ~turn() { --*taken; }
    const std::shared_ptr<std::atomic<std::size_t>> taken;
  };
  return std::make_shared<turn>(dialFirst_);
}

Result<ConnPtr> StackTunnel::dialTCP_(const ns::TransportEndpointId& id, const Context* attempt) {
  const std::string dest = destination(id);
  const auto dialStart = ConnClock::now();
  auto remote = dialFlow_("tcp", dest, attempt, &id);
  if (!remote) {
    countDialFailure_(remote.error(), false);
    observeDialFailure_(remote.error(), dest);
    flowHealth_.failed(dialFailureReason(remote.error()), dest, remote.error().message());
    return remote;
  }
  flowHealth_.carried();
  report_.flowOpened(ConnClock::now() - dialStart);
  observeFlowEgress(id.localAddress.isV6(), true, dest);
  return remote;
}

// The outward side is dialled before the handshake with the computer is
// completed, so that a refused destination is refused to the application.
// The slot is taken only once the handshake has completed: SYNs that never
// complete one (spoofed ones) hold no slot, and no thread while they wait.
void StackTunnel::tcpFlow_(std::shared_ptr<ns::tcp::ForwarderRequest> request,
                           const Context& attempt, const CancelFunc& giveUp, DialTurn turn) {
  const ns::TransportEndpointId id = request->id();
  auto remote = dialTCP_(id, &attempt);
  request->onEvicted(nullptr);
  giveUp();
  if (!remote) {
    request->complete(true);
    return;
  }
  ConnPtr tunnelConn = remote.value();
  if (!track(tunnelConn)) {
    request->complete(true);
    return;
  }
  auto ep = request->createEndpoint();
  request.reset();
  if (!ep) {
    untrack(tunnelConn);
    return;
  }
  auto endpoint = ep.value;
  auto localConn = std::make_shared<TcpEndpointConn>(endpoint);
  if (!track(localConn)) {
    untrack(tunnelConn);
    return;
  }
  awaitHandshake_(std::move(endpoint), std::move(localConn), std::move(tunnelConn),
                  std::move(turn));
}

void StackTunnel::answerFirst_(std::shared_ptr<ns::tcp::ForwarderRequest> request) {
  auto ep = request->createEndpoint();
  request.reset();
  if (!ep) {
    return;
  }
  auto localConn = std::make_shared<TcpEndpointConn>(ep.value);
  if (!track(localConn)) {
    return;
  }
  awaitHandshake_(ep.value, std::move(localConn), nullptr, nullptr);
}

void StackTunnel::awaitHandshake_(std::shared_ptr<ns::tcp::TcpEndpoint> endpoint,
                                  std::shared_ptr<TcpEndpointConn> localConn, ConnPtr tunnelConn,
                                  DialTurn turn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ++handshakes_;
  std::weak_ptr<StackTunnel> weak = weak_from_this();
  std::weak_ptr<ns::tcp::TcpEndpoint> weakEndpoint = endpoint;
  std::shared_ptr<flowWorkers> workers = flowWorkers_;
  // Runs once, from the endpoint's notice on the stack's thread, which must
  // not block: the rest goes to a worker. The stack ends a handshake that
  // outlives TunnelTimings::handshake, so the notice always comes. Dropping
  // it ends the cycle endpoint → notice → endpoint; the tracked connections
  // outlive these copies, and the dial-first turn goes with the last one.
  auto end = [ended, weak, weakEndpoint, workers, localConn, tunnelConn, turn] {
    if (ended->exchange(true)) return;
    if (auto ep = weakEndpoint.lock()) ep->setNotify(nullptr);
    workers->post([weak, weakEndpoint, localConn, tunnelConn, turn] {
      auto self = weak.lock();
      if (!self) return;
      --self->handshakes_;
      if (auto ep = weakEndpoint.lock()) {
        self->handshakeEnded_(ep, localConn, tunnelConn);
      } else {
        self->untrack(localConn);
        if (tunnelConn) self->untrack(tunnelConn);
      }
    });
  };
  endpoint->setNotify([end, weakEndpoint] {
    auto ep = weakEndpoint.lock();
    if (!ep || ep->state() != ns::tcp::TcpState::SynRcvd) end();
  });
  // The handshake may have ended before the notice was set.
  if (endpoint->state() != ns::tcp::TcpState::SynRcvd) {
    end();
  }
}

void StackTunnel::handshakeEnded_(const std::shared_ptr<ns::tcp::TcpEndpoint>& endpoint,
                                  const std::shared_ptr<TcpEndpointConn>& localConn,
                                  ConnPtr tunnelConn) {
  // Does not wait: the handshake has ended.
  const auto established = endpoint->waitEstablished(ns::tcp::TcpEndpoint::Clock::now());
  if (established != ns::Error::None || !alive_.load()) {
    localConn->Abort();
    untrack(localConn);
    if (tunnelConn) untrack(tunnelConn);
    return;
  }
  if (!tunnelConn) {
    // Answered before its dial: the destination is dialled now, on this
    // worker, and a refusal resets the connection the computer has open.
    auto remote = dialTCP_(endpoint->id());
    if (!remote || !track(remote.value())) {
      localConn->Abort();
      untrack(localConn);
      return;
    }
    tunnelConn = remote.value();
  }
  if (localConn->CanAwait() && tunnelConn->CanAwait()) {
    relayTCP_(localConn, tunnelConn);
    return;
  }
  spawn_([this, localConn, tunnelConn] { carryTCP_(localConn, tunnelConn); });
}

std::size_t StackTunnel::relayThreadCount() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

bool StackTunnel::slotNow_() {
  if (ctx_.Done()) return false;
  std::lock_guard lock(slotMu_);
  if (tokens_ >= kMaxConcurrentFlows) return false;
  ++tokens_;
  ++live_;
  return true;
}

void StackTunnel::relayTCP_(std::shared_ptr<TcpEndpointConn> localConn, ConnPtr tunnelConn) {
  auto start = [this, localConn, tunnelConn] {
    streamRelay::start(
        localConn, tunnelConn, relays_,
        [self = shared_from_this(), localConn, tunnelConn](const streamRelay::End& end) {
          // A flow the tunnel side ended with an error reaches the computer as
          // a reset it never asked for: say why, unless the tunnel's stop did it.
          if (end.first == streamRelay::Side::tunnel && self->alive_.load()) {
            log::Print("ORVIX TCP flow reset from the tunnel side after " +
                       std::to_string(end.down) + " bytes down and " + std::to_string(end.up) +
                       " up: " + end.error.message());
          }
          self->untrack(localConn);
          self->untrack(tunnelConn);
          self->release();
        },
        [localConn] { localConn->Abort(); });
  };
  if (slotNow_()) {
    start();
    return;
  }
  // Every slot is taken: the wait for one takes a thread, only while it lasts.
  spawn_([this, localConn, tunnelConn, start] {
    if (!reserve(true)) {
      localConn->Abort();
      untrack(localConn);
      untrack(tunnelConn);
      return;
    }
    start();
  });
}

void StackTunnel::carryTCP_(std::shared_ptr<TcpEndpointConn> localConn, ConnPtr tunnelConn) {
  if (!reserve(true)) {
    localConn->Abort();
    untrack(localConn);
    untrack(tunnelConn);
    return;
  }
  // The side whose failure ended the flow first: the tunnel's (a read from
  // it or a write to it failed) or ours and the computer's. Only the first
  // counts: each end's failure closes the other side, which fails it too.
  enum class End { none, tunnel, local };
  std::atomic<End> first{End::none};
  Error tunnelError;  // set only by the side that made `first` the tunnel's
  auto ended = [&](End side, const Error& error) {
    End none = End::none;
    if (first.compare_exchange_strong(none, side) && side == End::tunnel) tunnelError = error;
  };
  std::uint64_t upBytes = 0;
  std::thread upload([&] {
    const CopyEnd up = copyStream(*tunnelConn, *localConn, uploadBuffers());
    upBytes = up.bytes;
    if (up.error) ended(up.reading ? End::local : End::tunnel, up.error);
    if (up.error || !tunnelConn->CloseWrite()) {
      // Without a half close the computer's FIN ends the whole flow.
      ended(End::local, {});
      tunnelConn->Close();
    }
  });
  const CopyEnd down = copyStream(*localConn, *tunnelConn, downloadBuffers());
  if (down.error) {
    ended(down.reading ? End::tunnel : End::local, down.error);
    localConn->Abort();
    tunnelConn->Close();
  } else {
    localConn->CloseWrite();
  }
  upload.join();
  // A flow the tunnel side ended with an error reaches the computer as a
  // reset it never asked for: say why, unless the tunnel's own stop did it.
  if (first.load() == End::tunnel && alive_.load()) {
    log::Print("ORVIX TCP flow reset from the tunnel side after " + std::to_string(down.bytes) +
               " bytes down and " + std::to_string(upBytes) + " up: " + tunnelError.message());
  }
  untrack(localConn);
  untrack(tunnelConn);
  release();
}

bool StackTunnel::forwardUDP_(const ns::TransportEndpointId& id, const ns::PacketPtr& packet) {
  if (!alive_.load() || refusedEgress_(id) || !reserve(false)) {
    return false;
  }
  ns::udp::UdpForwarderRequest request(*stack_, id, packet);
  auto ep = request.createEndpoint();
  if (!ep) {
    release();
    return false;
  }
  ConnPtr local = std::make_shared<UdpEndpointConn>(ep.value);
  if (!track(local)) {
    release();
    return true;
  }
  // The dial waits on the fixed workers, as a TCP flow's does: a flood of
  // associations from spoofed sources starts no thread per association.
  if (!flowWorkers_->post(
          [this, dest = destination(id), local, id] { udpFlow_(dest, local, id); })) {
    untrack(local);
    release();
  }
  return true;
}

void StackTunnel::udpFlow_(std::string dest, ConnPtr local, ns::TransportEndpointId id) {
  auto remote = dialFlow_("udp", dest, nullptr, &id);
  if (!remote) {
    countDialFailure_(remote.error(), true);
    observeDialFailure_(remote.error(), dest);
    untrack(local);
    release();
    return;
  }
  ConnPtr tunnelConn = remote.value();
  if (!localFlow(dest)) {
    tunnelConn = std::make_shared<egressConn>(tunnelConn, egress_, dest.starts_with('['));
  }
  if (!track(tunnelConn)) {
    untrack(local);
    release();
    return;
  }
  // Both directions are copied on the workers while the datagrams come;
  // the relay's jobs and threads run while the workers hold the tunnel.
  const bool relayed = datagramRelay::start(
      local, tunnelConn, flowWorkers_, {timings_.udpIdle, timings_.datagramWrite},
      [this](std::function<void()> loop) { spawn_(std::move(loop)); },
      [this, local, tunnelConn] {
        untrack(tunnelConn);
        untrack(local);
        release();
      });
  if (!relayed) {
    tunnelConn->Close();
    local->Close();
    untrack(tunnelConn);
    untrack(local);
    release();
  }
}

}  // namespace orvix::tunnel
