#include "testbed/node/node_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "core/protocol/endpoint.h"
#include "testbed/node/node_net.h"

namespace tolvan::node {

using namespace orvix::protocol;
using orvix::Code;

namespace {

Frame frameOf(Type type, uint64_t id, std::vector<uint8_t> payload = {}) {
  Frame f;
  f.Type = type;
  f.FlowID = id;
  f.Payload = std::move(payload);
  return f;
}

std::string randomHex32() {
  std::random_device rd;
  std::string s;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) s += digits[rd() % 16];
  return s;
}

std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> textBytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Chunks of a flow handed to its socket in one call.
constexpr size_t kSendGather = 64;

struct Chunk {
  std::vector<uint8_t> data;
  size_t pos = 0;
  uint64_t charge = 0;
};

struct NodeFlow {
  uint64_t id = 0;
  bool udp = false;
  std::string udpTarget;  // host:port of a UDP flow (not ICMP), for the log
  // Changed under the session's lock and ioMu both; the pump writes to it
  // holding ioMu alone, so the reader never waits for the target's socket.
  int fd = -1;
  std::mutex ioMu;
  // Client bytes not yet written to the target: the reader appends, the
  // pump alone takes from the front (a deque keeps its elements in place).
  std::deque<Chunk> out;
  bool finPending = false, shutWr = false;
  bool eofSent = false;  // our FIN went out
  bool resetSent = false;
  bool announced = false;   // its OpenOK went out: only then may its bytes follow
  uint64_t creditSent = 0;  // under writeMu_ and mu_
  uint64_t sent = 0, sendLimit = 0;
  uint64_t recvLimit = 0, released = 0;
  uint64_t window = 0;  // what the flow may have in flight towards us
  uint64_t toClient = 0;
};

class NodeSession {
 public:
  NodeSession(const Config& config, Stream& stream, Limits limits)
      : config_(config), stream_(stream), l_(std::move(limits)) {
    connSendLimit_ = l_.connection_window;
    if (l_.hasFeature(feature::InitialCredit64K))
      connSendLimit_ = std::min<uint64_t>(connSendLimit_, 65536);
    connRecvLimit_ = l_.connection_window;
    // Without its wake pipe the session could not be woken to send.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category(), "node session wake pipe");
  }
  ~NodeSession() {
    ::close(wake_[0]);
    ::close(wake_[1]);
    for (auto& [id, f] : flows_)
      if (f->fd >= 0) ::close(f->fd);
  }

  void run() {
    if (config_.stallAtStart) {
      std::lock_guard lock(writeMu_);
      stallCarrier();
    }
    if (config_.goAwayCode) {
      std::vector<uint8_t> p = putU16(*config_.goAwayCode);
      for (int i = 3; i >= 0; --i)
        p.push_back(static_cast<uint8_t>(config_.goAwayDelayMs >> (8 * i)));
      send(frameOf(Type::GoAway, 0, p));
    }
    std::thread pump([this] { pumpLoop(); });
    for (;;) {
      auto r = ReadFrame(stream_, l_.max_payload, true);
      if (!r) {
        logLine(config_, "session read ended: " + r.error().message());
        break;
      }
      if (!handle(r.value())) break;
    }
    stop_ = true;
    poke();
    pump.join();
    std::unique_lock lock(mu_);
    openersDone_.wait(lock, [this] { return openers_ == 0; });
  }

 private:
  void poke() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  void stallCarrier() {
    logLine(config_, "fault: stall");
    if (auto* resume = dynamic_cast<ResumeEnd*>(&stream_)) {
      // The carrier hangs; the session would go on over a new one.
      if (auto c = resume->current()) c->stall();
    } else {
      stalled_ = true;
      if (auto* fd = dynamic_cast<FdStream*>(&stream_)) fd->stall();
    }
  }

  void send(const Frame& f) {
    std::lock_guard lock(writeMu_);
    if (stalled_) return;
    // Credit is built under mu_ by the reader and the pump both, and each
    // sends it after letting go of mu_: a smaller value can reach this lock
    // after a larger one, and credit that goes down ends the client's
    // session. The larger value already covers it, so it stays here.
    if (f.Type == Type::ConnectionCredit) {
      const uint64_t v = getU64(f.Payload);
      if (v <= connCreditSent_) return;
      connCreditSent_ = v;
    }
    if (f.Type == Type::Data || f.Type == Type::Datagram || f.Type == Type::FIN ||
        f.Type == Type::FlowCredit) {
      // Nothing of a flow may follow its Close: the client no longer knows it.
      std::lock_guard state(mu_);
      auto it = flows_.find(f.FlowID);
      if (it == flows_.end()) return;
      if (f.Type == Type::FlowCredit) {
        const uint64_t v = getU64(f.Payload);
        if (v <= it->second->creditSent) return;
        it->second->creditSent = v;
      }
    }
    const auto writeStart = std::chrono::steady_clock::now();
    if (Error err = WriteFrame(stream_, f)) return;
    // A write the client does not take for long holds every frame behind it,
    // its pongs too: the client's stall judgement then has a cause to show.
    const auto waited = std::chrono::steady_clock::now() - writeStart;
    if (waited >= std::chrono::seconds(1))
      logLine(config_,
              "carrier write waited " +
                  std::to_string(
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
                  " ms pid=" + std::to_string(::getpid()));
    if (f.Type == Type::Data || f.Type == Type::Datagram) {
      dataSent_ += f.Payload.size();
      if (config_.stallAfterBytes && dataSent_ >= config_.stallAfterBytes) stallCarrier();
      static std::atomic<bool> dropped{false};
      if (config_.dropAfterBytes && dataSent_ >= config_.dropAfterBytes &&
          !dropped.exchange(true)) {
        logLine(config_, "fault: drop carrier");
        if (auto* resume = dynamic_cast<ResumeEnd*>(&stream_)) {
          if (auto c = resume->current()) c->cut();
        } else {
          stream_.cut();
        }
      }
    }
  }

  // The pump's frames; with cross_credit its first session credit is
  // handed over after the next, as the reader's credit may overtake it.
  void sendFromPump(const Frame& f) {
    if (!config_.crossCredit || crossed_ || f.Type != Type::ConnectionCredit) return send(f);
    if (!held_) {
      held_ = f;
      return;
    }
    crossed_ = true;
    logLine(config_, "fault: credit crossed");
    send(f);
    send(*held_);
  }

  std::shared_ptr<NodeFlow> flow(uint64_t id) {
    auto it = flows_.find(id);
    return it == flows_.end() ? nullptr : it->second;
  }

  void creditLocked(std::vector<Frame>& out, NodeFlow* f, uint64_t charge) {
    if (config_.withholdCredit) return;
    connReleased_ += charge;
    if (connReleased_ >= l_.connection_window / 4) {
      connRecvLimit_ += connReleased_;
      connReleased_ = 0;
      out.push_back(frameOf(Type::ConnectionCredit, 0, putU64(connRecvLimit_)));
    }
    if (!f) return;
    f->released += charge;
    if (f->released >= l_.stream_window / 4) releaseFlowLocked(out, *f);
  }

  // Gives a flow back what it released. Its window starts at the agreed
  // stream_window and grows to max_stream_window with the first credit:
  // the flow's bytes in flight sit in the SSH window, sshd, the pipe and the
  // target's socket, which together hold more than the initial window, and a
  // flow that runs out of credit stalls however fast the rest is.
  void releaseFlowLocked(std::vector<Frame>& out, NodeFlow& f) {
    f.recvLimit += f.released + (l_.max_stream_window - f.window);
    f.window = l_.max_stream_window;
    f.released = 0;
    out.push_back(frameOf(Type::FlowCredit, f.id, putU64(f.recvLimit)));
  }

  // Name lookups and connects run on a thread of their own: one that takes
  // seconds (a destination that never answers) must not hold the reader,
  // whose pongs and credit every other flow of the session waits for.
  void open(const Frame& frame) {
    if (flooding()) {
      floodPastWindow(frame.FlowID);
      return;
    }
    {
      std::lock_guard lock(mu_);
      opening_[frame.FlowID] = false;
      ++openers_;
    }
    std::thread([this, frame] {
      connectAndAnswer(frame);
      std::lock_guard lock(mu_);
      if (--openers_ == 0) openersDone_.notify_all();
    }).detach();
  }

  // The v1 flood fault, on every carrier while its trigger file exists.
  bool flooding() const {
    return config_.v1Flood == "window" &&
           (config_.v1FloodTrigger.empty() || ::access(config_.v1FloodTrigger.c_str(), F_OK) == 0);
  }

  // In place of the open's answer: twice the flow's window of data, sent
  // as fast as the carrier takes it and without waiting for credit. The
  // flow is never known here; the client's Reset for it is answered as for
  // any flow gone.
  void floodPastWindow(uint64_t id) {
    logLine(config_, "fault: flood window on flow " + std::to_string(id) +
                         " pid=" + std::to_string(::getpid()));
    const size_t chunk = std::min<size_t>(l_.max_tcp_data, 16384);
    const uint64_t total = 2 * std::max<uint64_t>(l_.max_stream_window, l_.stream_window);
    const std::vector<uint8_t> payload(chunk, 0x5a);
    uint64_t sent = 0;
    {
      std::lock_guard lock(writeMu_);
      while (!stalled_ && sent < total) {
        if (WriteFrame(stream_, frameOf(Type::Data, id, payload))) break;
        sent += chunk;
      }
    }
    logLine(config_, "fault: flood window on flow " + std::to_string(id) + " ended after " +
                         std::to_string(sent) + " bytes");
  }

  // Takes the open of `id` off the pending ones: false when the client gave
  // it up meanwhile (a Reset or Close came, which the reader answered), so
  // that nothing more of it goes out.
  bool claimOpenLocked(uint64_t id) {
    auto it = opening_.find(id);
    const bool cancelled = it == opening_.end() || it->second;
    if (it != opening_.end()) opening_.erase(it);
    return !cancelled;
  }

  // Connects within 30 s, giving up early when the session ends.
  bool connectWithin(int fd, const Target& target) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.len) == 0)
      return true;
    if (errno != EINPROGRESS) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      errno = err;
      return err == 0;
    }
    errno = ETIMEDOUT;
    return false;
  }

  void connectAndAnswer(const Frame& frame) {
    auto ep = DecodeEndpoint(frame.Payload);
    const bool udp = frame.Type == Type::OpenUDP;
    Code code = Code::Unreachable;
    std::optional<Dial> dial;
    if (ep && !offers(ep.value(), udp))
      code = Code::FeatureUnsupported;
    else if (ep)
      dial = planDial(config_, ep.value(), code);
    if (!dial) {
      refuseOpen(frame.FlowID, code);
      return;
    }
    const bool icmp = dial->icmp;
    int fd = dialSocket(*dial, udp);
    if (fd < 0 || !connectWithin(fd, dial->target)) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      refuseOpen(frame.FlowID, connectCode(err));
      return;
    }
    auto f = std::make_shared<NodeFlow>();
    f->id = frame.FlowID;
    f->udp = udp;
    f->fd = fd;
    f->sendLimit = l_.stream_window;
    f->recvLimit = f->window = l_.stream_window;
    {
      std::lock_guard lock(mu_);
      if (!claimOpenLocked(f->id)) {
        ::close(fd);
        return;
      }
      flows_[f->id] = f;
    }
    if (udp && !icmp) f->udpTarget = ep.value().Host + ":" + std::to_string(ep.value().Port);
    send(frameOf(Type::OpenOK, f->id, boundOf(fd)));
    // Names this carrier's process, which the stall switch takes.
    if (!f->udpTarget.empty())
      logLine(config_, "udp open " + f->udpTarget + " pid=" + std::to_string(::getpid()));
    {
      // The pump reads the target only now: a reply or reset that overtook
      // the OpenOK would reach a client still waiting for the open.
      std::lock_guard lock(mu_);
      f->announced = true;
    }
    poke();
  }

  // What the selection lets a client open: an echo goes in a UDP flow, and
  // one towards a routing domain only with "routed-icmp"; a routing domain
  // needs a plan revision.
  bool offers(const Endpoint& ep, bool udp) const {
    if (!ep.RoutingDomain.empty() && l_.routing_revision == 0) return false;
    if (!ep.ICMPEcho) return true;
    return udp && (ep.RoutingDomain.empty() || l_.hasFeature(feature::RoutedICMP));
  }

  void refuseOpen(uint64_t id, Code code) {
    {
      std::lock_guard lock(mu_);
      if (!claimOpenLocked(id)) return;
    }
    send(frameOf(Type::OpenErr, id, putU16(static_cast<uint16_t>(code))));
  }

  // After the drop: its socket is gone, so nothing sent to it reaches the
  // client any more.
  void logUdpClose(const std::string& udpTarget) {
    if (!udpTarget.empty())
      logLine(config_, "udp close " + udpTarget + " pid=" + std::to_string(::getpid()));
  }

  // Closes a flow's socket; the caller holds mu_.
  static void closeLocked(NodeFlow& f) {
    std::lock_guard io(f.ioMu);
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }

  // Removes a flow; the caller holds mu_. What the flow still held of the
  // client's bytes is given back to the connection's credit.
  void dropLocked(uint64_t id, std::vector<Frame>& out) {
    auto it = flows_.find(id);
    if (it == flows_.end()) return;
    // Closed first: that waits for a send of the pump still reading the
    // chunks (ioMu), and the pump then finds the flow gone.
    closeLocked(*it->second);
    for (const Chunk& c : it->second->out) creditLocked(out, nullptr, c.charge);
    it->second->out.clear();
    flows_.erase(it);
  }

  // Hands the flow's queued chunks to its socket until the queue is empty or
  // the socket full. The socket call runs outside mu_: the reader takes mu_
  // for every frame, and a send of a megabyte would hold it up.
  void writeOut(const std::shared_ptr<NodeFlow>& f, std::vector<Frame>& out) {
    for (;;) {
      // Queued chunks leave in one call: a send per 16 KiB chunk costs the
      // target a wake-up each.
      iovec iov[kSendGather];
      size_t count = 0, total = 0;
      {
        std::lock_guard lock(mu_);
        if (f->fd < 0 || flows_.count(f->id) == 0) return;
        for (auto it = f->out.begin(); it != f->out.end() && count < kSendGather; ++it) {
          iov[count++] = {it->data.data() + it->pos, it->data.size() - it->pos};
          total += it->data.size() - it->pos;
        }
      }
      if (count == 0) return;
      ssize_t n;
      int err = 0;
      {
        std::lock_guard io(f->ioMu);
        if (f->fd < 0) return;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        n = ::sendmsg(f->fd, &msg, MSG_NOSIGNAL);
        err = errno;
      }
      if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        targetFailed(f, out);
        return;
      }
      if (n <= 0) return;
      {
        std::lock_guard lock(mu_);
        // Dropped since the send: its chunks went back with it.
        if (flows_.count(f->id) == 0) return;
        for (size_t left = static_cast<size_t>(n); left > 0;) {
          Chunk& c = f->out.front();
          const size_t take = std::min(left, c.data.size() - c.pos);
          c.pos += take;
          left -= take;
          if (c.pos < c.data.size()) break;
          creditLocked(out, f.get(), c.charge);
          f->out.pop_front();
        }
      }
      // Credit goes out as soon as it is due: the client may be waiting.
      for (auto& frame : out) sendFromPump(frame);
      out.clear();
      // A short send means the socket is full: wait for POLLOUT.
      if (static_cast<size_t>(n) < total) return;
    }
  }

  // A write to the target failed and took the socket's error with it, so
  // its reader would see the end of the stream and send a FIN: the flow is
  // reset, and the client's bytes queued for it and still to come dropped.
  void targetFailed(const std::shared_ptr<NodeFlow>& f, std::vector<Frame>& out) {
    {
      std::lock_guard lock(mu_);
      if (flows_.count(f->id) == 0 || f->resetSent) return;
      f->resetSent = true;
      for (const Chunk& c : f->out) creditLocked(out, nullptr, c.charge);
      f->out.clear();
      out.push_back(
          frameOf(Type::Reset, f->id, putU16(static_cast<uint16_t>(Code::ConnectionRefused))));
    }
    logLine(config_, "write to the target of flow " + std::to_string(f->id) + " failed");
    for (auto& frame : out) sendFromPump(frame);
    out.clear();
  }

  bool handle(Frame& frame) {
    std::vector<Frame> out;
    bool wakePump = true;
    switch (frame.Type) {
      case Type::Ping:
        send(frameOf(Type::Pong, 0, frame.Payload));
        return true;
      case Type::Pong:
        return true;
      case Type::ConnectionCredit: {
        std::lock_guard lock(mu_);
        connSendLimit_ = std::max(connSendLimit_, getU64(frame.Payload));
        break;
      }
      case Type::GoAway:
      case Type::SessionError:
        return false;
      case Type::OpenTCP:
      case Type::OpenUDP:
        open(frame);
        return true;
      case Type::FlowCredit: {
        std::lock_guard lock(mu_);
        if (auto f = flow(frame.FlowID))
          f->sendLimit = std::max(f->sendLimit, getU64(frame.Payload));
        break;
      }
      case Type::Data: {
        std::lock_guard lock(mu_);
        const uint64_t charge = frame.Payload.size() + HeaderSize;
        if (auto f = flow(frame.FlowID); f && !f->resetSent && f->fd >= 0) {
          // The pump waits for the socket while bytes are queued; only the
          // first queued chunk needs it woken.
          wakePump = f->out.empty();
          f->out.push_back(Chunk{std::move(frame.Payload), 0, charge});
        } else {
          creditLocked(out, nullptr, charge);
        }
        break;
      }
      case Type::Datagram: {
        std::lock_guard lock(mu_);
        const uint64_t charge = frame.Payload.size() + HeaderSize;
        auto f = flow(frame.FlowID);
        if (f && f->fd >= 0)
          ::send(f->fd, frame.Payload.data(), frame.Payload.size(), MSG_NOSIGNAL);
        creditLocked(out, f.get(), charge);
        break;
      }
      case Type::FIN: {
        std::lock_guard lock(mu_);
        if (auto f = flow(frame.FlowID)) f->finPending = true;
        break;
      }
      case Type::Reset: {
        std::string udpTarget;
        {
          std::lock_guard lock(mu_);
          if (auto it = opening_.find(frame.FlowID); it != opening_.end()) it->second = true;
          if (auto f = flow(frame.FlowID)) udpTarget = f->udpTarget;
          dropLocked(frame.FlowID, out);
        }
        logUdpClose(udpTarget);
        send(frameOf(Type::Close, frame.FlowID));
        for (auto& f : out) send(f);
        return true;
      }
      case Type::Close: {
        bool known;
        std::string udpTarget;
        {
          std::lock_guard lock(mu_);
          if (auto it = opening_.find(frame.FlowID); it != opening_.end()) it->second = true;
          auto f = flow(frame.FlowID);
          known = f && !f->resetSent;
          if (f) udpTarget = f->udpTarget;
          dropLocked(frame.FlowID, out);
        }
        logUdpClose(udpTarget);
        if (known) send(frameOf(Type::Close, frame.FlowID));
        for (auto& f : out) send(f);
        return true;
      }
      default:
        return true;  // extension frames and the rest: nothing to do here
    }
    for (auto& f : out) send(f);
    if (wakePump) poke();
    return true;
  }

  void pumpLoop() {
    std::vector<uint8_t> buf(65536);
    auto lastFlush = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      std::vector<std::shared_ptr<NodeFlow>> polled;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, f] : flows_) {
          if (f->fd < 0 || !f->announced) continue;
          short events = 0;
          const uint64_t room = std::min(connSendLimit_ - std::min(connSent_, connSendLimit_),
                                         f->sendLimit - std::min(f->sent, f->sendLimit));
          if (!f->eofSent && !f->resetSent && room > HeaderSize) events |= POLLIN;
          if (!f->out.empty() && !f->resetSent) events |= POLLOUT;
          if (events == 0) continue;
          fds.push_back({f->fd, events, 0});
          polled.push_back(f);
        }
      }
      ::poll(fds.data(), fds.size(), 100);
      if (fds[0].revents & POLLIN)
        while (::read(wake_[0], buf.data(), buf.size()) > 0) {
        }
      std::vector<Frame> out;
      for (size_t i = 1; i < fds.size(); ++i) {
        auto& f = polled[i - 1];
        const short re = fds[i].revents;
        if (re & POLLOUT) writeOut(f, out);
        std::lock_guard lock(mu_);
        if (f->fd < 0 || flows_.count(f->id) == 0) continue;
        if ((re & (POLLHUP | POLLERR)) && f->eofSent && !f->resetSent && !f->udp) {
          // Our FIN is out, so the flow is polled only for the client's bytes
          // still queued: a hang-up now means they never arrive. A second FIN
          // would be the client's protocol error.
          f->resetSent = true;
          out.push_back(
              frameOf(Type::Reset, f->id, putU16(static_cast<uint16_t>(Code::ConnectionRefused))));
        } else if ((re & (POLLIN | POLLHUP | POLLERR)) && !f->eofSent && !f->resetSent) {
          const uint64_t room = std::min(connSendLimit_ - std::min(connSent_, connSendLimit_),
                                         f->sendLimit - std::min(f->sent, f->sendLimit));
          if (room <= HeaderSize) continue;
          const size_t max = f->udp ? l_.max_datagram : l_.max_tcp_data;
          const size_t want = std::min<uint64_t>(
              f->udp ? max : std::min<uint64_t>(max, room - HeaderSize), buf.size());
          ssize_t n = ::recv(f->fd, buf.data(), want, 0);
          if (n > 0) {
            const uint64_t charge = static_cast<uint64_t>(n) + HeaderSize;
            if (charge > room) continue;  // a datagram without room is dropped
            connSent_ += charge;
            f->sent += charge;
            f->toClient += static_cast<uint64_t>(n);
            out.push_back(frameOf(f->udp ? Type::Datagram : Type::Data, f->id,
                                  std::vector<uint8_t>(buf.begin(), buf.begin() + n)));
            if (!f->udp && config_.resetAfterBytes && f->toClient >= config_.resetAfterBytes) {
              logLine(config_, "fault: reset flow " + std::to_string(f->id));
              f->resetSent = true;
              closeLocked(*f);
              out.push_back(frameOf(Type::Reset, f->id, putU16(config_.resetCode)));
            }
          } else if (n == 0 && !f->udp) {
            f->eofSent = true;
            out.push_back(frameOf(Type::FIN, f->id));
          } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !f->udp) {
            f->resetSent = true;
            out.push_back(frameOf(Type::Reset, f->id,
                                  putU16(static_cast<uint16_t>(Code::ConnectionRefused))));
          }
        }
        if (f->out.empty() && f->finPending && !f->shutWr && f->fd >= 0) {
          f->shutWr = true;
          ::shutdown(f->fd, SHUT_WR);
        }
      }
      {
        // Credit left below the quarter marks goes out within 100 ms.
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        if (!config_.withholdCredit && now - lastFlush > std::chrono::milliseconds(100)) {
          lastFlush = now;
          if (connReleased_ > 0) {
            connRecvLimit_ += connReleased_;
            connReleased_ = 0;
            out.push_back(frameOf(Type::ConnectionCredit, 0, putU64(connRecvLimit_)));
          }
          for (auto& [id, f] : flows_) {
            if (f->released > 0) releaseFlowLocked(out, *f);
          }
        }
        for (auto& [id, f] : flows_)
          if (f->out.empty() && f->finPending && !f->shutWr && f->fd >= 0) {
            f->shutWr = true;
            ::shutdown(f->fd, SHUT_WR);
          }
      }
      for (auto& f : out) sendFromPump(f);
    }
  }

  const Config& config_;
  Stream& stream_;
  Limits l_;
  std::mutex mu_, writeMu_;
  std::map<uint64_t, std::shared_ptr<NodeFlow>> flows_;
  // Opens still connecting, and whether the client gave each up meanwhile;
  // the count of their threads, which the session's end waits for.
  std::map<uint64_t, bool> opening_;
  int openers_ = 0;
  std::condition_variable openersDone_;
  uint64_t connSent_ = 0, connSendLimit_ = 0;
  uint64_t connRecvLimit_ = 0, connReleased_ = 0;
  uint64_t connCreditSent_ = 0;  // under writeMu_
  std::optional<Frame> held_;    // the pump's alone
  bool crossed_ = false;
  uint64_t dataSent_ = 0;
  bool stalled_ = false;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
};

const std::vector<std::string> kSupported = {
    "tcp", "udp", "ipv6", "routed-icmp", "carrier-resume-v1", "initial-credit-64k"};

Limits select(const Config& config, const Limits& proposal) {
  Limits l = proposal;
  l.resume_id.clear();
  l.features.clear();
  for (const auto& f : proposal.features)
    if (std::find(kSupported.begin(), kSupported.end(), f) != kSupported.end() ||
        (f == feature::ExitHint && !config.exitSources.empty()))
      l.features.push_back(f);
  l.required_features.clear();
  if (config.connectionWindow)
    l.connection_window = std::min(l.connection_window, config.connectionWindow);
  if (config.streamWindow) l.stream_window = std::min(l.stream_window, config.streamWindow);
  l.stream_window = std::min(l.stream_window, l.connection_window);
  l.max_stream_window =
      std::min(std::max(l.max_stream_window, l.stream_window), l.connection_window);
  l.session_id = randomHex32();
  l.udp_idle_ms = config.udpIdleMs;
  l.idle_ping_ms = config.idlePingMs;
  return l;
}

bool readReady(FdStream& carrier, const std::string& sessionId) {
  auto ready = ReadFrame(carrier, kControlPayloadMax, false);
  return ready && ready.value().Type == Type::Ready && ready.value().Payload == hexBytes(sessionId);
}

}  // namespace

void Hub::add(const std::string& id, Entry entry) {
  std::lock_guard lock(mu_);
  sessions_[id] = std::move(entry);
}
void Hub::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}
std::optional<Hub::Entry> Hub::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void serveCarrier(const Config& config, std::shared_ptr<FdStream> carrier, Hub& hub) {
  auto hello = ReadFrame(*carrier, kControlPayloadMax, false);
  if (!hello || hello.value().Type != Type::Hello) {
    logLine(config, "no hello");
    return;
  }
  logLine(config, "hello received");
  if (config.silent) {
    std::array<uint8_t, 512> sink{};
    Error err;
    while (carrier->Read(sink, err) > 0) {
    }
    return;
  }
  if (config.refuse) {
    WriteFrame(*carrier, frameOf(Type::SessionError, 0, putU16(*config.refuse)));
    logLine(config, "refused");
    return;
  }
  const auto& payload = hello.value().Payload;
  auto proposal = parseLimits(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), false);
  if (!proposal) {
    WriteFrame(*carrier, frameOf(Type::SessionError, 0,
                                 putU16(static_cast<uint16_t>(
                                     proposal.error().code().value_or(Code::ProtocolError)))));
    return;
  }
  if (!proposal.value().resume_id.empty()) {
    auto entry = hub.find(proposal.value().resume_id);
    if (!entry) {
      WriteFrame(*carrier, frameOf(Type::SessionError, 0,
                                   putU16(static_cast<uint16_t>(Code::SessionUnavailable))));
      logLine(config, "resume refused: unknown session");
      return;
    }
    WriteFrame(*carrier, frameOf(Type::Settings, 0, textBytes(entry->limits.MarshalJSON())));
    if (!readReady(*carrier, entry->limits.session_id)) return;
    logLine(config, "resumed " + entry->limits.session_id);
    entry->stream->attach(carrier);
    return;
  }
  Limits selected = select(config, proposal.value());
  if (Error err = selected.Validate(true)) {
    WriteFrame(*carrier,
               frameOf(Type::SessionError, 0,
                       putU16(static_cast<uint16_t>(err.code().value_or(Code::ProtocolError)))));
    return;
  }
  WriteFrame(*carrier, frameOf(Type::Settings, 0, textBytes(selected.MarshalJSON())));
  if (!readReady(*carrier, selected.session_id)) {
    logLine(config, "no ready");
    return;
  }
  logLine(config, "ready " + selected.session_id);
  if (selected.hasFeature(feature::CarrierResume)) {
    auto stream =
        std::make_shared<ResumeEnd>(std::min<size_t>(selected.connection_window, 2097152));
    stream->attach(carrier);
    hub.add(selected.session_id, Hub::Entry{selected, stream});
    NodeSession(config, *stream, selected).run();
    hub.remove(selected.session_id);
    stream->cut();
  } else {
    NodeSession(config, *carrier, selected).run();
  }
  logLine(config, "session ended");
}

}  // namespace tolvan::node
