// The test node's v2 session on a carrier of two pipes, as sshd gives it:
// what it answers goes out before it waits for more of the stream, so a
// frame whose rest is still on its way holds up no answer to the frames
// before it.

#include "testbed/node/orvix2_session.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "core/protocol/orvix2/frame.h"

namespace tolvan::node::orvix2 {
namespace {

namespace wire = ::orvix::orvix2;
using namespace std::chrono_literals;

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
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return {0, {}};
    uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) return {0, {}};
    got.insert(got.end(), buf, buf + n);
    if (got.size() == wire::headerSize) {
      const auto length =
          wire::checkHeader(std::span<const uint8_t, wire::headerSize>(got.data(), wire::headerSize), true);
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

}  // namespace
}  // namespace tolvan::node::orvix2
