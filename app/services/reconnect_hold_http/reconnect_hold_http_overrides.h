#pragma once

// The request gate in every plain HTTP transport of the process: installed
// once as the process-wide hook before any client is made, it wraps each new
// transport so that a request waits at the reconnect hold before it is
// opened, and sends the connection check's HTTPS requests through its
// bypass proxy while the check window is open.

#include <memory>

#include "app/services/http/http_overrides.h"
#include "app/services/reconnect_hold/reconnect_hold.h"

namespace tolvan::services {

class ReconnectHoldHttpOverrides : public http::HttpOverrides {
 public:
  explicit ReconnectHoldHttpOverrides(std::shared_ptr<http::HttpOverrides> previous)
      : previous_(std::move(previous)) {}

  // Makes it the process-wide hook, unless it is already; the hook it
  // replaces becomes its previous one.
  static void install();

  // The previous hook's transport, or the default one, behind the gate.
  std::shared_ptr<http::HttpAdapter> createAdapter(
      const http::QtHttpAdapter::BadCertificateCallback& onBadCertificate) override;
  // The check's proxy, else the previous hook's choice.
  std::optional<QString> findProxy(const QUrl& url) override;

  const std::shared_ptr<http::HttpOverrides>& previous() const { return previous_; }

 private:
  std::shared_ptr<http::HttpOverrides> previous_;
};

// A plain transport that waits at the gate for each request's address.
class ReconnectHoldHttpClient : public http::HttpAdapter {
 public:
  explicit ReconnectHoldHttpClient(std::shared_ptr<http::HttpAdapter> inner)
      : inner_(std::move(inner)) {}
  async::Task<http::Response> fetch(http::RequestPtr request) override;
  void close(bool force = false) override { inner_->close(force); }
  const std::shared_ptr<http::HttpAdapter>& inner() const { return inner_; }

 private:
  std::shared_ptr<http::HttpAdapter> inner_;
};

}  // namespace tolvan::services
