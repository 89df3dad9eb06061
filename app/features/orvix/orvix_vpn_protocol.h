#pragma once

// The part of the tunnel-core integration the API client feeds: the server
// time seen in HTTP `date` headers, for the core's server-clock estimate.

#include <QDateTime>
#include <QString>
#include <optional>

namespace tolvan::orvix {

class OrvixVPNProtocol {
 public:
  static void observeHttpDateHeader(const QString& value);
  static std::optional<QDateTime> lastServerDate();
  static std::optional<QDateTime> parseHttpDate(const QString& value);
};

}  // namespace tolvan::orvix
