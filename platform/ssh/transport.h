#pragma once

// The SSH transport layer over one TCP socket (RFC 4253): version exchange,
// the binary packet protocol, the first key exchange and every re-key (by
// bytes, by time or at the server's request), strict key exchange and
// disconnects.
//
// A Transport lives on its socket's executor (use a strand on a thread pool):
// every member is called from there. Sending never blocks: packets go into an
// outgoing buffer that one write at a time drains; `drained()` lets a caller
// wait for it to shrink. Reading is done by one reader at a time through
// `readPacket()`, which handles transport messages and re-keys itself.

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

struct TransportConfig {
  std::string clientVersion = "SSH-2.0-TolvanVPN_0.1";
  // Empty lists mean everything supported, in our order of preference.
  std::vector<std::string> kexAlgorithms, hostKeyAlgorithms, ciphers, macs;
  HostKeyCallback hostKeyCallback;
  // Re-key after this many bytes in either direction, or this much time.
  uint64_t rekeyBytes = uint64_t(1) << 30;
  std::chrono::seconds rekeyInterval{3600};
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
  asio::awaitable<Bytes> readPacket();

  // Queues one payload. During a key exchange other packets are held until
  // the new keys are in use.
  void send(Bytes payload);
  // Waits until at most `limit` bytes are waiting to be written.
  asio::awaitable<void> drained(size_t limit);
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

 private:
  enum class KexState { kIdle, kSentInit, kRunning };

  asio::awaitable<Bytes> readRaw();
  asio::awaitable<void> readVersion();
  asio::awaitable<void> runKex(Bytes serverKexInit);
  void sendKexInit();
  void sendNow(ByteView payload);
  void startWrite();
  void fail(std::exception_ptr e);
  bool rekeyDue() const;
  void wake();

  Socket socket_;
  TransportConfig config_;
  std::string address_;
  std::string serverVersion_;
  PacketEncoder encoder_;
  PacketDecoder decoder_;
  std::vector<uint8_t> readBuffer_;

  Bytes out_;
  Bytes writing_;
  bool writeInProgress_ = false;
  bool writePosted_ = false;
  asio::steady_timer writeSignal_;
  std::vector<Bytes> held_;

  KexState kexState_ = KexState::kIdle;
  Bytes clientKexInit_;
  Algorithms algorithms_;
  bool strict_ = false;
  uint64_t kexCount_ = 0;
  std::chrono::steady_clock::time_point lastKex_;
  Bytes sessionId_;
  Bytes hostKey_;

  bool closed_ = false;
  std::exception_ptr error_;
};

}  // namespace tolvan::ssh
