#pragma once

// Push notifications as the shell uses them. This platform has no push
// service, so there is no token to register; opened local targets and
// reports are kept for the notifications subsystem.

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::app {

class PushOpen {
 public:
  static async::Task<> start() {
    started_ = true;
    co_return;
  }
  static async::Task<> openLocalTarget(QString payload) {
    openedTargets().push_back(std::move(payload));
    co_return;
  }
  static void reportOpened(QVariantMap data, QString source) {
    reports().push_back({std::move(data), std::move(source)});
  }
  static std::vector<QString>& openedTargets() {
    static std::vector<QString> targets;
    return targets;
  }
  static std::vector<std::pair<QVariantMap, QString>>& reports() {
    static std::vector<std::pair<QVariantMap, QString>> sent;
    return sent;
  }
  static bool started() { return started_; }

 private:
  static inline bool started_ = false;
};

class PushRegistrar {
 public:
  static async::Task<> registerIfSignedIn() { co_return; }
  static async::Task<> unregister() { co_return; }
  static async::Task<std::optional<QString>> currentToken() { co_return std::nullopt; }
};

class BlockedPushFallback {
 public:
  static BlockedPushFallback& instance() {
    static BlockedPushFallback fallback;
    return fallback;
  }
};

}  // namespace tolvan::app
