#pragma once

// The app's side of the control pipe on "com.tolvanvpn.cli": starts and
// stops the window program's pipe server, hears its calls for opened, received and
// closed connections, frames each connection's bytes into lines for the
// router, and sends reply lines back. The pipe is open only while the user
// enabled it. Requests are never logged: they carry tokens and profiles.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>

#include "app/services/cli_control_protocol.h"
#include "app/services/cli_control_router.h"
#include "platform/async/task.h"

namespace tolvan::channels {
class BinaryMessenger;
struct MethodCall;
class MethodResult;
}  // namespace tolvan::channels

namespace tolvan::services {

class CliControlServer {
 public:
  static constexpr const char* kChannel = "com.tolvanvpn.cli";

  static CliControlServer& instance();

  // Start-up's step: starts the pipe when the user enabled it.
  static async::Task<> startIfEnabled();
  static bool startAsked() { return startAsked_; }

  // Whether the pipe server runs afterwards.
  async::Task<bool> start();
  async::Task<> stop();
  // The settings switch: true starts (and answers whether it runs), false stops.
  async::Task<bool> applySetting(bool enabled);
  bool started() const { return started_; }
  bool hasRouter() const { return router_ != nullptr; }

  // The window program's messengers: calls to it, and its calls to the app. Unset,
  // the app host's.
  std::function<channels::BinaryMessenger&()> toProgram;
  std::function<channels::BinaryMessenger*()> toApp;
  // The operations; unset, the app's own (made at first use).
  void useBackend(std::shared_ptr<CliControlBackend> backend) { appBackend_ = std::move(backend); }
  void resetForTesting();

 private:
  CliControlServer() = default;
  channels::BinaryMessenger& programMessenger() const;
  std::shared_ptr<CliControlBackend> backend();
  void onNativeCall_(const channels::MethodCall& call);
  // The lines of one chunk, one after another.
  static async::Task<> handleLines_(std::weak_ptr<CliControlRouter> router, std::int64_t connection,
                                    std::vector<std::string> lines);
  void send_(std::int64_t connection, const std::string& line);
  // One chunk of a connection's lines answered.
  void chunkAnswered_(std::int64_t connection);
  // Its client ended its input and every line it sent is answered: the
  // connection ends here and in the window's program.
  void finish_(std::int64_t connection);
  // Ends every connection and its subscriptions, without asking the window's program.
  void endConnections_();

  static inline bool startAsked_ = false;
  bool quitHooked_ = false;
  std::shared_ptr<CliControlBackend> appBackend_;
  std::shared_ptr<CliControlRouter> router_;
  std::map<std::int64_t, CliLineAssembler> assemblers_;
  // Chunks of lines still being answered, per connection.
  std::map<std::int64_t, int> answering_;
  // Connections whose client ended its input (a half-closed socket): they
  // end once their answering is done.
  std::set<std::int64_t> finishing_;
  bool started_ = false;
};

}  // namespace tolvan::services
