#pragma once

// A UDP flow to the in-tunnel DNS service, seen by a local-network router:
// each query goes to the override's resolvers, to the physical network's
// own servers (local names, falling back to the tunnel), or to the tunnel
// (names under the network's suffix are asked locally after the tunnel's
// NXDOMAIN). Replies from all of them come out of Read as one stream of
// datagrams, not necessarily in the order of their queries.
//
// Local resolutions run on threads of their own, so a slow local server
// holds up no query that goes through the tunnel. The connection ends with
// Close, an upstream read error or 60 s of upstream silence once the
// upstream reader runs; afterwards Read hands out what is still queued.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/tunnel/conn.h"
#include "core/tunnel/local_router.h"

namespace orvix::tunnel {

class localDNSConn : public Conn, public std::enable_shared_from_this<localDNSConn> {
 public:
  static constexpr std::size_t kReplies = 32;
  static constexpr std::size_t kAfter = 64;
  static constexpr auto kUpstreamIdle = std::chrono::seconds(60);

  localDNSConn(localNetRouterPtr router, ConnPtr upstream);
  ~localDNSConn() override;

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  void SetReadDeadline(ConnClock::time_point at) override;
  void SetWriteDeadline(ConnClock::time_point at) override { upstream_->SetWriteDeadline(at); }
  void Close() override;

  // Network-suffix queries waiting for the tunnel's answer.
  std::size_t pendingAfter() const;
  bool pumping() const;
  std::size_t queued() const;

 private:
  Result<std::size_t> writeTunnel_(std::span<const std::uint8_t> query);
  void startPump_();
  void pump_();
  // A reply for Read, dropped when the queue is full or the connection ended.
  void offer_(std::vector<std::uint8_t> reply);
  // Runs `work` on a thread of its own that keeps this connection.
  void spawn_(std::function<void(localDNSConn&)> work);
  bool ended_() const;

  const localNetRouterPtr l_;
  const ConnPtr upstream_;
  Context ctx_;
  CancelFunc cancel_;
  EndCallback wake_;

  std::mutex wmu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> replies_;
  std::optional<ConnClock::time_point> deadline_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> after_;
  bool pumping_ = false;
  bool ended_flag_ = false;
  Error upErr_;
};

ConnPtr newLocalDNSConn(localNetRouterPtr router, ConnPtr upstream);

}  // namespace orvix::tunnel
