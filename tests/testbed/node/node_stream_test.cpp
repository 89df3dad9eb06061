// The test node's carrier stream: a write to a peer that takes nothing more
// gives up once its limit passes, over a pipe (a carrier under sshd) and over
// a Unix socket (a carrier reaching the hub), so one vanished client cannot
// hold the node's writer; and a carrier whose reading is held still writes,
// and reads everything sent meanwhile once it resumes (that the hold holds
// is seen end to end, where the client judges the carrier stalled); a pipe
// carrier tells how much its peer has not taken yet.

#include "testbed/node/node_stream.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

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
  for (const auto& [name, make] :
       {std::pair{"pipe", &pipeEnds}, std::pair{"socket", &socketEnds}}) {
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

struct Duplex {
  int ourRead, ourWrite, peerRead, peerWrite;
};

Duplex pipeDuplex() {
  int toUs[2], toPeer[2];
  EXPECT_EQ(::pipe(toUs), 0);
  EXPECT_EQ(::pipe(toPeer), 0);
  return {toUs[0], toPeer[1], toPeer[0], toUs[1]};
}

Duplex socketDuplex() {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  return {pair[0], pair[0], pair[1], pair[1]};
}

void writeAll(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += size_t(n);
  }
}

// Whether thread `tid` of this process waits in system call `call` now.
bool waitsIn(pid_t tid, long call) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  return f >> number && number == std::to_string(call);
}

// The node sends a flow elsewhere when a carrier's sshd falls behind: what
// lies in the pipe into sshd, untaken, is what the stream reports. A write
// counts at once, and what sshd reads comes off at the next count, at most
// a fifth of a millisecond later; a socket reports nothing.
TEST(NodeCarrierStream, TheQueueIsWhatThePeerHasNotTakenYet) {
  const Ends ends = pipeEnds();
  FdStream stream(ends.ourRead, ends.ourWrite);
  ASSERT_GE(stream.queueCap(), 64 << 10);
  EXPECT_EQ(stream.queued(), 0);
  const std::vector<uint8_t> bytes(40000, 7);
  Error err;
  ASSERT_EQ(stream.Write(bytes, err), int64_t(bytes.size()));
  EXPECT_EQ(stream.queued(), int64_t(bytes.size()));
  std::vector<uint8_t> taken(15000);
  ASSERT_EQ(::read(ends.peer, taken.data(), taken.size()), ssize_t(taken.size()));
  EXPECT_TRUE(tolvan::test::waitUntil(
      [&] { return stream.queued() == int64_t(bytes.size() - taken.size()); }));
  ASSERT_EQ(stream.Write(bytes, err), int64_t(bytes.size()));
  EXPECT_GE(stream.queued(), int64_t(2 * bytes.size() - taken.size())) << "the second write";
  ::close(ends.peer);

  const Ends pair = socketEnds();
  FdStream socket(pair.ourRead, pair.ourWrite);
  ASSERT_EQ(socket.Write(bytes, err), int64_t(bytes.size()));
  EXPECT_EQ(socket.queueCap(), 0);
  EXPECT_EQ(socket.queued(), 0);
  ::close(pair.peer);
}

TEST(NodeCarrierStream, HeldReadingLosesNothingAndWritesGoOn) {
  struct Row {
    const char* name;
    Duplex (*make)();
    size_t readSize;  // 512 KiB reads skip the stream's read-ahead
  };
  for (const Row& row : {Row{"pipe", &pipeDuplex, 4096}, Row{"socket", &socketDuplex, 4096},
                         Row{"pipe, large reads", &pipeDuplex, 512 * 1024}}) {
    SCOPED_TRACE(row.name);
    const Duplex ends = row.make();
    FdStream stream(ends.ourRead, ends.ourWrite);
    // Less than a socket pair buffers: the peer's write must not wait for us.
    std::vector<uint8_t> sent(100 * 1024);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 131 + 7);

    std::vector<uint8_t> got;
    std::atomic<pid_t> readerTid{0};
    // A read under way as the hold begins keeps what it takes meanwhile.
    std::thread reader([&] {
      readerTid = pid_t(::syscall(SYS_gettid));
      std::vector<uint8_t> buf(row.readSize);
      while (got.size() < sent.size()) {
        Error err;
        const size_t n = stream.Read(buf, err);
        if (err) return;
        got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
      }
    });
    EXPECT_TRUE(tolvan::test::waitUntil([&] { return readerTid && waitsIn(readerTid, SYS_read); }));
    stream.holdReads(true);
    writeAll(ends.peerWrite, sent);
    // The read took its bytes and now waits for the hold to end.
    EXPECT_TRUE(tolvan::test::waitUntil([&] { return waitsIn(readerTid, SYS_futex); }));

    // Writes go out while reading is held.
    const std::vector<uint8_t> answer{'a', 'n', 's'};
    Error err;
    EXPECT_EQ(stream.Write(answer, err), int64_t(answer.size()));
    EXPECT_FALSE(err);
    std::vector<uint8_t> peerGot(answer.size());
    EXPECT_EQ(::read(ends.peerRead, peerGot.data(), peerGot.size()), ssize_t(answer.size()));
    EXPECT_EQ(peerGot, answer);

    stream.holdReads(false);
    // The end of the peer's bytes, so that a reader short of them returns.
    if (ends.peerRead != ends.peerWrite) {
      ::close(ends.peerWrite);
    } else {
      ::shutdown(ends.peerWrite, SHUT_WR);
    }
    reader.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    ::close(ends.peerRead);
  }
}

// Frames are read as header, words and data: appended reads of exact
// sizes, across the ends of the stream's read-ahead and beside plain reads,
// give the bytes in order; a stream that ends short of one says so.
TEST(NodeCarrierStream, AppendedReadsTakeExactlyTheirBytesInOrder) {
  const Duplex ends = pipeDuplex();
  FdStream stream(ends.ourRead, ends.ourWrite);
  std::vector<uint8_t> sent(3 * 256 * 1024 + 5000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 131 + 7);
  std::thread peer([&] {
    writeAll(ends.peerWrite, sent);
    ::close(ends.peerWrite);
  });
  std::vector<uint8_t> got;
  const size_t sizes[] = {16, 12, 16384, 300000, 1, 65536};
  for (size_t i = 0; got.size() < sent.size(); ++i) {
    const size_t n = std::min(sizes[i % std::size(sizes)], sent.size() - got.size());
    if (i % 4 == 3) {
      std::vector<uint8_t> buf(n);
      Error err;
      const size_t read = stream.Read(buf, err);
      ASSERT_FALSE(err);
      got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(read));
      continue;
    }
    const size_t before = got.size();
    ASSERT_FALSE(stream.ReadAppend(got, n));
    ASSERT_EQ(got.size(), before + n);
  }
  EXPECT_TRUE(got == sent);
  std::vector<uint8_t> tail;
  EXPECT_TRUE(stream.ReadAppend(tail, 1).Is(orvix::protocol::ErrEOF));
  peer.join();
  ::close(ends.peerRead);
}

}  // namespace
}  // namespace tolvan::node
