#pragma once

// Times small HTTPS requests to a location's probe URL: a warm-up, then
// `samples` timed requests, and the median. When a request fails, it is
// tried once more over IPv4 only (some networks break IPv6 to a location);
// that connection still checks the certificate against the URL's host.
// Connections are kept alive where the server allows it, so the samples
// time the request on the warm-up's connection, not a new handshake.

#include <QHostAddress>
#include <QList>
#include <QSslSocket>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/best_location/location_probe.h"

namespace tolvan::best_location {

class HttpsLocationProbe : public LocationProbe {
 public:
  using Duration = std::chrono::microseconds;
  using Lookup = std::function<async::Task<QList<QHostAddress>>(QString host,
                                                                std::chrono::milliseconds limit)>;

  explicit HttpsLocationProbe(int samples = 3,
                              std::chrono::milliseconds timeout = std::chrono::seconds(3));
  ~HttpsLocationProbe() override;

  async::Task<std::optional<Duration>> measure(models::VpnPackage package) override;
  void close() override;

  // The package's probe URL when it is https with a host.
  static std::optional<QUrl> targetFor(const models::VpnPackage& package);
  // The element at n / 2 of the sorted durations (the upper middle for an even count).
  static std::optional<Duration> medianOf(std::vector<Duration> durations);

  const int samples;
  const std::chrono::milliseconds timeout;
  // The IPv4 client's name lookup, IPv4 addresses only; tests put their own.
  Lookup lookupIPv4;
  // Why the last request failed, for the log.
  QString lastFailure() const { return lastFailure_; }
  bool hasIPv4Client() const { return ipv4_ != nullptr; }

  struct Client;

 private:
  async::Task<std::optional<Duration>> once(QUrl target);
  async::Task<std::optional<Duration>> attempt(std::shared_ptr<Client> client, QUrl target);

  std::shared_ptr<Client> primary_;
  std::shared_ptr<Client> ipv4_;
  bool closed_ = false;
  QString lastFailure_;
};

}  // namespace tolvan::best_location
