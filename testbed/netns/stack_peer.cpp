/*
 * Terminates in a userspace stack the flows that a namespace routes into a TUN device. Packets
 * from the device pass through pumpIn_() into link_; what the stack queues there returns through
 * drainOut_(), called under drainMu_ by pumpOut_() or by pumpIn_() itself. ioThread_ runs the
 * stack's executor, while TCP flows that are not refused and UDP 53 flows get detached threads
 * with blocking calls, counted in workers_. The destructor depends on that count to take things
 * down in order.
 */
#include "testbed/netns/stack_peer.h"

#include <chrono>
#include <numeric>

#include "platform/netstack/stack/gro.h"
#include "platform/netstack/udp/udp_endpoint.h"

namespace tolvan::testbed {

using namespace std::chrono_literals;
using netstack::Address;
using netstack::Subnet;

// Each early return leaves ok_ false with no thread started; the destructor copes through its null
// and joinable() checks.
StackPeer::StackPeer(const NetNamespace& ns, Options options)
    : opt_(options), work_(io_.get_executor()) {
  // Made inside enter() because a TUN device belongs to the network namespace of the thread that
  // creates it.
  ns.enter([&] { adapter_ = tun::LinuxAdapter::create("tvtun0", {.offload = opt_.offload}); });
  if (!adapter_) return;
  device_ = adapter_->name();
  const std::string mtu = std::to_string(opt_.mtu);
  if (ns.run({"ip", "link", "set", device_, "mtu", mtu, "up"}) != 0 ||
      ns.run({"ip", "addr", "add", "10.77.0.1/24", "dev", device_}) != 0 ||
      ns.run({"ip", "-6", "addr", "add", "fd77::1/64", "dev", device_, "nodad"}) != 0 ||
      ns.run({"ip", "route", "add", "default", "dev", device_}) != 0 ||
      ns.run({"ip", "-6", "route", "add", "default", "dev", device_}) != 0)
    return;
  stack_ = std::make_unique<netstack::Stack>(io_.get_executor(), opt_.stack);
  link_ = std::make_shared<netstack::ChannelEndpoint>(4096, opt_.mtu);
  if (opt_.offload) link_->setTcpSegmentOffload(65535);
  stack_->createNic(1, link_);
  // The peer answers for whatever address a client picks: promiscuous mode accepts packets to
  // addresses the NIC does not hold, and spoofing lets replies leave from them.
  stack_->setPromiscuousMode(1, true);
  stack_->setSpoofing(1, true);
  stack_->setRouteTable({{Subnet{Address::v4(0, 0, 0, 0), 0}, 1},
                         {Subnet{*Address::parse("::"), 0}, 1}});
  forwarder_ = std::make_unique<netstack::tcp::TcpForwarder>(
      *stack_, 0, 2048, [this](auto req) { serve_(std::move(req)); });
  if (opt_.cookiesFrom != SIZE_MAX) forwarder_->useCookiesFrom(opt_.cookiesFrom);
  stack_->setTcpHandler(forwarder_->packetHandler());
  stack_->setUdpHandler([this](const netstack::TransportEndpointId& id,
                               const netstack::PacketPtr& pkt) {
    if (id.localPort != 53) return false;
    netstack::udp::UdpForwarderRequest req(*stack_, id, pkt);
    auto ep = req.createEndpoint();
    if (!ep) return false;
    // Counted before the thread exists, so the destructor cannot see zero while a worker is about
    // to start.
    ++workers_;
    std::thread([this, ep = ep.value] {
      std::vector<uint8_t> buf(65535);
      for (;;) {
        // Renewed on each pass, so it limits silence, not the flow's length: two seconds without a
        // datagram end the worker.
        ep->setReadDeadline(std::chrono::steady_clock::now() + 2s);
        auto n = ep->read(buf);
        if (!n || stop_.load()) break;
        ep->write({buf.data(), n.value});
      }
      ep->close();
      --workers_;
    }).detach();
    return true;
  });
  // The pumps use session_ without checking it, so it is set before they start.
  session_ = adapter_->startSession();
  ioThread_ = std::thread([this] { io_.run(); });
  inThread_ = std::thread([this] { pumpIn_(); });
  outThread_ = std::thread([this] { pumpOut_(); });
  ok_ = true;
}

// The order matters. The pumps are joined first, as they use session_ and link_; closing the stack
// then ends the flows, and the wait lets the detached workers, which hold `this`, finish while io_
// still runs. Only then does the loop stop, and the forwarder goes before the stack it was built
// on.
StackPeer::~StackPeer() {
  stop_ = true;
  if (session_) session_->end();
  if (link_) link_->close();
  if (inThread_.joinable()) inThread_.join();
  if (outThread_.joinable()) outThread_.join();
  if (stack_) stack_->close();
  while (workers_.load() > 0) std::this_thread::sleep_for(5ms);
  work_.reset();
  io_.stop();
  if (ioThread_.joinable()) ioThread_.join();
  forwarder_.reset();
  stack_.reset();
}

template <class T>
void StackPeer::impair_(std::vector<T>& batch, uint32_t dropEvery, uint64_t& count) {
  // `count` runs on across batches: with dropEvery 3, a first batch of four loses its third packet
  // and leaves count at 4, so the next batch loses its second. With dropEvery 0 it stands still,
  // and swaps are then placed by position in each batch alone.
  if (dropEvery) std::erase_if(batch, [&](const auto&) { return ++count % dropEvery == 0; });
  if (opt_.reorderEvery)
    for (size_t i = 0; i + 1 < batch.size(); ++i)
      if ((count + i) % opt_.reorderEvery == 0) std::swap(batch[i], batch[i + 1]);
}

void StackPeer::pumpIn_() {
  tun::PacketBatch batch;
  std::vector<size_t> order;  // which packets, in which order, after impairment
  uint64_t count = 0;
  std::vector<std::vector<uint8_t>> answers;
  netstack::Gro gro([this](std::span<const uint8_t> p, bool verified) {
    link_->injectInbound(p, verified);
  });
  while (!stop_.load()) {
    // Wait only when nothing is there: a busy adapter is read back to back.
    batch.clear();
    if (session_->receiveBatch(batch, 64) == 0) {
      session_->waitReadable(50ms);
      continue;
    }
    // The impairment works on indices, so the packets themselves stay where they are in the batch.
    order.resize(batch.size());
    std::iota(order.begin(), order.end(), size_t{0});
    impair_(order, opt_.dropInboundEvery, count);
    for (size_t i : order) {
      if (opt_.gro)
        gro.enqueueBorrowed(batch.packet(i), batch.checksumVerified(i));
      else
        link_->injectInbound(batch.packet(i), batch.checksumVerified(i));
    }
    // Whatever gro still holds goes in now, before the next pass clears the batch its packets were
    // borrowed from.
    gro.flush();
    // The answers to this batch go out from here, not after waking the out
    // pump: the peer's next packets wait on them. When the out pump is
    // writing already, it takes them in its turn.
    if (link_->queued() > 0 && drainMu_.try_lock()) {
      drainOut_(answers);
      drainMu_.unlock();
    }
  }
}

// Returns how many packets were taken from link_, before any were dropped, so zero means the queue
// was empty and not that impairment ate everything.
size_t StackPeer::drainOut_(std::vector<std::vector<uint8_t>>& batch) {
  size_t written = 0;
  for (;;) {
    batch.clear();
    if (link_->readBatch(batch, 64) == 0) return written;
    written += batch.size();
    impair_(batch, opt_.dropOutboundEvery, outCount_);
    session_->sendPackets(batch);
  }
}

void StackPeer::pumpOut_() {
  std::vector<std::vector<uint8_t>> batch;
  while (!stop_.load()) {
    // Waits without drainMu_, so the in pump can take the lock while this thread sleeps. The
    // timeout lets stop_ be seen.
    if (!link_->waitQueued(50ms)) continue;
    std::lock_guard lock(drainMu_);
    // Nothing to take: a sender counted its packet and is still putting it in.
    if (drainOut_(batch) == 0) std::this_thread::yield();
  }
}

void StackPeer::serve_(std::shared_ptr<netstack::tcp::ForwarderRequest> req) {
  const uint16_t port = req->id().localPort;
  if (port == 1 || stop_.load()) {
    req->complete(true);
    return;
  }
  ++workers_;
  std::thread([this, req, port] {
    auto r = req->createEndpoint();
    if (!r) {
      --workers_;
      return;
    }
    auto ep = r.value;
    if (ep->waitEstablished(std::chrono::steady_clock::now() + 10s) != netstack::Error::None) {
      ep->abort();
      --workers_;
      return;
    }
    std::vector<uint8_t> buf(65536);
    // Set once for the whole flow, not per read: a transfer has to finish within these 60 seconds.
    ep->setDeadline(std::chrono::steady_clock::now() + 60s);
    if (port == 2) {
      ep->abort();
    } else if (port == 7) {
      for (;;) {
        auto n = ep->read(buf);
        if (!n || n.value == 0) break;
        if (!ep->write({buf.data(), n.value})) break;
      }
      ep->closeWrite();
      // Drain until the peer closes too, then let go.
      while (auto n = ep->read(buf)) if (n.value == 0) break;
      ep->close();
    } else if (port == 9) {
      uint64_t total = 0, mismatches = 0;
      for (;;) {
        auto n = ep->read(buf);
        if (!n || n.value == 0) break;
        // `total` is the flow's offset at the start of this read, so the pattern is checked
        // correctly however the bytes were split.
        if (opt_.checkBulk)
          for (size_t i = 0; i < n.value; ++i)
            if (buf[i] != patternByte(total + i)) ++mismatches;
        total += n.value;
      }
      // Added before the reply is written, so a client that has its answer finds this flow's
      // mismatches already in sinkMismatches().
      sinkMismatches_ += mismatches;
      uint8_t reply[8];
      // Most significant byte first: a total of 258 goes out as six zeros, then 1 and 2.
      for (int i = 0; i < 8; ++i) reply[i] = static_cast<uint8_t>(total >> (56 - 8 * i));
      ep->write(reply);
      ep->close();
    } else if (port == 19) {
      uint8_t want[8];
      size_t got = 0;
      // The eight bytes may arrive in pieces. If the client stops short, got stays below 8 and the
      // send loop below does not run.
      while (got < 8) {
        auto n = ep->read({want + got, 8 - got});
        if (!n || n.value == 0) break;
        got += n.value;
      }
      uint64_t size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | want[i];
      for (uint64_t sent = 0; got == 8 && sent < size;) {
        // The last chunk is cut to fit: a size of 100000 goes out as 65536 and then 34464 bytes.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - sent));
        if (opt_.checkBulk)
          for (size_t i = 0; i < n; ++i) buf[i] = patternByte(sent + i);
        auto w = ep->write({buf.data(), n});
        if (!w) break;
        sent += n;
      }
      ep->close();
    } else {
      ep->abort();
    }
    --workers_;
  }).detach();
}

}  // namespace tolvan::testbed
