#include "core/protocol/login_gate.h"

#include <chrono>
#include <map>
#include <mutex>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvix::protocol {
namespace {

std::mutex mu;
std::map<std::string, int> inFlight;  // under mu; hosts with none are erased

bool tryTake(const std::string& host) {
  std::lock_guard lock(mu);
  int& n = inFlight[host];
  if (n >= kLoginsInFlight) return false;
  ++n;
  return true;
}

// A waiting set-up looks again this often: a wait lasts only while other
// set-ups to the same node run, so no idle tunnel pays for it.
constexpr std::chrono::milliseconds kLookAgain{20};

}  // namespace

LoginGate::Place::~Place() {
  std::lock_guard lock(mu);
  auto it = inFlight.find(host_);
  if (it != inFlight.end() && --it->second <= 0) inFlight.erase(it);
}

asio::awaitable<std::shared_ptr<LoginGate::Place>> LoginGate::Take(Context ctx, std::string host) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!tryTake(host)) {
    if (ctx.Done()) co_return nullptr;
    timer.expires_after(kLookAgain);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ctx.Done()) {
    Place given(std::move(host));
    co_return nullptr;
  }
  co_return std::make_shared<Place>(std::move(host));
}

int LoginGate::InFlight(const std::string& host) {
  std::lock_guard lock(mu);
  const auto it = inFlight.find(host);
  return it == inFlight.end() ? 0 : it->second;
}

}  // namespace orvix::protocol
