#pragma once

// When to ask a satisfied user for a store rating: after a successful
// connection or a heavy session, on the home screen, once the usage state,
// the local cooldowns and the server allow it. The usage state lives in the
// preferences under "store_review.state.v1". This platform has no store, so
// the prompt never shows; the usage state is still written.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "app/services/install_channel_service.h"
#include "app/services/store_clock.h"
#include "app/utils/serial_queue.h"
#include "platform/async/task.h"

namespace tolvan::app {
class SharedPreferences;
}

namespace tolvan::services {

class StoreReview {
 public:
  static constexpr const char* kStateKey = "store_review.state.v1";
  static constexpr std::int64_t kHeavySessionBytes = 20971520;  // 20 MiB

  struct State {
    std::int64_t successes = 0;
    std::int64_t maxSessionBytes = 0;
    std::optional<std::int64_t> firstSuccess;  // epoch milliseconds
    std::optional<std::int64_t> lastFailure;
    std::optional<std::int64_t> lastRequest;
    std::optional<std::int64_t> serverNo;
    std::set<QString> days;  // "yyyy-MM-dd", local

    static State read(const std::optional<QString>& text);
    QString write() const;
  };

  struct Collaborators {
    std::function<async::Task<app::SharedPreferences*>()> prefs;
    std::shared_ptr<StoreClock> clock;
    std::function<async::Task<InstallChannel>()> installChannel;
    std::function<StorePlatform()> storePlatform;
    std::function<bool()> tvMode;
    std::function<async::Task<bool>()> askServer;
    std::function<async::Task<bool>()> reviewAvailable;
    std::function<async::Task<>()> requestReview;
    std::function<void(const std::string& name, nlohmann::ordered_json props)> recordEvent;
    // Which store platforms may ask; none here.
    std::function<bool(StorePlatform)> storeBuild = [](StorePlatform) { return false; };
  };

  static StoreReview& instance();
  // A fresh instance on these collaborators (tests); empty ones keep the app's.
  static void installForTesting(Collaborators collaborators);

  // The home screen's "good moment" check; cleared only by the page that set it.
  void setMomentCheck(const void* owner, std::function<bool()> check) {
    owner_ = owner;
    reviewMoment_ = std::move(check);
  }
  void clearMomentCheck(const void* owner) {
    if (owner_ != owner) return;
    owner_ = nullptr;
    reviewMoment_ = nullptr;
  }
  // Without a check no moment is right.
  bool momentOk() const { return reviewMoment_ && reviewMoment_(); }
  bool installedBy(const void* owner) const { return reviewMoment_ && owner_ == owner; }

  using StillCurrent = std::function<bool()>;
  async::Task<> afterConnect(StillCurrent stillCurrent, bool success);
  async::Task<> onSessionTraffic(std::int64_t bytes, StillCurrent stillCurrent);
  async::Task<> recordAttempt(bool success);
  async::Task<> maybeAskAfterConnect(StillCurrent stillCurrent,
                                     std::chrono::milliseconds delay = std::chrono::seconds(3));

  // The first reason not to ask, from the stored state now.
  async::Task<std::optional<QString>> localBlocker();
  bool askedThisRun() const { return askedThisRun_; }
  static QString day(const QDateTime& time);

 private:
  explicit StoreReview(Collaborators c);
  static Collaborators defaults();
  async::Task<> serialized(std::function<void(State&)> update);
  async::Task<State> readState();
  async::Task<> gate(StillCurrent stillCurrent, std::chrono::milliseconds delay);
  async::Task<nlohmann::ordered_json> props(QString result);
  std::int64_t nowMs() const { return c_.clock->now().toMSecsSinceEpoch(); }

  Collaborators c_;
  const void* owner_ = nullptr;
  std::function<bool()> reviewMoment_;
  bool askedThisRun_ = false;
  SerialQueue writes_;
};

}  // namespace tolvan::services
