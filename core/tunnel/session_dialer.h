#pragma once

// A dialer over one v1 session: flows as blocking connections for the
// tunnel's flow threads. Every flow operation runs on the session's
// executor; the calling thread waits for it.

#include <asio/any_io_executor.hpp>

#include "core/protocol/flow.h"
#include "core/tunnel/conn.h"

namespace orvix::tunnel {

class SessionDialer : public Dialer {
 public:
  // `executor`: the session's own (single-threaded) executor.
  SessionDialer(asio::any_io_executor executor, protocol::SessionPtr session)
      : executor_(std::move(executor)), session_(std::move(session)) {}

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override;
  bool CanDialICMP() const override { return true; }
  Result<ConnPtr> DialICMP(const Context& ctx, std::string_view address) override;
  Result<ConnPtr> DialEndpoint(const Context& ctx, std::string_view network,
                               const protocol::Endpoint& endpoint);

 private:
  Result<ConnPtr> wrap(Result<protocol::FlowPtr> flow);
  asio::any_io_executor executor_;
  protocol::SessionPtr session_;
};

}  // namespace orvix::tunnel
