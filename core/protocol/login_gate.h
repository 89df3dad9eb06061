#pragma once

// The SSH set-ups (TCP connect and login) in flight to one node host, held
// below what an sshd with OpenSSH's default MaxStartups ("10:30:100")
// accepts without refusing: past ten unauthenticated connections it drops
// 30 % of new ones, so a hybrid start's sixteen carriers dialled at once
// would lose some to the node's own limit.
//
//   auto place = co_await LoginGate::Take(ctx, host);
//   if (!place) co_return ctx.Err();
//   ... connect and log in; the place goes back when `place` is destroyed.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/context/context.h"

namespace orvix::protocol {

inline constexpr int kLoginsInFlight = 8;

class LoginGate {
 public:
  class Place {
   public:
    explicit Place(std::string host) : host_(std::move(host)) {}
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    std::string host_;
  };

  // Waits until `host` has fewer than kLoginsInFlight set-ups in flight and
  // takes a place; none once `ctx` ended first.
  static asio::awaitable<std::shared_ptr<Place>> Take(Context ctx, std::string host);
  // Set-ups in flight to `host` now.
  static int InFlight(const std::string& host);
};

}  // namespace orvix::protocol
