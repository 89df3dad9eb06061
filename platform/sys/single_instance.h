#pragma once

// One program instance per user: a lock in the user's runtime folder, held
// for the life of the process, and a local socket on which the first
// instance receives the arguments of later launches.

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/user_socket.h"

class QSocketNotifier;

namespace tolvan::sys {

class SingleInstance : public QObject {
 public:
  enum class Role { first, second, failed };
  static constexpr int kHandOverTries = 50;
  static constexpr int kHandOverPauseMs = 100;
  static constexpr size_t kMaxHandOverBytes = 1u << 20;

  // `folder` empty: the user's runtime folder "tolvan-vpn".
  explicit SingleInstance(std::string folder = {});
  ~SingleInstance() override;

  // Takes the instance lock without waiting.
  Role acquire(std::string& error);

  // First instance: accepts hand-overs from now on; `onHandOver` runs on this
  // thread with the later launch's arguments. Call once the window exists.
  bool listen(std::function<void(std::vector<std::string>)> onHandOver, std::string& error);

  // Second instance: hands `args` to the first, waiting up to 50 × 100 ms for
  // it to listen. True once the first confirmed them.
  bool handOver(const std::vector<std::string>& args) const;

  std::string socketPath() const { return folder_ + "/instance.sock"; }

 private:
  void acceptClient();

  std::string folder_;
  FileLock lock_;
  int listenFd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void(std::vector<std::string>)> onHandOver_;
};

}  // namespace tolvan::sys
