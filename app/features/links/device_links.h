#pragma once

// The pending device-link code with its expiry: a code that has expired is
// no longer offered.

#include <QDateTime>
#include <QString>

#include "app/features/links/pending_link.h"

namespace tolvan::app {

struct DeviceLinkCode {
  QString code;
  QDateTime expiresAt;  // UTC
  bool operator==(const DeviceLinkCode&) const = default;
};

class DeviceLinks : public PendingLink<DeviceLinkCode> {
 public:
  static DeviceLinks& instance() {
    static DeviceLinks links;
    return links;
  }

  async::Task<std::optional<QString>> pendingCode() const {
    const auto& value = pendingValue.value();
    if (!value || value->expiresAt <= QDateTime::currentDateTimeUtc()) co_return std::nullopt;
    co_return value->code;
  }
};

}  // namespace tolvan::app
