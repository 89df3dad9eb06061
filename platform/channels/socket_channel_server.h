#pragma once

// Serves method channels over a Unix stream socket: the privileged service's
// side of the window's channels. Handlers are registered as on any
// BinaryMessenger and serve every connection; each call runs its handler on
// this object's thread with the caller's kernel credentials (SO_PEERCRED,
// taken once at accept) readable through currentCaller(). Replies may come
// from any thread; a reply for a connection that has closed is dropped.
//
// Every local user may connect, so each one's share is bounded (Limits): a
// number of connections per user and in all, a deadline for a frame begun
// and for a connection with nothing to say, and a budget of bytes buffered
// each way per user (a call's bytes count until it is answered, so calls
// that wait for a worker hold their share), past which the connection that
// overdraws it is cut off.
// A peer that breaks the framing is cut off too; the others are served on.
// When the process runs out of descriptors it stops accepting until one of
// its connections closes, rather than spinning on the listening socket.
//
// The door (setDoor) is asked at accept: a peer it refuses is sent the
// refusal as one event on kRefusalChannel and closed at once, so it holds
// no slot; a few slots are kept for the peers it names as reserved (root,
// the owner of the running work), which others cannot fill.

#include <sys/types.h>

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/channels/binary_messenger.h"

class QSocketNotifier;
class QTimer;

namespace tolvan::channels {

// Who is on the other end of one connection, as the kernel says.
struct SocketPeer {
  uint64_t connection = 0;  // unique for the server's life
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  // Its supplementary groups at connect time.
  std::vector<gid_t> groups;
};

// Each local user's share of the server.
struct SocketServerLimits {
  size_t connectionsPerUser = 16;
  size_t connections = 256;
  // Of those, kept for the peers the door names as reserved.
  size_t reservedConnections = 16;
  // From a frame's first byte to its last.
  std::chrono::milliseconds frameDeadline{10'000};
  // With no frame from the peer and none of its calls unanswered.
  std::chrono::milliseconds idleDeadline{600'000};
  // Each way, over all of one user's connections; also the largest call.
  size_t userBudgetBytes = 4u << 20;
  // How long accepting pauses after a shortage of descriptors when none of
  // this server's connections closes meanwhile.
  std::chrono::milliseconds acceptPause{1'000};
};

class SocketChannelServer final : public BinaryMessenger {
 public:
  using Limits = SocketServerLimits;

  explicit SocketChannelServer(Limits limits = {});
  ~SocketChannelServer() override;
  SocketChannelServer(const SocketChannelServer&) = delete;
  SocketChannelServer& operator=(const SocketChannelServer&) = delete;

  // Listens at `path` with the file mode `mode`; an old socket there is
  // replaced, anything else refused. False with the reason in `error`.
  bool listen(const std::string& path, mode_t mode, std::string& error);
  // Closes the socket and every connection (pending replies are dropped).
  void close();

  // The caller of the call whose handler runs now on this thread; nullopt
  // outside a handler. Handlers that answer later keep a copy.
  static std::optional<SocketPeer> currentCaller();
  // Makes `peer` the caller on this thread while it lives (the previous one
  // comes back after): how the server runs each handler, and how a harness
  // runs the handlers of the server's channels as a given peer.
  class CallerScope {
   public:
    explicit CallerScope(SocketPeer peer);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

   private:
    std::optional<SocketPeer> previous_;
  };

  struct Door {
    // The error envelope for a peer that may not use the service; none: admitted.
    std::function<std::optional<ByteList>(const SocketPeer&)> refuse;
    // Whether the peer may take the slots kept back from everyone else.
    std::function<bool(const SocketPeer&)> reserved;
  };
  void setDoor(Door door);

  // Runs on this thread when a connection ends, for whatever reason, before
  // its socket closes: a peer that waits for the end of the stream
  // (SocketChannelClient::finish) sees it only after the handler's work.
  void setDisconnectHandler(std::function<void(const SocketPeer&)> handler);

  size_t connectionCount() const { return connections_.size(); }
  // The open connections of the user `uid`.
  size_t connectionsOf(uid_t uid) const;

  // An event on `channel` to every connection; it has no reply, so `reply`
  // (when given) gets nullopt.
  void send(const std::string& channel, ByteList message, BinaryReply reply) override;
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  struct Connection;
  // What one user's connections hold buffered.
  struct Usage {
    size_t in = 0;
    size_t out = 0;
  };

  void acceptAll();
  void pauseAccepting();
  void resumeAccepting();
  void armDeadline(const std::shared_ptr<Connection>& connection);
  void deadlinePassed(const std::shared_ptr<Connection>& connection);
  void readFrom(const std::shared_ptr<Connection>& connection);
  void dispatch(const std::shared_ptr<Connection>& connection, int64_t id,
                const std::string& channel, ByteList message);
  void queue(const std::shared_ptr<Connection>& connection, ByteList bytes);
  void flush(const std::shared_ptr<Connection>& connection);
  void drop(const std::shared_ptr<Connection>& connection, const std::string& why);

  Limits limits_;
  std::unique_ptr<QObject> context_;
  int listenFd_ = -1;
  QSocketNotifier* listenNotifier_ = nullptr;
  QTimer* acceptRetry_ = nullptr;
  bool acceptPaused_ = false;
  std::map<uid_t, Usage> usage_;
  // Users whose connection over their share was already told in the log.
  std::set<uid_t> refusalLogged_;
  std::string path_;
  uint64_t nextConnection_ = 1;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;
  std::mutex handlersMutex_;
  std::unordered_map<std::string, std::shared_ptr<const BinaryMessageHandler>> handlers_;
  std::function<void(const SocketPeer&)> onDisconnect_;
  Door door_;
};

}  // namespace tolvan::channels
