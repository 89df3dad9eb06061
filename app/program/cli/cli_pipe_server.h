#pragma once

// The control pipe: a local socket through which a command-line client talks
// to the running app. The server only moves bytes: what a client writes goes
// to the app as onOpen/onData/onClose on `com.tolvanvpn.cli`, and the app
// answers with `send` calls whose lines go back to that client. The socket
// lies in this user's 0700 runtime folder, has mode 0600, and admits only
// peers of this user or root.
//
// Threads: one I/O thread serves the listening socket and every client
// through poll(), at most kMaxConnections at once; a client beyond them gets
// one failure line and is closed. Events reach the platform thread, in
// order, through a queue and a posted call.

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/channels/method_channel.h"
#include "platform/sys/user_socket.h"

namespace tolvan::program {

class CliPipeServer {
 public:
  static constexpr const char* kChannel = "com.tolvanvpn.cli";
  static constexpr size_t kReadChunk = 16384;
  // Bytes waiting for one client; a client that lets more pile up is dropped.
  static constexpr size_t kMaxQueuedBytes = 4u << 20;
  // Bytes read from one client that the app has not consumed yet (its
  // answer to onData not back): reading waits beyond them, so a flood costs
  // no more memory than this.
  static constexpr size_t kMaxUnreadBytes = 1u << 20;
  // Clients served at once; the next one is refused with kBusyLine.
  static constexpr size_t kMaxConnections = 64;
  static constexpr const char* kBusyLine =
      "{\"ok\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"the TolvanVPN app "
      "serves at most 64 control connections at once; close one of them and try again\"}}\n";

  // `socketFolder` empty: the user's runtime folder "tolvan-vpn". Either is
  // checked again at every start.
  explicit CliPipeServer(std::string socketFolder = {});
  ~CliPipeServer();
  CliPipeServer(const CliPipeServer&) = delete;
  CliPipeServer& operator=(const CliPipeServer&) = delete;

  // Serves `com.tolvanvpn.cli` on `toProgram`; events go to the app's
  // handlers on `toApp`.
  void Register(channels::BinaryMessenger& toProgram, channels::BinaryMessenger& toApp);
  bool Start(std::string& error);
  void Stop();
  void Send(int64_t id, std::string line);
  // The app has answered a client that ended its input: its connection ends
  // once the replies are out.
  void Finish(int64_t id);
  void Shutdown();

  bool running() const { return running_; }
  std::string socketPath() const;

 private:
  // Owned by the I/O thread but for its queue and budget, which Send() and
  // the app's answers change under Shared::mutex.
  struct Connection {
    int fd = -1;
    std::deque<std::string> outgoing;
    size_t sentOfFront = 0;
    size_t queuedBytes = 0;
    size_t unreadBytes = 0;
    bool readEnded = false;  // onClose posted; its last replies still go out
    // Its client ended its input but still reads (a half-closed socket):
    // the app's replies are taken until the app closes it.
    bool answering = false;
    bool dropped = false;    // to close at once, queue and all
  };
  struct Event {
    // finished: the client ended its input and waits for its answers.
    enum Kind { open, data, close, finished } kind;
    int64_t id;
    std::string bytes;
  };
  // What the I/O thread and the app's answers share; they keep it alive past the server.
  struct Shared {
    std::mutex mutex;
    std::map<int64_t, Connection> connections;
    int64_t nextId = 1;
    bool stopping = false;
    int wakeFd = -1;  // an eventfd that wakes the I/O thread
    std::deque<Event> events;
    QPointer<QObject> dispatcher;
    void wake() const;
  };

  static void ioLoop(std::shared_ptr<Shared> shared, int listenFd);
  static void acceptAll(Shared& shared, int listenFd, bool& refusalLogged);
  // Under Shared::mutex.
  static void post(Shared& shared, Event event);
  // `hungUp`: the peer has gone entirely, not only ended its input.
  static void readFrom(Shared& shared, int64_t id, Connection& connection, bool hungUp);
  static void writeTo(Connection& connection);
  static void released(const std::shared_ptr<Shared>& shared, int64_t id, size_t bytes);
  void dispatch();
  void notifyApp(const char* method, int64_t id, const std::string* bytes, bool finished = false);
  void handleCall(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result);

  std::string configuredFolder_;
  std::string folder_;
  // Held open while serving: the socket and the lock are made and removed
  // through it, never through the folder's path.
  sys::UserFolder openFolder_;
  std::unique_ptr<channels::MethodChannel> channel_;
  std::unique_ptr<channels::MethodChannel> appChannel_;
  std::unique_ptr<QObject> dispatcher_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  sys::FileLock lock_;
  int listenFd_ = -1;
  std::thread ioThread_;
  bool running_ = false;
  // Connections whose onOpen reached the app and whose onClose did not yet.
  std::set<int64_t> openInApp_;
};

}  // namespace tolvan::program
