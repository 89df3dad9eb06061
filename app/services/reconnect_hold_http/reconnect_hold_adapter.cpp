/*
 * Holds a request back until the gate opens or its cancel token fires, then passes it to the inner
 * transport. The wait is a race for one shared completer between a detached task that sits at the
 * gate and the token's signal.
 */
#include "app/services/reconnect_hold_http/reconnect_hold_adapter.h"

#include "platform/async/completer.h"

namespace tolvan::services {

namespace {

async::Task<> completeAfterGate(QUrl url, std::shared_ptr<async::Completer<>> done) {
  co_await ReconnectHold::gate(std::move(url));
  done->complete();
}

}  // namespace

async::Task<> gateOrCancel(QUrl url, std::shared_ptr<http::CancelToken> cancel) {
  if (!cancel) {
    co_await ReconnectHold::gate(std::move(url));
    co_return;
  }
  if (cancel->isCancelled()) co_return;
  auto done = async::Completer<>::create();
  const auto connection =
      QObject::connect(cancel.get(), &http::CancelToken::cancelled, [done] { done->complete(); });
  // After a cancel this task goes on waiting at the gate; its own shared pointer keeps the
  // completer alive until then.
  async::detach(completeAfterGate(std::move(url), done));
  co_await *done;
  QObject::disconnect(connection);
}

async::Task<http::Response> ReconnectHoldAdapter::fetch(http::RequestPtr request) {
  // Read before the wait, so that a change during the wait or the fetch counts below, even when no
  // gate is live any more.
  const int generation = ReconnectHold::gateGeneration();
  if (ReconnectHold::mustWait(request->url)) {
    request->extra.set("reconnect_hold_held", true);
    co_await gateOrCancel(request->url, request->cancelToken);
  }
  std::optional<http::HttpError> failure;
  try {
    co_return co_await inner_->fetch(request);
  } catch (const http::HttpError& e) {
    failure = e;
  }
  if (ReconnectHold::gateGeneration() != generation || ReconnectHold::anyGateLive())
    request->extra.set("reconnect_hold_held", true);
  throw *failure;
}

}  // namespace tolvan::services
