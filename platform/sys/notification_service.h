#pragma once

// Desktop notifications: shown at once or at a wall-clock time, withdrawn by
// the app's own id, with taps reported back. DbusNotificationService talks to
// the desktop's notification server on the session bus; desktop servers
// cannot schedule, so it keeps the pending requests itself, in one file that
// survives restarts. MemoryNotificationService is for tests.

#include <QDateTime>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::sys {

class NotificationError : public std::runtime_error {
 public:
  explicit NotificationError(const std::string& what) : std::runtime_error(what) {}
};

struct NotificationButton {
  QString key;  // what a press reports as the action id
  QString label;
  bool operator==(const NotificationButton&) const = default;
};

struct NotificationRequest {
  int id = 0;
  QString title;
  QString body;
  QString payload;
  std::vector<NotificationButton> buttons;
  bool operator==(const NotificationRequest&) const = default;
};

struct NotificationResponse {
  int id = 0;
  std::optional<QString> actionId;  // none for a click on the notification itself
  QString payload;
  bool dismissed = false;
  bool operator==(const NotificationResponse&) const = default;
};

struct NotificationLaunch {
  bool launchedByNotification = false;
  std::optional<NotificationResponse> response;
};

// The wall clock that fires scheduled notifications; tests move one by hand.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual QDateTime now() const = 0;
  // Calls `fn` once the clock has reached `when` (soon when it already has);
  // replaces the wake set before.
  virtual void wakeAt(const QDateTime& when, std::function<void()> fn) = 0;
  virtual void cancelWake() = 0;

  // The system clock on the event loop. It looks again at least once a
  // minute, so that a suspend or a clock change delays a wake by no more.
  static std::shared_ptr<WallClock> system();
};

class ManualWallClock : public WallClock {
 public:
  explicit ManualWallClock(QDateTime start) : now_(std::move(start)) {}
  QDateTime now() const override { return now_; }
  void wakeAt(const QDateTime& when, std::function<void()> fn) override;
  void cancelWake() override { wake_.reset(); }
  // Moves the clock on and runs the wake when it is due.
  void advance(qint64 ms);
  void setNow(QDateTime now);
  std::optional<QDateTime> wakeTime() const;

 private:
  void fireIfDue();
  QDateTime now_;
  std::optional<std::pair<QDateTime, std::function<void()>>> wake_;
};

class NotificationService {
 public:
  using ResponseHandler = std::function<void(const NotificationResponse&)>;
  virtual ~NotificationService() = default;

  // True once a notification server answers; responses go to `onResponse`.
  virtual async::Task<bool> initialize(QString appName, ResponseHandler onResponse) = 0;
  // Requests by reference (copied before any wait): g++ 12 can destroy an
  // aggregate passed by value to a coroutine twice.
  // A request with the id of one still shown replaces it.
  virtual async::Task<void> show(const NotificationRequest& request) = 0;
  virtual async::Task<void> schedule(const NotificationRequest& request, QDateTime at) = 0;
  // Withdraws a pending request and a shown notification of that id.
  virtual async::Task<void> cancel(int id) = 0;
  virtual async::Task<std::vector<int>> pendingIds() = 0;
  virtual async::Task<std::vector<int>> shownIds() = 0;
  virtual async::Task<NotificationLaunch> launchDetails() = 0;
  // Requests of an earlier run that were overdue at start are held until the
  // app has planned again; this lets those the plan kept show.
  virtual async::Task<void> releaseHeld() { co_return; }
};

// The app id ↔ server id map and the pending requests, kept in one file.
struct NotificationState {
  struct Pending {
    NotificationRequest request;
    QDateTime at;
  };
  struct Shown {
    quint32 serverId = 0;
    QString payload;
  };
  std::vector<Pending> pending;  // sorted by time, then id
  std::map<int, Shown> shown;

  QByteArray toJson() const;
  // Nothing for bytes that are not such a state.
  static std::optional<NotificationState> fromJson(const QByteArray& bytes);
};

class DbusNotificationService : public NotificationService {
 public:
  // `stateFile` holds the pending requests and the ids of shown ones;
  // `busAddress` empty means the session bus.
  DbusNotificationService(QString stateFile, std::shared_ptr<WallClock> clock, QString desktopEntry,
                          QString busAddress = {});
  ~DbusNotificationService() override;

  async::Task<bool> initialize(QString appName, ResponseHandler onResponse) override;
  async::Task<void> show(const NotificationRequest& request) override;
  async::Task<void> schedule(const NotificationRequest& request, QDateTime at) override;
  async::Task<void> cancel(int id) override;
  async::Task<std::vector<int>> pendingIds() override;
  async::Task<std::vector<int>> shownIds() override;
  // A notification cannot start this program, so there never is one.
  async::Task<NotificationLaunch> launchDetails() override;
  async::Task<void> releaseHeld() override;

  // "name vendor version spec" of the server, once initialised.
  const QString& serverInformation() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

class MemoryNotificationService : public NotificationService {
 public:
  async::Task<bool> initialize(QString appName, ResponseHandler onResponse) override;
  async::Task<void> show(const NotificationRequest& request) override;
  async::Task<void> schedule(const NotificationRequest& request, QDateTime at) override;
  async::Task<void> cancel(int id) override;
  async::Task<std::vector<int>> pendingIds() override;
  async::Task<std::vector<int>> shownIds() override;
  async::Task<NotificationLaunch> launchDetails() override;

  // A tap or dismissal, as the server would report it.
  void respond(const NotificationResponse& response);

  bool initializeAnswer = true;
  bool failPendingQuery = false;
  bool failShownQuery = false;
  NotificationLaunch launch;
  QString appName;
  std::vector<NotificationRequest> shownLog;  // every show, in order
  std::map<int, NotificationRequest> shown;
  std::map<int, std::pair<NotificationRequest, QDateTime>> scheduled;
  std::vector<int> cancelled;
  // "show 41000", "schedule 41000", "cancel 41000" in the order they came.
  std::vector<std::string> events;
  int initializeCalls = 0;

 private:
  ResponseHandler onResponse_;
};

}  // namespace tolvan::sys
