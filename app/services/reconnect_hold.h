#pragma once

// The reconnect hold as the API client sees it: while a tunnel is being
// replaced, requests wait for the hold's release, and failures during it are
// marked so that they are re-sent once afterwards. Only the members the API
// client uses live here; arming and releasing belong to the connection manager.

#include <QUrl>
#include <memory>

#include "app/services/http/http_adapter.h"
#include "platform/async/task.h"
#include "platform/async/zone.h"

namespace tolvan::services {

class ReconnectHold {
 public:
  static async::Task<void> gate(const QUrl& uri);
  static bool inOwnerZone();
  static bool wasHeld(const http::Extras& extras);
  static async::Task<void> whenReleased();

  // Arms a hold for at most `maxHold`; code run inside ownerZone.runWith(id, ...) owns it.
  static int arm(std::chrono::milliseconds maxHold);
  static void release(int id);
  static bool active();
  static int changes();
  static const async::TaskLocal<int> ownerZone;
};

// Wraps the platform adapter: waits at the hold, marks failures made while one is in force.
class ReconnectHoldAdapter : public http::HttpAdapter {
 public:
  explicit ReconnectHoldAdapter(std::shared_ptr<http::HttpAdapter> inner) : inner_(std::move(inner)) {}
  async::Task<http::Response> fetch(http::RequestPtr request) override;
  void close(bool force = false) override { inner_->close(force); }
  const std::shared_ptr<http::HttpAdapter>& inner() const { return inner_; }

 private:
  std::shared_ptr<http::HttpAdapter> inner_;
};

}  // namespace tolvan::services
