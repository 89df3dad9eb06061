/*
 * Carries the traffic of a TUN adapter to a SOCKS5 proxy. PumpIn feeds packets from the adapter to
 * a user-space network stack, PumpOut takes the stack's packets back to the adapter, and the stack
 * hands new flows to Serve (TCP) or ServeUdp. Those two run each accepted flow on detached threads
 * that open their own proxy connection, do the handshake with Socks5Request and relay with
 * blocking calls. The flow threads use the Tun2Socks object directly, so flows_ counts them and
 * Stop waits for it to reach zero before taking down the stack.
 */
#include "service/tun2socks/tun2socks.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/netstack/stack/gro.h"
#include "platform/netstack/udp/udp_endpoint.h"

namespace tolvan::service::tun2socks {

using namespace std::chrono_literals;
using netstack::Address;
using netstack::Subnet;

namespace {

// Accepts decimal 1 to 65535 and writes port only on success. from_chars stops at the first
// character that is no digit, so comparing end with the end of the text rejects "80x". 65536 fails
// the range check before the cast could wrap it to 0.
bool parsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Matches the lower-case names exactly and leaves level untouched when none fits.
bool parseLevel(const std::string& text, LogLevel& level) {
  static const std::pair<const char*, LogLevel> kLevels[] = {
      {"debug", LogLevel::debug},  {"info", LogLevel::info},   {"warn", LogLevel::warn},
      {"warning", LogLevel::warn}, {"error", LogLevel::error}, {"silent", LogLevel::silent}};
  for (const auto& [name, value] : kLevels) {
    if (text == name) {
      level = value;
      return true;
    }
  }
  return false;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error return; without it SIGPIPE could end the
// whole process.
bool sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Reads exactly `size` bytes unless the peer ends, fails or lets `deadline`
// pass; `timedOut` tells the last apart.
bool recvAllBy(int fd, uint8_t* data, size_t size, Clock::time_point deadline, bool& timedOut) {
  timedOut = false;
  while (size > 0) {
    // Recomputed on each turn, so short reads and interrupted polls use up the same budget. The
    // count is cut to whole milliseconds, so less than 1 ms left already counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of at most a second: with 2500 ms left and a silent peer, it polls for about
    // 1000, 1000 and 500 ms.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    // The socket itself is in blocking mode, so MSG_DONTWAIT keeps a false wake-up from poll from
    // blocking here past the deadline. EAGAIN then leads back to the deadline check.
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Connects `fd` to `to` within `timeout`; 0 or errno (ETIMEDOUT).
int connectWithin(int fd, const sockaddr* to, socklen_t length, std::chrono::milliseconds timeout) {
  // The connect needs non-blocking mode to be bounded in time. The old flags come back only after
  // success, because the relays rely on blocking calls; after a failure the caller closes the
  // socket.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int rc = ::connect(fd, to, length) == 0 ? 0 : errno;
  if (rc == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
      rc = ETIMEDOUT;
    } else if (ready < 0) {
      rc = errno;
    } else {
      // Writable means only that the attempt has ended, not that it succeeded. SO_ERROR holds the
      // outcome, 0 for a connection.
      socklen_t size = sizeof rc;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &rc, &size) != 0) rc = errno;
    }
  }
  if (rc == 0 && ::fcntl(fd, F_SETFL, flags) != 0) rc = errno;
  return rc;
}

// Takes the second byte of the proxy's reply. Code 0 is success and does not get here, since
// Socks5Request handles refusals only.
const char* socksReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown failure";
  }
}

// A TCP connection to the proxy, or -1 with the reason.
int dialProxy(const std::string& host, uint16_t port, std::string& error) {
  // The family stays 0 (unspecified), so a proxy name may yield both IPv4 and IPv6 addresses.
  // AI_NUMERICSERV spares a service name lookup, as the port is already a number.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &results); rc != 0) {
    error = std::string("cannot resolve the proxy: ") + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  int lastError = 0;
  // Tries the addresses in resolver order until one connects; fd doubles as the loop's success
  // flag, so a failed attempt must set it back to -1. If all fail, the error reported is the last
  // one.
  for (const addrinfo* ai = results; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    // The timeout applies to each address, so a name with three silent addresses can take three
    // times as long.
    if (const int e = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, kHandshakeTimeout)) {
      lastError = e;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(results);
  if (fd < 0) {
    error = std::string("cannot reach the proxy: ") + std::strerror(lastError);
    return -1;
  }
  // Relayed data goes out at once instead of waiting to be gathered into larger segments, which
  // would slow down interactive flows.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Reads flag and value pairs. A repeated flag overrides the earlier one, and on failure options
// keeps whatever was parsed before the bad argument.
bool ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    // Drops one dash, so "--mtu" and "-mtu" are the same flag.
    if (flag.starts_with("--")) flag.erase(0, 1);
    if (flag != "-device" && flag != "-proxy" && flag != "-loglevel" && flag != "-mtu") {
      error = "unknown argument " + args[i];
      return false;
    }
    if (i + 1 >= args.size()) {
      error = flag + " needs a value";
      return false;
    }
    const std::string& value = args[++i];
    if (flag == "-device") {
      if (!value.starts_with("tun://") || value.size() == 6) {
        error = "-device must be tun://NAME";
        return false;
      }
      options.device = value.substr(6);
    } else if (flag == "-proxy") {
      const std::string_view rest =
          std::string_view(value).substr(value.starts_with("socks5://") ? 9 : value.size());
      // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:1080"
      // gives "[::1]" and 1080, and the brackets come off next.
      const auto colon = rest.rfind(':');
      std::string_view host = colon == std::string_view::npos ? "" : rest.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      // The empty host test must come first: it also covers a missing colon, where colon + 1 would
      // wrap to 0.
      if (host.empty() || !parsePort(rest.substr(colon + 1), options.proxyPort)) {
        error = "-proxy must be socks5://HOST:PORT";
        return false;
      }
      options.proxyHost = std::string(host);
    } else if (flag == "-loglevel") {
      if (!parseLevel(value, options.logLevel)) {
        error = "unknown log level " + value;
        return false;
      }
    } else {
      unsigned mtu = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mtu);
      if (ec != std::errc() || end != value.data() + value.size() || mtu < 576 || mtu > 65535) {
        error = "-mtu must be a number from 576 to 65535";
        return false;
      }
      options.mtu = mtu;
    }
  }
  // Checked after the loop because the two may come in any order.
  if (options.device.empty() || options.proxyHost.empty()) {
    error = "-device and -proxy are required";
    return false;
  }
  return true;
}

// Runs the whole SOCKS5 exchange on a connected socket: greeting, request, reply. It does not
// close fd, even on failure; that is up to the caller. The bound address and port are written only
// on success.
bool Socks5Request(int fd, uint8_t command, const std::vector<uint8_t>& address, uint16_t port,
                   std::vector<uint8_t>& boundAddress, uint16_t& boundPort, std::string& error,
                   std::chrono::milliseconds timeout) {
  if (address.size() != 4 && address.size() != 16) {
    error = "address is neither IPv4 nor IPv6";
    return false;
  }
  // One deadline for the whole handshake: a proxy that answers a byte at a
  // time gets no longer than a silent one.
  const auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  // Captures timedOut by reference, so it reports what the latest recvAllBy found. A failed send
  // leaves it false and reads as a closed connection.
  auto closed = [&](const char* during) {
    error = timedOut ? std::string("proxy did not answer in time during the ") + during
                     : std::string("proxy closed the connection during the ") + during;
    return false;
  };
  // Version 5, one method offered, and that method is 0, no authentication. A proxy that picks
  // anything else cannot be used.
  const uint8_t greeting[] = {5, 1, 0};
  uint8_t choice[2];
  if (!sendAll(fd, greeting, sizeof greeting) ||
      !recvAllBy(fd, choice, sizeof choice, deadline, timedOut)) {
    return closed("greeting");
  }
  if (choice[0] != 5 || choice[1] != 0) {
    error = choice[0] != 5 ? "proxy does not speak SOCKS5" : "proxy requires authentication";
    return false;
  }
  std::vector<uint8_t> request{5, command, 0, static_cast<uint8_t>(address.size() == 4 ? 1 : 4)};
  request.insert(request.end(), address.begin(), address.end());
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port));
  // Only the fixed part is read at first, because its last byte decides how long the rest is.
  // Reading more could swallow the first bytes of relayed data.
  uint8_t head[4];
  if (!sendAll(fd, request.data(), request.size()) ||
      !recvAllBy(fd, head, sizeof head, deadline, timedOut)) {
    return closed("request");
  }
  if (head[0] != 5) {
    error = "proxy does not speak SOCKS5";
    return false;
  }
  // Returns with the rest of the reply unread, so the connection cannot be used again after a
  // refusal.
  if (head[1] != 0) {
    error = std::string("proxy refused: ") + socksReplyText(head[1]);
    return false;
  }
  size_t length = 0;
  switch (head[3]) {
    case 1:
      length = 4;
      break;
    case 4:
      length = 16;
      break;
    case 3: {
      uint8_t size = 0;
      if (!recvAllBy(fd, &size, 1, deadline, timedOut)) return closed("reply");
      length = size;
      break;
    }
    default:
      error = "proxy replied with an unknown address type";
      return false;
  }
  // The address and two port bytes. They must be read in full even when the caller has no use for
  // them, or they would show up as data at the start of the relayed stream.
  std::vector<uint8_t> bound(length + 2);
  if (!recvAllBy(fd, bound.data(), bound.size(), deadline, timedOut)) return closed("reply");
  // A name is no address to send datagrams to: left empty, as 0.0.0.0 is.
  boundAddress.clear();
  if (head[3] != 3) boundAddress.assign(bound.begin(), bound.begin() + static_cast<long>(length));
  // High byte first: 4 and 56 give 4 * 256 + 56 = 1080.
  boundPort = static_cast<uint16_t>((bound[length] << 8) | bound[length + 1]);
  return true;
}

bool Socks5Connect(int fd, const std::vector<uint8_t>& address, uint16_t port, std::string& error,
                   std::chrono::milliseconds timeout) {
  std::vector<uint8_t> bound;
  uint16_t boundPort = 0;
  return Socks5Request(fd, 1, address, port, bound, boundPort, error, timeout);
}

bool Socks5RelayEndpoint(const sockaddr_storage& proxy, const std::vector<uint8_t>& boundAddress,
                         uint16_t boundPort, sockaddr_storage& relay, std::string& error) {
  relay = proxy;
  if (boundPort == 0) {
    error = "proxy named no relay port";
    return false;
  }
  // The proxy's own address and port field, whichever its family.
  uint8_t* own = nullptr;
  uint16_t* port = nullptr;
  size_t size = 0;
  if (proxy.ss_family == AF_INET) {
    auto& four = reinterpret_cast<sockaddr_in&>(relay);
    own = reinterpret_cast<uint8_t*>(&four.sin_addr);
    port = &four.sin_port;
    size = 4;
  } else if (proxy.ss_family == AF_INET6) {
    auto& six = reinterpret_cast<sockaddr_in6&>(relay);
    own = six.sin6_addr.s6_addr;
    port = &six.sin6_port;
    size = 16;
  }
  if (own != nullptr) {
    // True for an empty address too, since all_of holds on an empty range. A relay given by name
    // therefore also means the proxy's own address.
    const bool unspecified =
        std::all_of(boundAddress.begin(), boundAddress.end(), [](uint8_t b) { return b == 0; });
    if (!unspecified && (boundAddress.size() != size ||
                         !std::equal(boundAddress.begin(), boundAddress.end(), own))) {
      error = "proxy named a relay that is not its own address";
      return false;
    }
    *port = htons(boundPort);
    return true;
  }
  error = "the proxy's address is neither IPv4 nor IPv6";
  return false;
}

// Puts the SOCKS5 header before the payload: 10 bytes for IPv4 (4 + 4 + 2), 22 for IPv6. The first
// three bytes, two reserved and the fragment number, stay at the zero the vector starts with.
std::vector<uint8_t> Socks5UdpDatagram(const std::vector<uint8_t>& address, uint16_t port,
                                       std::span<const uint8_t> payload) {
  // Sized once and filled in place: one allocation per datagram.
  std::vector<uint8_t> out(4 + address.size() + 2 + payload.size());
  out[3] = static_cast<uint8_t>(address.size() == 4 ? 1 : 4);
  auto at = std::copy(address.begin(), address.end(), out.begin() + 4);
  *at++ = static_cast<uint8_t>(port >> 8);
  *at++ = static_cast<uint8_t>(port);
  std::copy(payload.begin(), payload.end(), at);
  return out;
}

// Returns a view into datagram, not a copy, so it is valid only as long as the caller's buffer.
// The sender's address in the header is skipped without being compared. A datagram of exactly the
// header's length gives an empty payload, not nullopt.
std::optional<std::span<const uint8_t>> Socks5UdpPayload(std::span<const uint8_t> datagram) {
  // Fragments are not reassembled: a fragmented datagram is dropped.
  if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 0 || datagram[2] != 0)
    return std::nullopt;
  size_t header = 0;
  switch (datagram[3]) {
    case 1:
      header = 4 + 4 + 2;
      break;
    case 4:
      header = 4 + 16 + 2;
      break;
    case 3:
      // The name's length byte must be there before it can be read; a name of 11 bytes makes the
      // header 18 bytes long.
      if (datagram.size() < 5) return std::nullopt;
      header = 4 + 1 + size_t{datagram[4]} + 2;
      break;
    default:
      return std::nullopt;
  }
  if (datagram.size() < header) return std::nullopt;
  return datagram.subspan(header);
}

// work_ keeps io_.run() from returning while nothing is pending, until Stop resets it.
Tun2Socks::Tun2Socks(Options options, Log log)
    : options_(std::move(options)), log_(std::move(log)), work_(io_.get_executor()) {}

Tun2Socks::~Tun2Socks() {
  Stop();
}

bool Tun2Socks::Start() {
  tun::TunResult result;
  adapter_ = tun::LinuxAdapter::create(options_.device, {.offload = true}, &result);
  if (!adapter_) {
    log_(LogLevel::error, "cannot create the adapter " + options_.device + ": " + result.message);
    return false;
  }
  stack_ = std::make_unique<netstack::Stack>(io_.get_executor());
  link_ = std::make_shared<netstack::ChannelEndpoint>(4096, options_.mtu);
  link_->setTcpSegmentOffload(65535);
  stack_->createNic(1, link_);
  // Serve and ServeUdp take a flow's localAddress as its destination, so the stack must accept
  // packets for addresses that are not its own, and answer from them.
  stack_->setPromiscuousMode(1, true);
  stack_->setSpoofing(1, true);
  stack_->setRouteTable(
      {{Subnet{Address::v4(0, 0, 0, 0), 0}, 1}, {Subnet{*Address::parse("::"), 0}, 1}});
  forwarder_ = std::make_unique<netstack::tcp::TcpForwarder>(
      *stack_, 0, 2048, [this](auto request) { Serve(std::move(request)); });
  // Both handlers are in place before any thread starts, so the first packet already finds them.
  stack_->setTcpHandler(forwarder_->packetHandler());
  stack_->setUdpHandler([this](const netstack::TransportEndpointId& id,
                               const netstack::PacketPtr& packet) { return ServeUdp(id, packet); });
  // Must precede the pump threads, which use session_ without a check.
  session_ = adapter_->startSession();
  ioThread_ = std::thread([this] { io_.run(); });
  inThread_ = std::thread([this] { PumpIn(); });
  outThread_ = std::thread([this] { PumpOut(); });
  log_(LogLevel::info, "adapter " + adapter_->name() + " up, mtu " + std::to_string(options_.mtu) +
                           ", proxy socks5://" + options_.proxyHost + ":" +
                           std::to_string(options_.proxyPort));
  return true;
}

void Tun2Socks::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop. The pumps
  // and the flow handlers read the same flag.
  if (stop_.exchange(true)) return;
  if (session_) session_->end();
  if (link_) link_->close();
  if (inThread_.joinable()) inThread_.join();
  if (outThread_.joinable()) outThread_.join();
  // Aborting the connections wakes the relays, which then let go.
  if (stack_) stack_->close();
  // The flow threads are detached and cannot be joined, so their count is polled instead, for 400
  // times 5 ms, about 2 seconds.
  for (int i = 0; i < 400 && flows_.load() > 0; ++i) std::this_thread::sleep_for(5ms);
  if (flows_.load() > 0) {
    // A relay still waits on a silent proxy and holds the stack: both are
    // left to the end of the process.
    log_(LogLevel::info, "stopped with " + std::to_string(flows_.load()) + " flows open");
    return;
  }
  // No flow is left here. The I/O thread must end before the forwarder and the stack go, since it
  // runs the stack's work.
  work_.reset();
  io_.stop();
  if (ioThread_.joinable()) ioThread_.join();
  forwarder_.reset();
  stack_.reset();
  // Still null when Start could not create the adapter; there is nothing to sum up then.
  if (adapter_) {
    log_(LogLevel::info, "stopped after " + std::to_string(opened_.load()) + " flows (" +
                             std::to_string(failed_.load()) + " refused by the proxy)");
  }
  session_.reset();
  adapter_.reset();
}

void Tun2Socks::PumpIn() {
  tun::PacketBatch batch;
  netstack::Gro gro([this](std::span<const uint8_t> packet, bool verified) {
    link_->injectInbound(packet, verified);
  });
  while (!stop_.load()) {
    batch.clear();
    if (session_->receiveBatch(batch, 64) == 0) {
      // The wait is short so that stop_ is noticed within about 50 ms on an idle adapter.
      session_->waitReadable(50ms);
      continue;
    }
    for (size_t i = 0; i < batch.size(); ++i)
      gro.enqueueBorrowed(batch.packet(i), batch.checksumVerified(i));
    // The packets were lent from batch, so they are passed on before the next turn clears it.
    gro.flush();
  }
}

void Tun2Socks::PumpOut() {
  std::vector<std::vector<uint8_t>> batch;
  while (!stop_.load()) {
    // Waits for one packet, then takes up to 63 more, so a backlog leaves in one call of at most
    // 64 packets.
    auto first = link_->readWait(50ms);
    if (!first) continue;
    batch.clear();
    batch.push_back(std::move(*first));
    link_->readBatch(batch, 63);
    session_->sendPackets(batch);
  }
}

void Tun2Socks::Serve(std::shared_ptr<netstack::tcp::ForwarderRequest> request) {
  if (stop_.load()) return request->complete(true);
  // Counts first and checks after, so calls at the same time cannot both take the last place; a
  // refused flow gives its count back.
  if (++tcpFlows_ > kMaxTcpFlows) {
    --tcpFlows_;
    // Logs refusals number 1, 100, 200 and so on, so a burst does not flood the log.
    if (const uint64_t count = ++failed_; count == 1 || count % 100 == 0)
      log_(LogLevel::warn, "flow refused (" + std::to_string(count) + " so far): too many flows");
    return request->complete(true);
  }
  // Raised before the thread starts, so Stop cannot read zero while a flow is just beginning.
  ++flows_;
  std::thread([this, request] {
    // Every way out of the thread ends the flow's count.
    struct Ends {
      Tun2Socks* self;
      ~Ends() {
        --self->tcpFlows_;
        // Has to be last: once it reaches zero Stop goes on with the teardown, and self should not
        // be touched after that.
        --self->flows_;
      }
    } ends{this};
    const auto& id = request->id();
    const std::vector<uint8_t> address(id.localAddress.bytes().begin(),
                                       id.localAddress.bytes().end());
    std::string error;
    // The proxy is asked before the flow gets an endpoint, so a destination the proxy cannot reach
    // is refused to the app rather than accepted and then dropped.
    int fd = dialProxy(options_.proxyHost, options_.proxyPort, error);
    if (fd >= 0 && !Socks5Connect(fd, address, id.localPort, error)) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      // The reason only: where the flow wanted to go stays out of the log.
      if (const uint64_t count = ++failed_; count == 1 || count % 100 == 0)
        log_(LogLevel::warn, "flow refused (" + std::to_string(count) + " so far): " + error);
      request->complete(true);
      return;
    }
    ++opened_;
    auto created = request->createEndpoint();
    if (!created) {
      ::close(fd);
      return;
    }
    auto endpoint = created.value;
    if (endpoint->waitEstablished(std::chrono::steady_clock::now() + 10s) !=
        netstack::Error::None) {
      endpoint->abort();
      ::close(fd);
      return;
    }
    // Proxy to adapter on a thread of its own, adapter to proxy here; each
    // direction passes its end on as a half-close.
    std::thread down([endpoint, fd] {
      std::vector<uint8_t> buffer(65536);
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!endpoint->write({buffer.data(), static_cast<size_t>(n)})) {
          ::shutdown(fd, SHUT_RD);
          break;
        }
      }
      // Reached on the proxy's end of data as well as on errors. The other direction may still be
      // sending.
      endpoint->closeWrite();
    });
    std::vector<uint8_t> buffer(65536);
    bool reset = false;
    for (;;) {
      auto n = endpoint->read(buffer);
      if (!n) {
        reset = true;
        break;
      }
      // Zero bytes is the app's orderly end, so reset stays false and only the sending side to the
      // proxy is shut; replies still flow until the proxy ends too.
      if (n.value == 0) break;
      if (!sendAll(fd, buffer.data(), n.value)) {
        reset = true;
        break;
      }
    }
    if (reset) {
      // Nothing more can reach either side: end both directions now.
      ::shutdown(fd, SHUT_RDWR);
      endpoint->abort();
    } else {
      ::shutdown(fd, SHUT_WR);
    }
    // The descriptor is closed only after this thread is done with it; otherwise its number could
    // be reused and the thread would read from another connection.
    down.join();
    endpoint->close();
    ::close(fd);
  }).detach();
}

bool Tun2Socks::ServeUdp(const netstack::TransportEndpointId& id,
                         const netstack::PacketPtr& packet) {
  if (stop_.load() || udpFlows_.load() >= kMaxUdpAssociations) return false;
  netstack::udp::UdpForwarderRequest request(*stack_, id, packet);
  auto created = request.createEndpoint();
  if (!created) return false;
  // Counted only once the endpoint exists, so the early returns above have nothing to undo.
  ++udpFlows_;
  ++flows_;
  // id is copied because the reference ends with the call, while the thread goes on.
  std::thread([this, endpoint = created.value, id] {
    struct Ends {
      Tun2Socks* self;
      ~Ends() {
        --self->udpFlows_;
        --self->flows_;
      }
    } ends{this};
    const std::vector<uint8_t> destination(id.localAddress.bytes().begin(),
                                           id.localAddress.bytes().end());
    // The association lives as long as its control connection.
    std::string error;
    const int control = dialProxy(options_.proxyHost, options_.proxyPort, error);
    std::vector<uint8_t> relay;
    uint16_t relayPort = 0;
    // An all-zero address of the destination's family with port 0 tells the proxy that the sending
    // address is not known yet. Command 3 asks for a UDP association.
    const std::vector<uint8_t> any(destination.size(), 0);
    if (control >= 0 && !Socks5Request(control, 3, any, 0, relay, relayPort, error)) {
      ::close(control);
      endpoint->close();
      if (const uint64_t count = ++failed_; count == 1 || count % 100 == 0)
        log_(LogLevel::warn, "datagrams refused (" + std::to_string(count) + " so far): " + error);
      return;
    }
    if (control < 0) {
      endpoint->close();
      ++failed_;
      return;
    }
    sockaddr_storage proxy{};
    socklen_t proxyLength = sizeof proxy;
    sockaddr_storage peer{};
    if (::getpeername(control, reinterpret_cast<sockaddr*>(&proxy), &proxyLength) != 0 ||
        !Socks5RelayEndpoint(proxy, relay, relayPort, peer, error)) {
      // Socks5RelayEndpoint sets error on each of its failures, so an empty one means that
      // getpeername failed and errno tells why.
      if (error.empty()) error = std::string("proxy address unknown: ") + std::strerror(errno);
      ::close(control);
      endpoint->close();
      if (const uint64_t count = ++failed_; count == 1 || count % 100 == 0)
        log_(LogLevel::warn, "datagrams refused (" + std::to_string(count) + " so far): " + error);
      return;
    }
    const int udp = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connected: the kernel takes datagrams from the relay's address only.
    if (udp < 0 || ::connect(udp, reinterpret_cast<sockaddr*>(&peer), proxyLength) != 0) {
      if (udp >= 0) ::close(udp);
      ::close(control);
      endpoint->close();
      return;
    }
    ++opened_;
    std::atomic<bool> done{false};
    std::thread back([&] {
      std::vector<uint8_t> buffer(65536);
      while (!done.load()) {
        pollfd fds[2] = {{udp, POLLIN, 0}, {control, POLLIN, 0}};
        // The 200 ms limit lets the thread notice done when neither socket has anything to say.
        if (::poll(fds, 2, 200) <= 0) continue;
        // The control connection ended (or spoke, which it must not).
        if (fds[1].revents != 0) break;
        const ssize_t n = ::recv(udp, buffer.data(), buffer.size(), 0);
        // An error or an empty datagram is skipped without ending the association; a lost one is
        // seen on the control connection.
        if (n <= 0) continue;
        if (auto payload = Socks5UdpPayload({buffer.data(), static_cast<size_t>(n)}))
          endpoint->write(*payload);
      }
      done = true;
      endpoint->close();
    });
    std::vector<uint8_t> buffer(65536);
    while (!done.load()) {
      // Renewed before each read, so only datagrams from the app extend the flow's life; replies
      // handled by the other thread do not.
      endpoint->setReadDeadline(std::chrono::steady_clock::now() + kUdpIdle);
      auto n = endpoint->read(buffer);
      if (!n) break;
      const auto datagram = Socks5UdpDatagram(destination, id.localPort, {buffer.data(), n.value});
      ::send(udp, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    }
    done = true;
    // The other thread uses done, udp, control and endpoint by reference, so it must finish before
    // they are closed or go out of scope.
    back.join();
    endpoint->close();
    ::close(udp);
    ::close(control);
  }).detach();
  return true;
}

}  // namespace tolvan::service::tun2socks
