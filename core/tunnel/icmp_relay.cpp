// The ICMP echo relay: echo requests from the adapter are carried through the
// dialer's ICMP connection, one flow per (pinged host, local address,
// identifier), and the replies are written back as IP packets.

#include <condition_variable>
#include <deque>

#include "core/tunnel/icmp_packet.h"
#include "core/tunnel/stack_tunnel.h"
#include "platform/netstack/stack/keyed_hash.h"

namespace orvix::tunnel {

namespace ns = tolvan::netstack;

// One flow's state, shared by its dial, read and write tasks and by closeICMPFlow_. Shared
// pointers held by the tasks keep it alive after it has left the map.
struct StackTunnel::IcmpFlow {
  static constexpr std::size_t kWriteSlots = 8;
  ns::Address local, peer;
  std::uint16_t id = 0;
  bool v6 = false;
  Context dialCtx;
  CancelFunc cancel;
  // Tasks still running; it starts at 1 for the dial task, which is spawned together with the
  // flow.
  std::atomic<int> workers{1};
  std::atomic<std::int64_t> unansweredSince{0};  // steady-clock nanoseconds; 0: none waiting
  std::once_flag closed;

  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  bool closing = false;
  ConnPtr conn;
  std::deque<std::vector<std::uint8_t>> out;
  std::size_t tokens = 0;  // requests queued or being written

  // Takes a request unless this flow's slots or the relay's slots in all
  // (`queued`, at most `queuedMax`) are taken; false when it was dropped.
  bool enqueue(std::span<const std::uint8_t> message, std::atomic<std::size_t>& queued,
               std::size_t queuedMax) {
    std::lock_guard lock(mu);
    if (closing || tokens >= kWriteSlots) {
      return false;
    }
    // Claims one relay-wide slot without ever passing queuedMax: a failed exchange reloads n, and
    // the limit is tested again. The slot is given back after the write, or by the clean-up in
    // closeICMPFlow_ if the request was never taken from the queue.
    for (std::size_t n = queued.load();;) {
      if (n >= queuedMax) return false;
      if (queued.compare_exchange_weak(n, n + 1)) break;
    }
    ++tokens;
    out.emplace_back(message.begin(), message.end());
    changed.notify_one();
    return true;
  }
};

namespace {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ConnClock::now().time_since_epoch())
      .count();
}

}  // namespace

std::size_t StackTunnel::IcmpKeyHash::operator()(const IcmpKey& k) const {
  return static_cast<std::size_t>(ns::KeyedHash(ns::HashKey::process())
                                      .add(k.peer.bytes())
                                      .add(k.local.bytes())
                                      .add(k.id)
                                      .finish());
}

// False means the packet is not an echo request for the relay. A request that is dropped for lack
// of room still returns true, since it has been dealt with and is only counted.
bool StackTunnel::handleICMPEcho_(std::span<const std::uint8_t> packet) {
  auto request = parseEchoRequest(packet);
  if (!request) {
    return false;
  }
  // The local address is part of the key: two sources pinging one host with
  // one identifier each get their own flow and their own replies.
  IcmpKey key{request->destination, request->source, request->id};
  auto flow = icmpFlow_(key, request->destination.isV6());
  if (!flow || !flow->enqueue(request->message, icmpQueued_, kIcmpQueuedMax)) {
    icmpDropped_.fetch_add(1);
  }
  return true;
}

// Finds the key's flow or starts one, in a single hold of mu_, so two packets with the same key
// cannot create two flows. reserve comes after the other checks because what it takes is only
// given back by release in closeICMPFlow_.
StackTunnel::IcmpFlowPtr StackTunnel::icmpFlow_(const IcmpKey& key, bool v6) {
  std::lock_guard lock(mu_);
  if (!alive_.load()) {
    return nullptr;
  }
  if (auto it = icmp_.find(key); it != icmp_.end()) {
    return it->second;
  }
  if (icmpOwned_ >= kIcmpMaxFlows || !dial_->CanDialICMP()) {
    return nullptr;
  }
  if (!reserve(false)) {
    return nullptr;
  }
  auto flow = std::make_shared<IcmpFlow>();
  flow->local = key.local;
  flow->peer = key.peer;
  flow->id = key.id;
  flow->v6 = v6;
  std::tie(flow->dialCtx, flow->cancel) = WithTimeout(ctx_, timings_.icmpDial);
  icmp_.emplace(key, flow);
  ++icmpOwned_;
  spawn_([this, key, flow] { icmpDial_(key, flow); });
  return flow;
}

// Requests queue in the flow while this dials. On success the connection is handed to a reader and
// a writer; on failure or a late result the flow is dropped.
void StackTunnel::icmpDial_(IcmpKey key, IcmpFlowPtr flow) {
  auto conn = dial_->DialICMP(flow->dialCtx, key.peer.toString());
  // Read before cancel, which would itself put an error on the context.
  Error end = flow->dialCtx.Err();
  flow->cancel();
  if (!conn || end) {
    if (conn) {
      conn.value()->Close();
    }
    dropICMP_(key, flow);
  } else {
    std::unique_lock lock(flow->mu);
    // Tested under the same lock that closeICMPFlow_ uses to set closing and read conn. Either the
    // closer sees the connection and closes it, or this task sees closing and does so.
    if (flow->closing || !alive_.load()) {
      lock.unlock();
      conn.value()->Close();
      dropICMP_(key, flow);
    } else {
      flow->conn = conn.value();
      // Added before the tasks start and before this one signs off, so the count goes 1, 3, 2 and
      // cannot touch zero early.
      flow->workers += 2;
      lock.unlock();
      spawn_([this, key, flow] { icmpRead_(key, flow); });
      spawn_([this, key, flow] { icmpWrite_(key, flow); });
    }
  }
  --flow->workers;
}

void StackTunnel::icmpWrite_(IcmpKey key, IcmpFlowPtr flow) {
  for (;;) {
    std::vector<std::uint8_t> message;
    ConnPtr conn;
    {
      std::unique_lock lock(flow->mu);
      flow->changed.wait(lock, [&] { return flow->closing || !flow->out.empty(); });
      if (flow->closing) {
        break;
      }
      message = std::move(flow->out.front());
      flow->out.pop_front();
      conn = flow->conn;
    }
    conn->SetWriteDeadline(ConnClock::now() + timings_.datagramWrite);
    auto written = conn->Write(message);
    {
      std::lock_guard lock(flow->mu);
      // The token is held through the write, so a request being written still fills one of the
      // flow's 8 slots.
      --flow->tokens;
    }
    icmpQueued_.fetch_sub(1);
    if (!written) {
      break;
    }
    std::int64_t none = 0;
    // Set only when zero, so it keeps the time of the oldest unanswered request: with writes at 1
    // s and 2 s and no reply, it stays at 1 s.
    flow->unansweredSince.compare_exchange_strong(none, nowNanos());
  }
  dropICMP_(key, flow);
  --flow->workers;
}

void StackTunnel::icmpRead_(IcmpKey key, IcmpFlowPtr flow) {
  std::vector<std::uint8_t> buffer(1296);
  ConnPtr conn;
  {
    std::lock_guard lock(flow->mu);
    conn = flow->conn;
  }
  auto lastReply = ConnClock::now();
  for (;;) {
    // The short deadline wakes the loop to check two limits: a request left unanswered too long,
    // and no reply at all for icmpIdle.
    conn->SetReadDeadline(ConnClock::now() + timings_.icmpReadPoll);
    auto n = conn->Read(buffer);
    if (!n) {
      if (!IsTimeout(n.error())) {
        break;
      }
      const auto since = flow->unansweredSince.load();
      if (since != 0 &&
          nowNanos() - since >= std::chrono::nanoseconds(timings_.icmpUnanswered).count()) {
        break;
      }
      if (ConnClock::now() - lastReply >= timings_.icmpIdle) {
        break;
      }
      continue;
    }
    lastReply = ConnClock::now();
    flow->unansweredSince.store(0);
    // Shorter messages have no full echo header, and the identifier is written to bytes 4 and 5
    // below.
    if (n.value() < 8) {
      continue;
    }
    std::vector<std::uint8_t> message(buffer.begin(), buffer.begin() + n.value());
    // Puts back the identifier the local sender used, whatever the reply carries: 0x1234 becomes
    // 0x12, 0x34. buildEchoReply computes the checksum afterwards.
    message[4] = static_cast<std::uint8_t>(flow->id >> 8);
    message[5] = static_cast<std::uint8_t>(flow->id);
    auto packet = buildEchoReply(flow->peer, flow->local, message);
    if (packet.empty()) {
      continue;
    }
    // A reply the adapter refuses ends this relay, not the tunnel.
    if (!withWriter_([&](PacketWriter& writer) { return writer.WritePacket(packet); }, false)) {
      break;
    }
  }
  dropICMP_(key, flow);
  --flow->workers;
}

// The pointer is compared as well as the key, because a new flow may already be stored under the
// same key. Only the caller that removes the entry goes on to close it.
void StackTunnel::dropICMP_(const IcmpKey& key, const IcmpFlowPtr& flow) {
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = icmp_.find(key); it != icmp_.end() && it->second == flow) {
      icmp_.erase(it);
      stored = true;
    }
  }
  if (stored) {
    closeICMPFlow_(flow);
  }
}

// Runs once per flow. closing is set and the writer woken first, then the dial is cancelled and
// the connection closed, so that the tasks can end; a separate task then waits for them and
// returns what the flow held.
void StackTunnel::closeICMPFlow_(const IcmpFlowPtr& flow) {
  std::call_once(flow->closed, [&] {
    ConnPtr conn;
    {
      std::lock_guard lock(flow->mu);
      flow->closing = true;
      flow->changed.notify_all();
      conn = flow->conn;
    }
    flow->cancel();
    if (conn) {
      conn->Close();
    }
    // The flow counts against the limit until its tasks have ended.
    spawn_([this, flow] {
      while (flow->workers.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      {
        std::lock_guard lock(flow->mu);
        // With no worker left, the remaining tokens belong to queued messages. If 8 were held and
        // one was being written, the writer returned that one and the 7 in out are returned here.
        flow->tokens -= flow->out.size();
        icmpQueued_.fetch_sub(flow->out.size());
        flow->out.clear();
      }
      {
        std::lock_guard lock(mu_);
        --icmpOwned_;
      }
      release();
    });
  });
}

// Once the map is swapped out, a task's own dropICMP_ finds no entry and does nothing. A flow
// added after the swap is not closed here; icmpFlow_ adds none once alive_ is false.
void StackTunnel::closeICMP_() {
  std::unordered_map<IcmpKey, IcmpFlowPtr, IcmpKeyHash> flows;
  {
    std::lock_guard lock(mu_);
    flows.swap(icmp_);
  }
  for (auto& [key, flow] : flows) {
    closeICMPFlow_(flow);
  }
}

// Includes flows that have left the map but whose tasks have not ended, so it can exceed the map's
// size.
std::size_t StackTunnel::icmpFlows() const {
  std::lock_guard lock(mu_);
  return icmpOwned_;
}

}  // namespace orvix::tunnel
