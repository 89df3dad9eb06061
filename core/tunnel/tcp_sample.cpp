#include "core/tunnel/tcp_sample.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace orvix::tunnel {

using std::chrono::milliseconds;
using Duration = std::chrono::steady_clock::duration;

bool kernelJudge::update(const tcpSample& s, std::chrono::steady_clock::time_point now) {
  last = s;
  if (seen) {
    const bool progress = s.rxBytes > prev.rxBytes || s.ackedBytes > prev.ackedBytes;
    if (progress) {
      lastProgress = now;
      lossPending = false;
    }
    if ((s.retrans > prev.retrans || s.rtoEpisodes > prev.rtoEpisodes || s.backoff != 0) &&
        s.inflight != 0 && !progress) {
      lossPending = true;
    }
    if (s.backoff >= 2) {
      stalled = true;
      lossAt = now;
    } else {
      const Duration hold = std::max({Duration(milliseconds(2 * std::int64_t(s.rttMS))),
                                      Duration(milliseconds(s.rtoMS)), Duration(kernelLossHold)});
      if (lossPending && s.inflight != 0 && now - lastProgress >= hold) {
        stalled = true;
        lossAt = now;
      } else if (stalled && (progress || s.inflight == 0) && now - lossAt >= kernelClearHold) {
        stalled = false;
        lossPending = false;
      }
    }
  } else {
    lastProgress = now;
  }
  prev = s;
  seen = true;
  return stalled;
}

std::optional<tcpSample> readTCPSample(int fd) {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
    return std::nullopt;
  }
  tcpSample s;
  s.backoff = info.tcpi_backoff;
  s.retrans = info.tcpi_total_retrans;
  // Linux keeps no count of time-out episodes; the backoff tells of them.
  s.rtoEpisodes = 0;
  s.inflight = std::uint64_t(info.tcpi_unacked) * info.tcpi_snd_mss;
  s.rxBytes = info.tcpi_bytes_received;
  s.ackedBytes = info.tcpi_bytes_acked;
  s.rttMS = info.tcpi_rtt / 1000;
  s.rtoMS = info.tcpi_rto / 1000;
  return s;
}

void tuneCarrierSocket(int fd) {
  int segment = carrierMaxSegment;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
  // The retransmission limit: Linux counts it in milliseconds of
  // unacknowledged data.
  unsigned timeout = carrierUserTimeoutMS;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof(timeout));
}

}  // namespace orvix::tunnel
