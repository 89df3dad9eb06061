/*
 * Sets options on a carrier socket and reads its kernel TCP state back. The functions borrow the
 * descriptor and never close it. A rejected option leaves the earlier setting in force, and only
 * the protector's refusal is reported. The readers return no value when a kernel call fails.
 */
#include "core/physnet/carrier_socket.h"

#include <linux/sockios.h>
#include <linux/tcp.h>  // the full tcp_info; glibc's copy stops early
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/filter/filter.h"

namespace orvix::physnet {

namespace {
void setInt(int socket, int level, int name, int value) {
  setsockopt(socket, level, name, &value, sizeof value);
}
}  // namespace

bool protectCarrierSocket(int socket, const sockaddr& destination,
                          tunnel::SocketProtector* protector) {
  // A silent peer on an idle connection is given up after about 15 + 3 × 5 = 30 s.
  setInt(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
  setInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, CarrierKeepAliveIdleSeconds);
  setInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, CarrierKeepAliveIntervalSeconds);
  setInt(socket, IPPROTO_TCP, TCP_KEEPCNT, CarrierKeepAliveProbes);
  return !protector || protector->Protect(socket, destination);
}

void markServiceSocket(int socket) {
  const std::uint32_t mark = tolvan::filter::kServiceSocketMark;
  setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

void tuneCarrierSocket(int socket) {
  // Must run before connect, because the segment size is announced to the peer in the SYN.
  setInt(socket, IPPROTO_TCP, TCP_MAXSEG, CarrierMaxSegment);
  const unsigned timeout = CarrierUserTimeoutMs;
  setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

std::optional<CarrierQueues> readSocketQueues(int socket) {
  CarrierQueues q;
  // SIOCOUTQ also counts bytes still queued and not yet sent.
  if (::ioctl(socket, FIONREAD, &q.unread) != 0 || ::ioctl(socket, SIOCOUTQ, &q.unacked) != 0)
    return std::nullopt;
  return q;
}

std::optional<CarrierTcpInfo> readTcpInfo(int socket) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  // The kernel lowers len to the size it filled.
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  CarrierTcpInfo out;
  out.state = info.tcpi_state;
  out.rttUs = info.tcpi_rtt;
  out.rttVarUs = info.tcpi_rttvar;
  out.unacked = info.tcpi_unacked;
  out.lost = info.tcpi_lost;
  out.retransmits = info.tcpi_retransmits;
  out.backoff = info.tcpi_backoff;
  out.rtoUs = info.tcpi_rto;
  out.totalRetrans = info.tcpi_total_retrans;
  out.sendCwnd = info.tcpi_snd_cwnd;
  out.mss = info.tcpi_snd_mss;
  out.lastReceiveMs = info.tcpi_last_data_recv;
  // Later fields exist only on newer kernels; `len` says how much was filled.
  const auto has = [&](const void* field, size_t size) {
    // The whole field must lie within len: 8 bytes at offset 120 need a len of at least 128.
    return static_cast<size_t>(static_cast<const char*>(field) -
                               reinterpret_cast<const char*>(&info)) +
               size <=
           len;
  };
  // A field the kernel did not fill stays 0, so 0 can also mean unknown.
  if (has(&info.tcpi_min_rtt, sizeof info.tcpi_min_rtt)) out.minRttUs = info.tcpi_min_rtt;
  if (has(&info.tcpi_bytes_acked, sizeof info.tcpi_bytes_acked))
    out.bytesAcked = info.tcpi_bytes_acked;
  if (has(&info.tcpi_bytes_received, sizeof info.tcpi_bytes_received))
    out.bytesReceived = info.tcpi_bytes_received;
  return out;
}

}  // namespace orvix::physnet
