/*
 * Checks how a carrier socket is prepared and inspected, on real sockets but without special
 * rights or another machine. A recording protector stands in for the real one, to show that it is
 * asked once, is given the destination, and can veto the dial. Socket options are read back from
 * the kernel, and the TCP statistics come from a loopback connection that has carried data both
 * ways.
 */
#include "core/physnet/carrier_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvix::physnet {
namespace {

// A failed read leaves -1, which none of the expected values equals.
int getInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

// The address is from a documentation range and is handed to the protector but not dialled. The
// static object keeps the returned reference valid.
const sockaddr& anywhere() {
  static const sockaddr_in address = [] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0xc0000201);  // 192.0.2.1
    return a;
  }();
  return reinterpret_cast<const sockaddr&>(address);
}

struct Protector : tunnel::SocketProtector {
  bool answer = true;
  int calls = 0;
  int family = AF_UNSPEC;  // of the last destination handed over
  bool Protect(int, const sockaddr& destination) override {
    family = destination.sa_family;
    ++calls;
    return answer;
  }
};

TEST(CarrierSocketTest, SetsKeepAliveAndProtects) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Protector protector;
  EXPECT_TRUE(protectCarrierSocket(fd, anywhere(), &protector));
  EXPECT_EQ(protector.calls, 1);
  EXPECT_EQ(protector.family, AF_INET) << "the destination reaches the protector";
  EXPECT_EQ(getInt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // A silent peer is given up after 15 s of idling plus 3 probes 5 s apart, 15 + 3 * 5 = 30 s in
  // all, the same span as the 30000 ms user timeout checked below.
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  ::close(fd);
}

TEST(CarrierSocketTest, RefusedSocketFailsTheDial) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Protector protector;
  protector.answer = false;
  EXPECT_FALSE(protectCarrierSocket(fd, anywhere(), &protector));
  ::close(fd);
  // No protector counts as protected.
  const int other = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(protectCarrierSocket(other, anywhere(), nullptr));
  EXPECT_EQ(getInt(other, SOL_SOCKET, SO_KEEPALIVE), 1);
  ::close(other);
}

TEST(CarrierSocketTest, TcpInfoOfAConnectedCarrier) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so bind picks a free one and getsockname writes it back into addr for
  // the connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(protectCarrierSocket(fd, anywhere(), nullptr));
  // This blocking connect returns before accept is called, because the kernel completes the
  // handshake into the backlog.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_EQ(write(fd, "ping", 4), 4);
  char buf[4];
  ASSERT_EQ(read(peer, buf, 4), 4);
  ASSERT_EQ(write(peer, "pong", 4), 4);
  ASSERT_EQ(read(fd, buf, 4), 4);

  const auto info = readTcpInfo(fd);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, 1);  // established
  // The exchange above gives the kernel a round trip to measure, and the 4 bytes received are
  // "pong".
  EXPECT_GT(info->rttUs, 0u);
  EXPECT_GT(info->mss, 0u);
  EXPECT_EQ(info->bytesReceived, 4u);
  EXPECT_FALSE(readTcpInfo(-1));
  for (const int s : {peer, fd, listener}) ::close(s);
}

TEST(CarrierSocketTest, TuningSetsSegmentSizeAndUserTimeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  tuneCarrierSocket(fd);
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_MAXSEG), 1220);
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
  ::close(fd);
  tuneCarrierSocket(-1);  // errors are ignored
}

}  // namespace
}  // namespace orvix::physnet
