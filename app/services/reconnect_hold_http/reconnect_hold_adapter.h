#pragma once

// The request gate inside the API client's HTTP stack: a request waits at the
// reconnect hold (or until it is cancelled), and a request that waited or
// failed while a hold was in play carries the held mark, so that the API
// client re-sends it once after the release.

#include <memory>

#include "app/services/http/http_adapter.h"
#include "app/services/reconnect_hold/reconnect_hold.h"

namespace tolvan::services {

// Waits at the gate for `url`, or until `cancel` fires, whichever comes first.
async::Task<> gateOrCancel(QUrl url, std::shared_ptr<http::CancelToken> cancel);

class ReconnectHoldAdapter : public http::HttpAdapter {
 public:
  explicit ReconnectHoldAdapter(std::shared_ptr<http::HttpAdapter> inner)
      : inner_(std::move(inner)) {}
  async::Task<http::Response> fetch(http::RequestPtr request) override;
  void close(bool force = false) override { inner_->close(force); }
  const std::shared_ptr<http::HttpAdapter>& inner() const { return inner_; }

 private:
  std::shared_ptr<http::HttpAdapter> inner_;
};

}  // namespace tolvan::services
