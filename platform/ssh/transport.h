#pragma once

// The SSH transport layer over one TCP socket (RFC 4253): version exchange,
// the binary packet protocol, the first key exchange and every re-key (by
// bytes, by packets, by time or at the server's request), strict key exchange
// and disconnects.
//
// A Transport lives on its socket's executor (use a strand on a thread pool):
// every member is called from there. Sending never blocks: packets go into an
// outgoing buffer that one write at a time drains; `drained()` lets a caller
// wait for it to shrink. Reading is done by one reader at a time through
// `readPacket()`, which handles transport messages and re-keys itself.
//
// A key exchange is driven one message at a time by whatever reads: the
// first one by `handshake()`, where strict key exchange allows nothing but
// the expected message, and every re-key by `readPacket()`, which keeps
// returning the server's other messages (channel data included) until the
// new keys are in use, as OpenSSH's client does.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "platform/ssh/awaitable.h"

#include "platform/ssh/buffer.h"
#include "platform/ssh/hostkey.h"
#include "platform/ssh/kex.h"
#include "platform/ssh/packet.h"

namespace tolvan::ssh {

inline constexpr uint64_t kMaxRekeyPackets = uint64_t(1) << 31;
// Encoded bytes that leave at once, without waiting for the encoder to yield.
inline constexpr size_t kEagerSendBytes = 128 * 1024;

// An allocator whose vectors grow without zeroing the new bytes: the outgoing
// stream's bytes are each written once, by the packet encoder.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using WireBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

struct TransportConfig {
  std::string clientVersion = "SSH-2.0-TolvanVPN_0.1";
  // Empty lists mean everything supported, in our order of preference.
  std::vector<std::string> kexAlgorithms, hostKeyAlgorithms, ciphers, macs;
  HostKeyCallback hostKeyCallback;
  // Re-key after this many bytes or packets in either direction, or this
  // much time. The packet count is capped below 2^32 (RFC 4344), so that no
  // byte limit can let a 32-bit sequence number, and with it a nonce, wrap
  // under one key.
  uint64_t rekeyBytes = uint64_t(1) << 30;
  uint64_t rekeyPackets = kMaxRekeyPackets;
  std::chrono::seconds rekeyInterval{3600};
  // Told once the server's version line has come: a connect that fails
  // before it never reached an SSH server.
  std::function<void()> onServerVersion;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using Socket = asio::ip::tcp::socket;

  Transport(Socket socket, TransportConfig config);
  ~Transport();

  // Version exchange and the first key exchange. `address` is passed to the
  // host-key callback.
  asio::awaitable<void> handshake(std::string address);

  // The next packet that is not a transport message (ignore, debug,
  // unimplemented and key exchange are handled here). A DISCONNECT from the
  // server throws a disconnect error.
  asio::awaitable<Payload> readPacket();

  // Queues one payload. During a key exchange other packets are held until
  // our new keys are in use.
  void send(Bytes payload);
  // Queues one payload made of `parts` back to back, encoded straight from
  // them (no joined copy unless it must be held).
  void sendParts(std::span<const ByteView> parts);
  // Waits until at most `limit` bytes are waiting to be written, held ones
  // included.
  asio::awaitable<void> drained(size_t limit);
  size_t queuedBytes() const { return out_.size() + writing_.size() - writingSent_ + heldBytes_; }
  // Starts a key exchange now.
  void rekey();

  // Sends DISCONNECT (best effort) and closes the socket.
  void disconnect(uint32_t reason, std::string_view description);
  void close();
  bool closed() const { return closed_; }

  const Bytes& sessionId() const { return sessionId_; }
  const Bytes& hostKey() const { return hostKey_; }
  const std::string& serverVersion() const { return serverVersion_; }
  const Algorithms& algorithms() const { return algorithms_; }
  bool strictKex() const { return strict_; }
  uint64_t keyExchanges() const { return kexCount_; }
  uint32_t lastReceivedSequence() const { return decoder_.sequence() - 1; }
  Socket& socket() { return socket_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // While on, every read acknowledges what it took at once. The set-up
  // wants it: a server with Nagle's algorithm on holds its second small
  // message (the login's answer behind the service accept, a channel's
  // confirmation behind what it sends after the login) until the first is
  // acknowledged, and the kernel, seeing our prompt replies, delays that
  // acknowledgement by its delayed-ACK timer.
  void setQuickAck(bool on) { quickAck_ = on; }

 private:
  // kSentInit: our KEXINIT is out, the server's not yet in. kAwaitReply: the
  // ECDH init is out. kAwaitNewKeys: our NEWKEYS is out, we send with the
  // new keys and wait for the server's.
  enum class KexState { kIdle, kSentInit, kAwaitReply, kAwaitNewKeys };

  asio::awaitable<Payload> readRaw();
  asio::awaitable<void> readVersion();
  // Takes one key exchange message (KEXINIT, NEWKEYS, ECDH).
  void onKexMessage(Bytes packet);
  void onServerKexInit(Bytes packet);
  void onEcdhReply(ByteView packet);
  void onNewKeys();
  // Whether the packet is the server's wrongly guessed first kex packet.
  bool skipsGuess(uint8_t type);
  bool holdsOutgoing() const {
    return kexState_ == KexState::kSentInit || kexState_ == KexState::kAwaitReply;
  }
  void sendKexInit();
  void sendNow(ByteView payload);
  void postWrite();
  // Sends what is queued now, as far as the socket takes it without
  // waiting; the rest goes by an ordinary write.
  void sendReady();
  // `sent`: bytes of the queue already on the socket.
  void startWrite(size_t sent = 0);
  void fail(std::exception_ptr e);
  bool rekeyDue() const;
  void wake();
  void acknowledgeNow();

  Socket socket_;
  TransportConfig config_;
  std::string address_;
  std::string serverVersion_;
  PacketEncoder encoder_;
  PacketDecoder decoder_;

  WireBytes out_;
  WireBytes writing_;
  size_t writingSent_ = 0;
  bool writeInProgress_ = false;
  bool writePosted_ = false;
  asio::steady_timer writeSignal_;
  std::vector<Bytes> held_;
  size_t heldBytes_ = 0;

  KexState kexState_ = KexState::kIdle;
  Bytes clientKexInit_;
  Bytes serverKexInit_;
  Algorithms pending_;
  std::unique_ptr<KexMethod> method_;
  std::unique_ptr<PacketCipher> nextIncoming_;
  bool skipGuess_ = false;
  Algorithms algorithms_;
  bool strict_ = false;
  uint64_t kexCount_ = 0;
  std::chrono::steady_clock::time_point lastKex_;
  Bytes sessionId_;
  Bytes hostKey_;

  bool closed_ = false;
  bool quickAck_ = false;
  std::exception_ptr error_;
};

}  // namespace tolvan::ssh
