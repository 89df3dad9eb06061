#include "core/tunnel/start_operation.h"

#include <algorithm>

#include "core/tunnel/tunnel_start.h"

namespace orvix::tunnel {
namespace {

std::atomic<bool> forceOrvix1{false};

bool validTicket(const std::string& ticket) {
  return ticket.size() == 32 && std::all_of(ticket.begin(), ticket.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

StartOperation::StartOperation() {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

void StartOperation::SetFeatures(const std::string& grant) {
  std::lock_guard lock(mu_);
  features_ = grant;
}

std::string StartOperation::Features() const {
  std::lock_guard lock(mu_);
  return features_;
}

bool StartOperation::SetBlockedHistoryTicket(const std::string& ticket) {
  std::lock_guard lock(mu_);
  if (used_ || !historyTicket_.empty() || !validTicket(ticket)) {
    return false;
  }
  historyTicket_ = ticket;
  return true;
}

Result<std::shared_ptr<Tunnel>> StartOperation::Start(const std::string& envelope,
                                                      const std::vector<std::uint8_t>& seed,
                                                      const std::string& roots,
                                                      PacketWriter& writer,
                                                      SocketProtector* protector) {
  return Start(envelope, seed, roots, writer, protector, productStartDeps());
}

Result<std::shared_ptr<Tunnel>> StartOperation::Start(
    const std::string& envelope, const std::vector<std::uint8_t>& seed, const std::string& roots,
    PacketWriter& writer, SocketProtector* protector, const startDeps& deps) {
  using R = Result<std::shared_ptr<Tunnel>>;
  startRequest request;
  request.envelope = envelope;
  request.seed = seed;
  request.roots = roots;
  request.writer = &writer;
  request.protector = protector;
  {
    std::lock_guard lock(mu_);
    if (used_) {
      return R::Fail(Error::New("ORVIX start operation already used"));
    }
    used_ = true;
    request.features = features_;
    request.historyTicket = historyTicket_;
  }
  if (ctx_.Done()) {
    return R::Fail(ctx_.Err());
  }
  auto started = startWithOwnedHistory(ctx_, request, deps);
  std::fill(request.seed.begin(), request.seed.end(), std::uint8_t{0});
  if (!started) {
    cancel_();
    return R::Fail(started.error());
  }
  return R::Ok(std::move(started).value());
}

std::shared_ptr<StartOperation> NewStartOperation() {
  return std::make_shared<StartOperation>();
}

void SetForceOrvix1(bool on) {
  forceOrvix1.store(on);
}

bool ForceOrvix1() {
  return forceOrvix1.load();
}

}  // namespace orvix::tunnel
