#include "core/physnet/carrier_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvix::physnet {
namespace {

int getInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

struct Protector : tunnel::SocketProtector {
  bool answer = true;
  int calls = 0;
  bool Protect(int) override {
    ++calls;
    return answer;
  }
};

TEST(CarrierSocketTest, SetsKeepAliveAndProtects) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Protector protector;
  EXPECT_TRUE(protectCarrierSocket(fd, &protector));
  EXPECT_EQ(protector.calls, 1);
  EXPECT_EQ(getInt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  ::close(fd);
}

TEST(CarrierSocketTest, RefusedSocketFailsTheDial) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Protector protector;
  protector.answer = false;
  EXPECT_FALSE(protectCarrierSocket(fd, &protector));
  ::close(fd);
  // No protector counts as protected.
  const int other = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(protectCarrierSocket(other, nullptr));
  EXPECT_EQ(getInt(other, SOL_SOCKET, SO_KEEPALIVE), 1);
  ::close(other);
}

TEST(CarrierSocketTest, TcpInfoOfAConnectedCarrier) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(protectCarrierSocket(fd, nullptr));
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
