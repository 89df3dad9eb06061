#pragma once

// A channel of the connection protocol (RFC 4254): data both ways under the
// window and maximum packet size, stderr, half-close, channel requests either
// way, exit status and close. Like its connection, a channel is used from the
// connection's executor only.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include "platform/ssh/awaitable.h"

#include "platform/ssh/buffer.h"

namespace tolvan::ssh {

class Transport;
class Connection;

// The server's maximum packet size is taken within this range: above it a
// CHANNEL_DATA packet would outgrow what the packet layer frames, below it a
// channel is refused (a limit of 0 could never carry a byte).
inline constexpr uint32_t kMinPeerMaxPacket = 64;
inline constexpr uint32_t kMaxPeerMaxPacket = 128 * 1024;

// Received bytes waiting for the reader: appended at the end, taken from the
// front, in blocks of a fixed size. Its memory follows what it holds (a
// drained block goes back), where one growing buffer kept the largest
// backlog it ever had for the channel's life, up to the whole window.
class ByteQueue {
 public:
  static constexpr size_t kBlock = 64 * 1024;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(ByteView data);
  size_t take(std::span<uint8_t> out);
  void clear();
  // Bytes of the blocks it holds, the spare included.
  size_t held() const;

 private:
  std::deque<Bytes> blocks_;
  size_t start_ = 0;  // read offset into the front block
  size_t size_ = 0;
  // One drained block kept for the next append: a queue that fills and
  // drains does not allocate a block each time.
  Bytes spare_;
};

// Bytes of a received packet that `packet` keeps alive.
struct PacketBytes {
  std::shared_ptr<const void> packet;
  ByteView bytes;
};

// Channel data as it arrived: views into the decrypted packets themselves,
// so that a reader that takes them as they are copies nothing. What it
// holds is bounded by the channel's window.
class PacketQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(std::shared_ptr<const void> packet, ByteView data);
  // Copies out from the front.
  size_t take(std::span<uint8_t> out);
  // Moves every view out, in order; the bytes taken.
  size_t takeAll(std::vector<PacketBytes>& out);
  void clear();

 private:
  std::deque<PacketBytes> views_;
  size_t size_ = 0;
};

struct ChannelRequest {
  std::string type;
  bool wantReply = false;
  Bytes data;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<Transport> transport, std::weak_ptr<Connection> connection,
          uint32_t localId, uint32_t windowSize, uint32_t maxPacket);
  ~Channel();

  uint32_t localId() const { return localId_; }

  // Reads channel data; 0 once the server has sent EOF or closed and all data
  // was read.
  asio::awaitable<size_t> read(std::span<uint8_t> out);
  // As read(), taking every byte there is as views into the packets that
  // brought them (appended to `out`); 0 at the end.
  asio::awaitable<size_t> readShared(std::vector<PacketBytes>& out);
  // Reads stderr (extended data type 1) the same way.
  asio::awaitable<size_t> readStderr(std::span<uint8_t> out);
  // Throws stderr away as it arrives, so an unread error stream never stalls
  // the window.
  void discardStderr();
  // Writes all of `data`, waiting for window as needed.
  asio::awaitable<void> write(ByteView data);
  // Writes the pieces back to back as one stream of data: packets are filled
  // up to the peer's maximum across piece boundaries, straight from the
  // pieces. `taken`, when given, hears the bytes handed to the transport so
  // far after each packet.
  asio::awaitable<void> writeGather(std::span<const ByteView> pieces,
                                    const std::function<void(size_t)>* taken = nullptr);
  // Sends EOF: no more data from us.
  void closeWrite();
  // Sends a channel request; with `wantReply` waits for and returns the
  // answer, else returns true once it is queued.
  asio::awaitable<bool> sendRequest(std::string_view type, bool wantReply, ByteView data = {});
  asio::awaitable<bool> exec(std::string_view command);
  asio::awaitable<bool> subsystem(std::string_view name);
  // Sends a request that wants a reply without waiting for it, so that
  // data can follow in the same flight (the server runs the requests and
  // data of a channel in order). A refusal closes the channel, which ends
  // its reads, and is told by requestRefused().
  void sendRequestAhead(std::string_view type, ByteView data = {});
  bool requestRefused() const { return refused_; }

  // Requests from the server, in order; nothing once the channel has closed.
  // Requests that want a reply are answered by `requestHandler` (default: no).
  asio::awaitable<std::optional<ChannelRequest>> nextRequest();
  std::function<bool(const ChannelRequest&)> requestHandler;

  std::optional<uint32_t> exitStatus() const { return exitStatus_; }
  const std::optional<std::string>& exitSignal() const { return exitSignal_; }
  // Waits until both sides have closed the channel.
  asio::awaitable<void> waitClosed();
  // Sends CLOSE; the channel is gone once the server answers.
  void close();
  bool closed() const { return closeReceived_ && closeSent_; }

  // Driven by the connection's dispatch loop.
  void onOpenConfirmation(uint32_t remoteId, uint32_t window, uint32_t maxPacket);
  // `packet` holds what `r` reads: channel data is kept as views into it.
  void onMessage(uint8_t type, class Reader& r, const std::shared_ptr<const void>& packet);
  void onConnectionLost(std::exception_ptr error);

 private:
  asio::awaitable<void> wait();
  void wake();
  void send(Bytes payload);
  void consumed(size_t n);
  template <class Queue>
  size_t readFrom(Queue& buffer, std::span<uint8_t> out);
  void checkError() const;
  void finish();

  std::shared_ptr<Transport> transport_;
  std::weak_ptr<Connection> connection_;
  const uint32_t localId_;
  uint32_t remoteId_ = 0;
  const uint32_t windowSize_;
  const uint32_t maxPacket_;
  uint64_t localWindow_;
  uint64_t unacknowledged_ = 0;
  uint64_t remoteWindow_ = 0;
  uint32_t remoteMaxPacket_ = 0;

  PacketQueue data_;
  ByteQueue stderr_;
  bool discardStderr_ = false;
  std::deque<ChannelRequest> requests_;
  std::deque<std::shared_ptr<std::optional<bool>>> pendingReplies_;
  std::shared_ptr<std::optional<bool>> aheadReply_;  // of sendRequestAhead()
  bool refused_ = false;
  std::optional<uint32_t> exitStatus_;
  std::optional<std::string> exitSignal_;

  bool eofReceived_ = false;
  bool eofSent_ = false;
  bool closeReceived_ = false;
  bool closeSent_ = false;
  std::exception_ptr error_;
  asio::steady_timer signal_;
};

}  // namespace tolvan::ssh
