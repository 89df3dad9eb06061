// DNS over TCP to the in-tunnel DNS service under a split dialer: the
// program's framedReply queries are answered with fake addresses, by the local
// overrides' resolvers (two at a time), or relayed over one TCP connection
// to the DNS service through a carrier. Replies go back framedReply, in the
// order they are ready; any failure ends the whole relay.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/protocol/error.h"
#include "core/tunnel/dns_wire.h"
#include "core/tunnel/mem_pipe.h"
#include "core/tunnel/split_dialer.h"

namespace orvix::tunnel {
namespace {

constexpr std::size_t kTCPQueue = 64;
constexpr std::size_t kTCPMaxQuery = 4096;
constexpr int kLocalSlots = 2;
constexpr auto kUpstreamDial = std::chrono::seconds(10);
constexpr auto kUpstreamWrite = std::chrono::seconds(5);
constexpr auto kUpstreamIdle = std::chrono::seconds(20);
constexpr auto kUpstreamPartial = std::chrono::seconds(10);

Error readTCPFull(Conn& conn, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = conn.Read(out.subspan(got));
    if (!n) return n.error();
    if (n.value() == 0) return protocol::ErrUnexpectedEOF;
    got += n.value();
  }
  return Error();
}

std::vector<std::uint8_t> framedReply(std::span<const std::uint8_t> message) {
  // Sized once: g++ 12 at -O3 misreads an insert after a two-byte start as
  // out of bounds.
  std::vector<std::uint8_t> f(message.size() + 2);
  f[0] = static_cast<std::uint8_t>(message.size() >> 8);
  f[1] = static_cast<std::uint8_t>(message.size());
  std::copy(message.begin(), message.end(), f.begin() + 2);
  return f;
}

// One reply for the writer: a frame, or the error that ends the relay; a
// `consumed` flag for the task that waits until its frame is out.
struct reply {
  std::vector<std::uint8_t> frame;
  std::shared_ptr<std::promise<void>> consumed;
  Error err;
};

class splitTCPDNS : public Conn, public std::enable_shared_from_this<splitTCPDNS> {
 public:
  splitTCPDNS(splitDialerPtr d) : d_(std::move(d)) {
    auto [flow, peer] = newMemPipe();
    flow_ = flow;
    peer_ = peer;
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    hasSlots_ = d_->localNet && d_->localNet->hasOverrides();
  }
  void start() {
    spawn_([](splitTCPDNS& r) { r.readQueries_(); });
    spawn_([](splitTCPDNS& r) { r.writeReplies_(); });
  }
  ~splitTCPDNS() override { shutdown(); }

  Result<std::size_t> Read(std::span<std::uint8_t> b) override { return flow_->Read(b); }
  Result<std::size_t> Write(std::span<const std::uint8_t> b) override { return flow_->Write(b); }
  void SetReadDeadline(ConnClock::time_point at) override { flow_->SetReadDeadline(at); }
  void SetWriteDeadline(ConnClock::time_point at) override { flow_->SetWriteDeadline(at); }
  bool CloseWrite() override { return flow_->CloseWrite(); }
  void Close() override {
    shutdown();
    std::unique_lock lock(mu_);
    workersCv_.wait(lock, [&] { return workers_ == 0; });
    queue_.clear();
  }

  void shutdown() {
    cancel_();
    flow_->Close();
    peer_->Close();
    std::lock_guard lock(mu_);
    if (upstream_) upstream_->Close();
    queueCv_.notify_all();
  }

 private:
  // Each task keeps the relay alive until it ends; Close waits for all.
  void spawn_(std::function<void(splitTCPDNS&)> work) {
    {
      std::lock_guard lock(mu_);
      ++workers_;
    }
    std::thread([self = shared_from_this(), work = std::move(work)] {
      work(*self);
      std::lock_guard lock(self->mu_);
      --self->workers_;
      self->workersCv_.notify_all();
    }).detach();
  }

  bool push_(reply r) {
    std::unique_lock lock(mu_);
    queueCv_.wait(lock, [&] { return queue_.size() < kTCPQueue || ctx_.Done(); });
    if (ctx_.Done()) return false;
    queue_.push_back(std::move(r));
    queueCv_.notify_all();
    return true;
  }

  void readQueries_() {
    std::vector<std::uint8_t> buffer(kTCPMaxQuery);
    for (;;) {
      std::uint8_t len[2];
      if (readTCPFull(*peer_, len)) break;
      const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
      if (n < kDNSHeaderSize || n > kTCPMaxQuery) break;
      std::span<std::uint8_t> query(buffer.data(), n);
      if (readTCPFull(*peer_, query)) break;
      auto local = d_->localDNSAnswer(query);
      if (!local) break;
      if (local.value()) {
        if (!push_({framedReply(*local.value()), nullptr, Error()})) break;
        continue;
      }
      const auto name = dnsQueryName(query);
      if (!name && d_->rawLocalDNS) break;
      const bool covered = name && d_->localNet && d_->localNet->explicitServers(*name);
      if (covered || d_->rawLocalDNS) {
        if (takeSlot_()) {
          std::vector<std::uint8_t> copy(query.begin(), query.end());
          spawn_([copy = std::move(copy)](splitTCPDNS& r) { r.overrideTask_(copy); });
          continue;
        }
        if (auto servfail = localServfail(query)) {
          if (!push_({framedReply(*servfail), nullptr, Error()})) break;
          continue;
        }
      }
      if (relay_(query)) break;
    }
    shutdown();
  }

  bool takeSlot_() {
    std::lock_guard lock(mu_);
    if (!hasSlots_ || slotsUsed_ >= kLocalSlots) return false;
    ++slotsUsed_;
    return true;
  }

  void overrideTask_(const std::vector<std::uint8_t>& query) {
    auto answer = d_->localNet ? d_->localNet->explicitAnswer(ctx_, query) : std::nullopt;
    if (!answer) answer = localServfail(query);
    if (answer) {
      auto consumed = std::make_shared<std::promise<void>>();
      auto done = consumed->get_future();
      if (push_({framedReply(*answer), consumed, Error()})) {
        while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready &&
               !ctx_.Done()) {
        }
      }
    }
    std::lock_guard lock(mu_);
    --slotsUsed_;
  }

  // Error: the relay ends.
  Error relay_(std::span<const std::uint8_t> query) {
    ConnPtr upstream;
    {
      std::lock_guard lock(mu_);
      upstream = upstream_;
    }
    if (!upstream) {
      auto [dialCtx, cancel] = WithTimeout(ctx_, kUpstreamDial);
      auto dialed = d_->vpn()->DialContext(dialCtx, "tcp", kTunnelDNSAddress);
      cancel();
      if (!dialed) return dialed.error();
      upstream = dialed.value();
      {
        std::lock_guard lock(mu_);
        if (ctx_.Done()) {
          upstream->Close();
          return protocol::ErrClosed;
        }
        upstream_ = upstream;
      }
      // Outside the lock: spawning takes it.
      spawn_([upstream](splitTCPDNS& r) { r.readReplies_(upstream); });
    }
    upstream->SetWriteDeadline(ConnClock::now() + kUpstreamWrite);
    if (Error e = readState_.refreshIdle(*upstream, kUpstreamIdle)) return e;
    return writeDNSTCPFrame(*upstream, query);
  }

  void readReplies_(ConnPtr upstream) {
    std::vector<std::uint8_t> storage(kDNSFrameStorage);
    for (;;) {
      auto frame = readState_.readFrame(*upstream, storage, kUpstreamIdle, kUpstreamPartial);
      if (!frame) {
        push_({{}, nullptr, frame.error()});
        return;
      }
      auto consumed = std::make_shared<std::promise<void>>();
      auto done = consumed->get_future();
      if (!push_({framedReply(frame.value()), consumed, Error()})) return;
      while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (ctx_.Done()) return;
      }
    }
  }

  void writeReplies_() {
    for (;;) {
      reply r;
      {
        std::unique_lock lock(mu_);
        queueCv_.wait(lock, [&] { return !queue_.empty() || ctx_.Done(); });
        if (queue_.empty()) break;
        r = std::move(queue_.front());
        queue_.pop_front();
        queueCv_.notify_all();
      }
      if (r.err) break;
      auto written = peer_->Write(r.frame);
      if (r.consumed) r.consumed->set_value();
      if (!written) break;
    }
    shutdown();
  }

  const splitDialerPtr d_;
  ConnPtr flow_, peer_;
  Context ctx_;
  CancelFunc cancel_;
  dnsTCPReadState readState_;
  bool hasSlots_ = false;

  std::mutex mu_;  // guards upstream_, the queue, slots and workers
  ConnPtr upstream_;
  std::deque<reply> queue_;
  std::condition_variable queueCv_, workersCv_;
  int slotsUsed_ = 0;
  int workers_ = 0;
};

}  // namespace

ConnPtr newSplitTCPDNS(splitDialerPtr d) {
  auto relay = std::make_shared<splitTCPDNS>(std::move(d));
  relay->start();
  return relay;
}

}  // namespace orvix::tunnel
