#pragma once

// How the app was installed, and which store platform it runs on. This
// platform has no store: the channel is always `unknown`, the platform `other`.

#include <QString>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::services {

enum class InstallChannel { appStore, testflight, developerId, sideload, unknown };
enum class StorePlatform { play, other };

QString installChannelName(InstallChannel channel);

class InstallChannelService {
 public:
  // The first call caches `unknown`; later calls give the cached value.
  static async::Task<InstallChannel> current() {
    if (!cached_) cached_ = InstallChannel::unknown;
    co_return *cached_;
  }
  static StorePlatform storePlatform() { return StorePlatform::other; }

 private:
  static inline std::optional<InstallChannel> cached_;
};

inline QString installChannelName(InstallChannel channel) {
  switch (channel) {
    case InstallChannel::appStore:
      return QStringLiteral("appStore");
    case InstallChannel::testflight:
      return QStringLiteral("testflight");
    case InstallChannel::developerId:
      return QStringLiteral("developerId");
    case InstallChannel::sideload:
      return QStringLiteral("sideload");
    case InstallChannel::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

}  // namespace tolvan::services
