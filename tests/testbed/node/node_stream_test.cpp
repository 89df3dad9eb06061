// The test node's carrier stream: a write to a peer that takes nothing more
// gives up once its limit passes, over a pipe (a carrier under sshd) and over
// a Unix socket (a carrier reaching the hub), so one vanished client cannot
// hold the node's writer.

#include "testbed/node/node_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace tolvan::node {
namespace {

using namespace std::chrono_literals;

struct Ends {
  int ourRead, ourWrite, peer;  // the peer end is never read
};

Ends pipeEnds() {
  int toPeer[2], fromPeer[2];
  EXPECT_EQ(::pipe(toPeer), 0);
  EXPECT_EQ(::pipe(fromPeer), 0);
  ::close(fromPeer[1]);
  return {fromPeer[0], toPeer[1], toPeer[0]};
}

Ends socketEnds() {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  return {pair[0], pair[0], pair[1]};
}

TEST(NodeCarrierStream, AWriteThatMovesNothingForItsLimitFails) {
  for (const auto& [name, make] : {std::pair{"pipe", &pipeEnds}, std::pair{"socket", &socketEnds}}) {
    SCOPED_TRACE(name);
    const Ends ends = make();
    FdStream stream(ends.ourRead, ends.ourWrite);
    stream.limitWrites(200ms);
    // Far more than the pipe (1 MiB here) or the socket's buffers hold.
    const std::vector<uint8_t> bytes(16u << 20, 7);
    Error err;
    const int64_t written = stream.Write(bytes, err);
    EXPECT_TRUE(err) << "the write returned as if the peer had read";
    EXPECT_GT(written, 0);
    EXPECT_LT(written, int64_t(bytes.size()));
    ::close(ends.peer);
  }
}

}  // namespace
}  // namespace tolvan::node
