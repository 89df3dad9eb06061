#pragma once

// Between the control pipe and the app's operations: one record per open
// pipe connection, one reply line per request (or a stream of status events
// for "events"), the methods this app refuses, and the checks of "connect".
// It owns no transport: each connection's lines go out through the send
// function its opener handed over. Everything runs on the app's event loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/services/cli_control_protocol.h"
#include "platform/async/task.h"

namespace tolvan::services {

// The operations behind the methods; failures are thrown as CliError.
class CliControlBackend {
 public:
  virtual ~CliControlBackend() = default;
  virtual async::Task<CliStatus> status() = 0;
  virtual async::Task<CliAccount> account() = 0;
  virtual async::Task<std::vector<CliService>> services() = 0;
  virtual async::Task<std::vector<CliProtocolEntry>> protocols() = 0;
  virtual async::Task<std::vector<CliDevice>> devices() = 0;
  virtual async::Task<> revokeDevice(std::int64_t id) = 0;
  virtual async::Task<int> revokeOtherDevices() = 0;
  virtual async::Task<CliStatus> connect(CliConnectRequest request) = 0;
  virtual async::Task<> disconnect() = 0;
  virtual async::Task<CliStatus> reconnect() = 0;

  // The status stream: `onStatus` hears each change, `onError` ends the
  // listener. The returned function cancels it.
  struct StatusListener {
    std::function<void(const CliStatus&)> onStatus;
    std::function<void()> onError;
  };
  virtual std::function<void()> listenStatusChanges(StatusListener listener) = 0;
};

class CliControlRouter {
 public:
  using Send = std::function<void(const std::string& line)>;

  explicit CliControlRouter(std::shared_ptr<CliControlBackend> backend);
  ~CliControlRouter();

  // A reused number starts clean.
  void open(std::int64_t connection, Send send);
  void close(std::int64_t connection);
  void closeAll();
  bool isOpen(std::int64_t connection) const { return connections_.count(connection) != 0; }

  // Handles one line; done once its reply went to `send`. Lines of a
  // connection that is not open are ignored.
  async::Task<> handleLine(std::int64_t connection, std::string line);

  // The "connect" parameters, checked in their order.
  static CliConnectRequest readConnectParams(const CliRequest& request);

 private:
  struct Connection;
  static async::Task<> dispatch(std::shared_ptr<CliControlBackend> backend,
                                std::shared_ptr<Connection> connection, CliRequest request);
  static async::Task<> subscribe(std::shared_ptr<CliControlBackend> backend,
                                 std::shared_ptr<Connection> connection, std::string id);
  [[noreturn]] static void refuse(const std::string& method);

  std::shared_ptr<CliControlBackend> backend_;
  std::map<std::int64_t, std::shared_ptr<Connection>> connections_;
};

}  // namespace tolvan::services
