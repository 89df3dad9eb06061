#pragma once

// tun2socks: a TUN adapter whose TCP flows are terminated in the userspace
// stack and carried, one SOCKS5 connection each, through a SOCKS5 proxy;
// UDP goes through one UDP ASSOCIATE of the proxy per local and remote pair.
// The engines that offer only a local SOCKS5 port (Xray, hysteria2) get the
// machine's traffic this way.
//
//   tun2socks -device tun://wintun -proxy socks5://127.0.0.1:10808 -loglevel info
//
// The log names what the program does, never where a flow goes: the
// destinations of the user's traffic stay out of it at every level.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/forwarder.h"
#include "platform/tun/tun.h"

namespace tolvan::service::tun2socks {

enum class LogLevel { debug = 0, info = 1, warn = 2, error = 3, silent = 4 };

struct Options {
  std::string device;  // the adapter's name
  std::string proxyHost;
  uint16_t proxyPort = 0;
  LogLevel logLevel = LogLevel::info;
  uint32_t mtu = 1500;
};

// The options of a command line (without the program's name); false with
// a sentence in `error` for an unknown flag, a missing value, a device that
// is not tun://NAME or a proxy that is not socks5://HOST:PORT.
bool ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error);

// How long a proxy may take to accept a connection and to answer its
// handshake; a silent or stalled proxy must not hold a flow's thread.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

// One SOCKS5 request on a connected socket, without authentication: the
// greeting, the command (1 CONNECT, 3 UDP ASSOCIATE) for the IPv4 or IPv6
// address and port (4 or 16 address bytes), and the reply read to its end,
// with the address it names (empty for a name). False with the reason, also
// when the proxy has not answered within `timeout`.
bool Socks5Request(int fd, uint8_t command, const std::vector<uint8_t>& address, uint16_t port,
                   std::vector<uint8_t>& boundAddress, uint16_t& boundPort, std::string& error,
                   std::chrono::milliseconds timeout = kHandshakeTimeout);
bool Socks5Connect(int fd, const std::vector<uint8_t>& address, uint16_t port, std::string& error,
                   std::chrono::milliseconds timeout = kHandshakeTimeout);
// Where datagrams for a UDP ASSOCIATE go: the relay port on the proxy's own
// address (`proxy`, the control connection's peer). The reply's address must
// be that address, unspecified or a name; any other is refused, as datagrams
// sent there would leave beside the tunnel or loop back into it.
bool Socks5RelayEndpoint(const sockaddr_storage& proxy, const std::vector<uint8_t>& boundAddress,
                         uint16_t boundPort, sockaddr_storage& relay, std::string& error);
// A datagram for the proxy's UDP relay, and the payload of one from it
// (none when it is malformed or a fragment).
std::vector<uint8_t> Socks5UdpDatagram(const std::vector<uint8_t>& address, uint16_t port,
                                       std::span<const uint8_t> payload);
std::optional<std::span<const uint8_t>> Socks5UdpPayload(std::span<const uint8_t> datagram);

class Tun2Socks {
 public:
  using Log = std::function<void(LogLevel, const std::string&)>;
  Tun2Socks(Options options, Log log);
  ~Tun2Socks();
  Tun2Socks(const Tun2Socks&) = delete;
  Tun2Socks& operator=(const Tun2Socks&) = delete;

  // Creates the adapter, brings it up and starts serving; false with the
  // reason logged.
  bool Start();
  void Stop();

  uint64_t flowsOpened() const { return opened_.load(); }
  uint64_t flowsFailed() const { return failed_.load(); }

 private:
  // An association ends after this long without a datagram from the adapter.
  static constexpr std::chrono::seconds kUdpIdle{60};
  // Each holds a thread and a control connection to the proxy.
  static constexpr int kMaxUdpAssociations = 1024;
  // Each holds two threads and a connection to the proxy; more are reset.
  static constexpr int kMaxTcpFlows = 1024;

  void Serve(std::shared_ptr<netstack::tcp::ForwarderRequest> request);
  bool ServeUdp(const netstack::TransportEndpointId& id, const netstack::PacketPtr& packet);
  void PumpIn();
  void PumpOut();

  Options options_;
  Log log_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<netstack::Stack> stack_;
  std::shared_ptr<netstack::ChannelEndpoint> link_;
  std::unique_ptr<netstack::tcp::TcpForwarder> forwarder_;
  std::unique_ptr<tun::LinuxAdapter> adapter_;
  std::unique_ptr<tun::Session> session_;
  std::atomic<bool> stop_{false};
  std::atomic<int> flows_{0};  // both kinds, for the stop
  std::atomic<int> tcpFlows_{0}, udpFlows_{0};
  std::atomic<uint64_t> opened_{0}, failed_{0};
  std::thread ioThread_, inThread_, outThread_;
};

}  // namespace tolvan::service::tun2socks
