#pragma once

// The part of the tunnel-core integration the API client feeds: the server
// time seen in HTTP `date` headers, for the core's server-clock estimate.

#include <QDateTime>
#include <QString>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::orvix {

class OrvixVPNProtocol {
 public:
  static void observeHttpDateHeader(const QString& value);
  static std::optional<QDateTime> lastServerDate();
  static std::optional<QDateTime> parseHttpDate(const QString& value);

  // Asks the runner's core channel for its capabilities: true when the core
  // speaks wire version 1 with the packet adapter. A missing channel marks the
  // core unavailable; other errors answer false and leave the mark.
  static async::Task<bool> nativeAvailable();
  static bool nativeUnavailable() { return nativeUnavailable_; }
  // Nothing is owed on this platform.
  static async::Task<void> settleAlwaysOnForgetDebt(QString owner);
  static inline const char* kCoreChannel = "app.tolvanvpn/orvix";

 private:
  static inline bool nativeUnavailable_ = false;
};

}  // namespace tolvan::orvix
