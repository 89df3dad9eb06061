// The test node's v2 session on carriers of two pipes each, as sshd gives
// them: what it answers goes out before it waits for more of the stream, so
// a frame whose rest is still on its way holds up no answer to the frames
// before it; beside bulk flows on every carrier, an answer comes back on a
// carrier that carries no bulk; and an upload whose bytes keep coming past
// a hole, as they do at loss over several carriers, still earns a window.

#include "testbed/node/orvix2_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/protocol/endpoint.h"
#include "core/protocol/orvix2/ctrl.h"
#include "core/protocol/orvix2/frame.h"
#include "tests/support/wait_until.h"

namespace tolvan::node::orvix2 {
namespace {

namespace wire = ::orvix::orvix2;
using namespace std::chrono_literals;

// As the node program does: a write to a carrier or a target whose other
// end has gone fails with EPIPE, which the session handles, instead of
// ending the process.
[[maybe_unused]] const bool kNoSigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

void writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes = bytes.subspan(size_t(n));
  }
}

// The next frame the node wrote, as type and payload; type 0 when none came
// within the deadline.
std::pair<uint8_t, std::vector<uint8_t>> nextFrame(int fd, std::chrono::milliseconds deadline) {
  std::vector<uint8_t> got;
  const auto end = std::chrono::steady_clock::now() + deadline;
  size_t want = wire::headerSize;
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return {0, {}};
    uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) return {0, {}};
    got.insert(got.end(), buf, buf + n);
    if (got.size() == wire::headerSize) {
      const auto length = wire::checkHeader(
          std::span<const uint8_t, wire::headerSize>(got.data(), wire::headerSize), true);
      if (!length) return {0, {}};
      want += length.value();
    }
  }
  return {got[4], std::vector<uint8_t>(got.begin() + wire::headerSize, got.end())};
}

TEST(NodeOrvix2Session, AnswersGoOutBeforeTheNodeWaitsForTheRestOfAFrame) {
  int toNode[2], fromNode[2];
  ASSERT_EQ(::pipe(toNode), 0);
  ASSERT_EQ(::pipe(fromNode), 0);
  const Config config;  // the session keeps a reference to it
  auto session = std::make_shared<NodeSession>(config, 1, 65536);
  auto carrier = std::make_shared<FdStream>(toNode[0], fromNode[1]);
  std::thread served([&] { session->serve(1, carrier); });

  const std::vector<uint8_t> one = {1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> two = {2, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};
  std::vector<uint8_t> bytes = wire::encodeFrame(wire::fProbe, one);
  const std::vector<uint8_t> second = wire::encodeFrame(wire::fProbe, two);
  // The first probe and a part of the second in one write: one read takes
  // both, and the second's rest is not there yet.
  const size_t part = wire::headerSize + 4;
  bytes.insert(bytes.end(), second.begin(), second.begin() + part);
  writeAll(toNode[1], bytes);
  const auto first = nextFrame(fromNode[0], 20s);
  EXPECT_EQ(first.first, wire::fProbeAck) << "no answer while the next frame was incomplete";
  EXPECT_EQ(first.second, one);

  writeAll(toNode[1], std::span(second).subspan(part));
  const auto then = nextFrame(fromNode[0], 20s);
  EXPECT_EQ(then.first, wire::fProbeAck);
  EXPECT_EQ(then.second, two);

  // The end of the stream ends the carrier.
  ::close(toNode[1]);
  served.join();
  ::close(fromNode[0]);
}

// A loopback listener that writes `bytes` to every connection it accepts,
// then keeps it open until the end, counting what it reads from them.
class Target {
 public:
  explicit Target(size_t bytes) : bytes_(bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no listener");
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.push_back(c);
        workers_.emplace_back([c, this] {
          uint8_t buf[65536];
          for (ssize_t r; (r = ::read(c, buf, sizeof buf)) > 0;) received_ += uint64_t(r);
        });
        workers_.emplace_back([c, n = bytes_] {
          const std::vector<uint8_t> data(n, 'x');
          for (size_t at = 0; at < n;) {
            const ssize_t w = ::send(c, data.data() + at, n - at, MSG_NOSIGNAL);
            if (w <= 0) return;
            at += size_t(w);
          }
        });
      }
    });
  }
  // The readers and writers end on their shut sockets before those close: a
  // number closed under one could be another file's by its next call.
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  std::vector<uint8_t> endpoint() const {
    orvix::protocol::Endpoint ep;
    ep.Host = "127.0.0.1";
    ep.Port = port_;
    return ep.MarshalBinary().value();
  }
  uint64_t received() const { return received_; }

 private:
  size_t bytes_;
  std::atomic<uint64_t> received_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accepting_;
  std::vector<int> conns_;  // the accepting thread's until it ends
  std::vector<std::thread> workers_;
};

// Carriers of pipes into one session, each with a reader that keeps what
// the node sent on it: per flow, the chunk bytes of first transmissions and
// the credit edge last granted.
class Carriers {
 public:
  Carriers(NodeSession& session, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      int in[2], out[2];
      if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("no pipe");
      toNode_.push_back(in[1]);
      fromNode_.push_back(out[0]);
      auto carrier = std::make_shared<FdStream>(in[0], out[1]);
      threads_.emplace_back([&session, carrier, i] { session.serve(uint32_t(i + 1), carrier); });
      threads_.emplace_back([this, i] { read(i); });
    }
  }
  // The carriers' ends end the session; the readers stop at their next look.
  ~Carriers() {
    stop_ = true;
    for (int fd : toNode_) ::close(fd);
    for (auto& t : threads_) t.join();
    for (int fd : fromNode_) ::close(fd);
  }
  // A control message on carrier `on`, as the client's control stream.
  void control(size_t on, orvix::orvix2::ctrlType t, uint32_t flow, std::vector<uint8_t> payload) {
    const auto msg = wire::encodeCtrl({t, flow, std::move(payload)});
    std::vector<uint8_t> chunk(wire::chunkFields);
    wire::putU32(chunk.data(), 0);
    wire::putU32(chunk.data() + 4, ctrlSeq_++);
    wire::putU32(chunk.data() + 8, 1);
    chunk.insert(chunk.end(), msg.begin(), msg.end());
    writeAll(toNode_[on], wire::encodeFrame(wire::fChunk, chunk));
  }
  // Chunk `seq` of `flow` on carrier `on`: `bytes` bytes.
  void data(size_t on, uint32_t flow, uint32_t seq, size_t bytes) {
    std::vector<uint8_t> chunk(wire::chunkFields + bytes, 'u');
    wire::putU32(chunk.data(), flow);
    wire::putU32(chunk.data() + 4, seq);
    wire::putU32(chunk.data() + 8, 1);
    writeAll(toNode_[on], wire::encodeFrame(wire::fChunk, chunk));
  }
  // The stream edge the node last granted `flow`; `initial` before any.
  uint64_t edgeOf(uint32_t flow, uint64_t initial) {
    std::lock_guard lock(mu_);
    return edges_.contains(flow) ? edges_.at(flow) : initial;
  }
  // Bytes of `flow` that came on each carrier.
  std::map<size_t, uint64_t> bytesOf(uint32_t flow) {
    std::lock_guard lock(mu_);
    std::map<size_t, uint64_t> out;
    for (const auto& [key, n] : bytes_)
      if (key.second == flow) out[key.first] = n;
    return out;
  }
  uint64_t total(uint32_t flow) {
    uint64_t sum = 0;
    for (const auto& [on, n] : bytesOf(flow)) sum += n;
    return sum;
  }

 private:
  void read(size_t i) {
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    while (!stop_) {
      pollfd p{fromNode_[i], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fromNode_[i], buf, sizeof buf);
      if (n <= 0) return;
      got.insert(got.end(), buf, buf + n);
      size_t at = 0;
      while (got.size() - at >= wire::headerSize) {
        const uint32_t length = wire::getU32(got.data() + at);
        const size_t end = at + wire::headerSize + length;
        if (got.size() < end) break;
        const uint8_t* payload = got.data() + at + wire::headerSize;
        if (got[at + 4] == wire::fChunk && length >= wire::chunkFields) {
          const uint32_t flow = wire::getU32(payload), seq = wire::getU32(payload + 4);
          std::lock_guard lock(mu_);
          // A resend of a chunk counts where it first came.
          if (seen_.insert({flow, seq}).second) bytes_[{i, flow}] += length - wire::chunkFields;
        } else if (got[at + 4] == wire::fAck2) {
          const auto ack = wire::parseAckFrame(wire::fAck2, std::span(payload, length));
          std::lock_guard lock(mu_);
          if (ack && ack.value().credit)
            edges_[ack.value().stream] =
                std::max<uint64_t>(edges_[ack.value().stream], ack.value().edge);
        }
        at = end;
      }
      got.erase(got.begin(), got.begin() + static_cast<ptrdiff_t>(at));
    }
  }
  std::vector<int> toNode_, fromNode_;
  std::vector<std::thread> threads_;
  uint32_t ctrlSeq_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::pair<uint32_t, uint32_t>> seen_;
  std::map<std::pair<size_t, uint32_t>, uint64_t> bytes_;
  std::map<uint32_t, uint64_t> edges_;
};

// Four bulk flows opened together on four carriers would take a home each;
// the node keeps one carrier for the answers while they are recent, so a
// small answer opened beside them comes back where no bulk flow's bytes go
// past their first 32 KiB.
TEST(NodeOrvix2Session, AnAnswerBesideBulkOnEveryCarrierComesOnACarrierWithoutBulk) {
  const Config config;
  auto session = std::make_shared<NodeSession>(config, 1, 8 << 20);
  Target bulk(64 << 20), answer(2048);
  {
    Carriers carriers(*session, 4);
    const std::vector<uint32_t> bulkFlows = {1, 3, 5, 7};
    for (uint32_t flow : bulkFlows) carriers.control(0, wire::cOpenTCP, flow, bulk.endpoint());
    ASSERT_TRUE(test::waitUntil([&] {
      for (uint32_t flow : bulkFlows)
        if (carriers.total(flow) < (1u << 20)) return false;
      return true;
    }));
    carriers.control(0, wire::cOpenTCP, 9, answer.endpoint());
    ASSERT_TRUE(test::waitUntil([&] { return carriers.total(9) == 2048; }))
        << carriers.total(9) << " bytes of the answer";
    const auto answerOn = carriers.bytesOf(9);
    ASSERT_EQ(answerOn.size(), 1u) << "the answer came apart";
    const size_t quiet = answerOn.begin()->first;
    for (uint32_t flow : bulkFlows) {
      const auto on = carriers.bytesOf(flow);
      const uint64_t there = on.contains(quiet) ? on.at(quiet) : 0;
      EXPECT_LE(there, 32768u) << "bulk flow " << flow << " on the answer's carrier " << quiet;
    }
  }
}

// Under loss each carrier holds some chunks back until the resend, so an
// upload over several carriers nearly always has bytes past a hole at the
// node. Those wait for the network, not for the target: the flow's window
// grows as it would without loss. The client here sends rounds of four
// chunks, each holding its first back; once out of credit it fills the
// oldest hole and waits for the grant, so bytes past a hole are at the node
// at every grant. It never sends past the granted edge.
TEST(NodeOrvix2Session, AnUploadWithBytesPastAHoleStillEarnsAWindow) {
  const Config config;
  auto session = std::make_shared<NodeSession>(config, 1, 16 << 20, 32 << 20, true);
  Target sink(0);
  constexpr uint32_t kFlow = 1;
  constexpr size_t kChunk = 4096, kRound = 4 * kChunk;
  constexpr uint64_t kInitial = 65536, kMove = 8 << 20;
  Carriers carriers(*session, 1);
  carriers.control(0, wire::cOpenTCP, kFlow, sink.endpoint());
  std::deque<uint32_t> holes;
  uint32_t seq = 0;
  uint64_t sent = 0, widest = 0, filledAt = 0;
  while (sink.received() < kMove) {
    const uint64_t edge = carriers.edgeOf(kFlow, kInitial);
    widest = std::max(widest, edge - std::min(edge, sink.received()));
    if (sent + kRound <= edge) {
      holes.push_back(seq);
      for (uint32_t k = 1; k < 4; ++k) carriers.data(0, kFlow, seq + k, kChunk);
      seq += 4;
      sent += kRound;
    } else if (!holes.empty() && filledAt != edge) {
      // Out of credit: one hole fills, and its round goes to the target.
      carriers.data(0, kFlow, holes.front(), kChunk);
      holes.pop_front();
      filledAt = edge;
    } else {
      ASSERT_TRUE(test::waitUntil([&] {
        return carriers.edgeOf(kFlow, kInitial) != edge || sink.received() >= sent;
      })) << "no credit past "
          << edge << " with " << sink.received() << " of " << sent << " bytes at the target";
    }
  }
  EXPECT_GE(widest, uint64_t{1} << 20) << "the window stayed at " << widest << " bytes";
}

}  // namespace
}  // namespace tolvan::node::orvix2
