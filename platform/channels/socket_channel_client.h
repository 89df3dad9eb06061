#pragma once

// The window's side of the privileged service's socket: a BinaryMessenger
// that carries the calls on the channels it forwards to the service and
// hands every other channel to the local messenger.
//
// It lives on the thread that made it; calls from other threads are posted
// there, and replies always run there, never inside send(). While the service
// is not reachable a forwarded call is answered at once with the error
// kServiceUnavailableCode; calls in flight when the connection breaks get the
// same answer. It then tries again every retry interval until the service is
// back, and tells the connection listener of each change. Events that the
// service sends on a forwarded channel go to the handler registered here for
// that channel. While connected it pings the service every kKeepAliveInterval,
// which closes connections that stay silent far longer.
//
// A service that refuses this user (an event on kRefusalChannel, then the
// end of the connection) answers every call with its refusal, and refusal()
// keeps its words; the client then connects again only for a call, and tells
// the listener it is connected only once the service answers one.

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/channels/binary_messenger.h"

class QTimer;

namespace tolvan::channels {

// The service's refusal of a user its access rule keeps out.
inline constexpr const char* kNotAllowedCode = "NOT_ALLOWED";
inline constexpr const char* kServiceUnavailableCode = "SERVICE_UNAVAILABLE";
inline constexpr const char* kServiceUnavailableMessage =
    "The TolvanVPN service is not running. Start it with: sudo systemctl start tolvan-vpnd";

class SocketChannelClient final : public BinaryMessenger {
 public:
  static constexpr std::chrono::minutes kKeepAliveInterval{4};

  SocketChannelClient(std::string socketPath, std::set<std::string> forwardedChannels,
                      BinaryMessenger& local,
                      std::chrono::milliseconds retryInterval = std::chrono::seconds(1),
                      std::chrono::milliseconds keepAliveInterval = kKeepAliveInterval);
  ~SocketChannelClient() override;
  SocketChannelClient(const SocketChannelClient&) = delete;
  SocketChannelClient& operator=(const SocketChannelClient&) = delete;

  // Connects now (without waiting for the next retry); true when connected.
  bool connectNow();
  bool connected() const { return fd_ >= 0; }
  // Ends the connection in order: tells the service that no more calls come
  // and waits up to `wait` for it to close its end, which it does once it has
  // undone what this window's going away ends. Pending replies are dropped;
  // no retry follows, and later calls are answered kServiceUnavailableCode
  // without connecting again. False when the wait ran out.
  bool finish(std::chrono::milliseconds wait);
  // Runs on this thread after each change of connected().
  void setConnectionListener(std::function<void(bool connected)> listener);
  bool forwards(const std::string& channel) const { return forwarded_.count(channel) != 0; }
  // The words of the service's refusal of this user; empty while it serves them.
  const std::string& refusal() const { return refusalText_; }

  void send(const std::string& channel, ByteList message, BinaryReply reply) override;
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  struct State;

  void sendHere(const std::string& channel, ByteList message, BinaryReply reply);
  void readSome();
  void flush();
  void disconnect(const std::string& why);
  void tellListener(bool up);
  void setUpNotifiers();

  std::string path_;
  std::set<std::string> forwarded_;
  BinaryMessenger& local_;
  std::unique_ptr<QObject> context_;
  std::shared_ptr<State> state_;
  QTimer* retry_ = nullptr;
  QTimer* keepAlive_ = nullptr;
  int fd_ = -1;
  bool finished_ = false;
  int64_t nextId_ = 1;
  std::unordered_map<int64_t, BinaryReply> pending_;
  std::unordered_map<std::string, BinaryMessageHandler> eventHandlers_;
  std::function<void(bool)> listener_;
  // The refusal's error envelope, answered to every call while it holds.
  std::optional<ByteList> refused_;
  std::string refusalText_;
  // Whether the listener was last told that the service is connected.
  bool toldUp_ = false;
  std::string toldRefusal_;
  struct Io;
  std::shared_ptr<Io> io_;
};

}  // namespace tolvan::channels
