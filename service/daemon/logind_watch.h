#pragma once

// The users with an active local session at a seat, as systemd-logind
// says, followed as it changes. Read on any thread without waiting: logind
// is asked on a thread of the watch's own, once when it starts and again at
// each of its signals (a session new or removed, a session's properties
// changed), so that a verdict ends when the session does. Without a system
// bus, or without logind on it, nobody is at a seat.

#include <sys/types.h>

#include <QObject>
#include <QThread>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace tolvan::service {

class LogindWatch : public QObject {
  Q_OBJECT

 public:
  // Started, with logind asked once before it returns.
  static std::shared_ptr<LogindWatch> start();
  ~LogindWatch() override;

  bool seated(uid_t uid) const;
  // How many times logind was asked so far (tests wait for a change by it).
  uint64_t asked() const;

 private Q_SLOTS:
  void changed();

 private:
  LogindWatch() = default;
  void setUp();

  QThread thread_;
  mutable std::mutex mutex_;
  // Told when logind was asked: the start waits for the first answer.
  std::condition_variable answered_;
  std::set<uid_t> seated_;
  uint64_t asked_ = 0;
};

}  // namespace tolvan::service
