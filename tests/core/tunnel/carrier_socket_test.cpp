#include "core/tunnel/carrier_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvix::tunnel {
namespace {

TEST(CarrierSocketTest, SetsSegmentSizeAndUserTimeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  tuneCarrierSocket(fd);
  int segment = 0;
  unsigned timeout = 0;
  socklen_t len = sizeof segment;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, &len), 0);
  EXPECT_EQ(segment, 1220);
  len = sizeof timeout;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &len), 0);
  EXPECT_EQ(timeout, 30000u);
  ::close(fd);
  tuneCarrierSocket(-1);  // errors are ignored
}

}  // namespace
}  // namespace orvix::tunnel
