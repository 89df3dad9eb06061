#pragma once

// Sessions signed out on this device while the server could not be reached.
// Their access tokens wait in the session store (a secret, never in the
// preferences) and are sent to the server's logout once the network may be
// back: at start, after each network change or wake, and on a retry timer.
// Each token is tried at most `kMaxTries` times; an answer that the session
// is ended or unknown drops it.
//
//   LogoutRevocations::instance().start();         // once, at start-up
//   co_await LogoutRevocations::instance().queue(token);

#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::services {

class LogoutRevocations {
 public:
  static constexpr int kMaxTries = 5;
  // What one logout call gave: the server ended or refused the session, or
  // it could not be reached and the token waits for another try.
  enum class Sent { ended, retry };

  static LogoutRevocations& instance();

  void start();
  async::Task<void> queue(QString accessToken);
  // Sends every waiting token once; one flush at a time.
  async::Task<void> flush();
  async::Task<int> waiting();

  // The logout call; tests and the app use MyAPI's.
  std::function<async::Task<Sent>(QString)> send;
  // The pause before the timer's next try, by the number of tries so far.
  static std::chrono::milliseconds retryDelay(int tries);

 private:
  LogoutRevocations();
  void scheduleRetry(int tries);

  bool flushing_ = false;
  bool again_ = false;
  bool started_ = false;
  QTimer retry_;
};

}  // namespace tolvan::services
