#pragma once

// The control pipe: a local socket through which a command-line client talks
// to the running app. The server only moves bytes: what a client writes goes
// to the app as onOpen/onData/onClose on `com.tolvanvpn.cli`, and the app
// answers with `send` calls whose lines go back to that client. The socket
// lies in this user's 0700 runtime folder, has mode 0600, and admits only
// peers of this user or root.
//
// Threads: one accept thread, a reader and a writer per client. Their events
// reach the platform thread, in order, through a queue and a posted call.

#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/channels/method_channel.h"
#include "platform/sys/user_socket.h"

namespace tolvan::runner {

class CliPipeServer {
 public:
  static constexpr const char* kChannel = "com.tolvanvpn.cli";
  static constexpr size_t kReadChunk = 16384;
  // Bytes waiting for one client; a client that lets more pile up is dropped.
  static constexpr size_t kMaxQueuedBytes = 4u << 20;
  // Bytes read from one client that the app has not taken yet; its reader
  // waits beyond them, so a flood costs no more memory than this.
  static constexpr size_t kMaxUnreadBytes = 4u << 20;

  // `socketFolder` empty: the user's runtime folder "tolvan-vpn". Either is
  // checked again at every start.
  explicit CliPipeServer(std::string socketFolder = {});
  ~CliPipeServer();
  CliPipeServer(const CliPipeServer&) = delete;
  CliPipeServer& operator=(const CliPipeServer&) = delete;

  // Serves `com.tolvanvpn.cli` on `toRunner`; events go to the app's
  // handlers on `toApp`.
  void Register(channels::BinaryMessenger& toRunner, channels::BinaryMessenger& toApp);
  bool Start(std::string& error);
  void Stop();
  void Send(int64_t id, std::string line);
  void Shutdown();

  bool running() const { return running_; }
  std::string socketPath() const;

 private:
  struct Connection {
    int64_t id = 0;
    int fd = -1;
    std::mutex mutex;
    std::condition_variable wake;
    bool closed = false;
    std::deque<std::string> outgoing;
    size_t queuedBytes = 0;
    size_t unreadBytes = 0;
    int users = 2;
  };
  struct Event {
    enum Kind { open, data, close } kind;
    int64_t id;
    std::string bytes;
    std::shared_ptr<Connection> from;  // data: the reader to release
  };
  // What the server's threads share; they keep it alive past the server.
  struct Shared {
    std::mutex connectionsMutex;
    std::map<int64_t, std::shared_ptr<Connection>> connections;
    int64_t nextId = 1;
    std::mutex queueMutex;
    std::deque<Event> events;
    QPointer<QObject> dispatcher;  // guarded by queueMutex
    std::mutex workerMutex;
    std::condition_variable workersChanged;
    int workers = 0;
  };

  static void acceptLoop(std::shared_ptr<Shared> shared, int listenFd, int stopFd);
  static void readLoop(std::shared_ptr<Shared> shared, std::shared_ptr<Connection> connection);
  static void writeLoop(std::shared_ptr<Shared> shared, std::shared_ptr<Connection> connection);
  static void post(Shared& shared, Event event);
  static void releasePipe(Connection& connection);
  static void workerDone(Shared& shared);
  void dispatch();
  void notifyApp(const char* method, int64_t id, const std::string* bytes);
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
  int stopPipe_[2] = {-1, -1};
  std::thread acceptThread_;
  bool running_ = false;
  // Connections whose onOpen reached the app and whose onClose did not yet.
  std::set<int64_t> openInApp_;
};

}  // namespace tolvan::runner
