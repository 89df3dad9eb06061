#include "core/tunnel/start_operation.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/tunnel/tunnel_start.h"

namespace orvix::tunnel {
namespace {

std::atomic<bool> forceOrvix1{false};

bool lowerHex(const std::string& text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool validTicket(const std::string& ticket) {
  return lowerHex(ticket, 32);
}

}  // namespace

const char* const kBlockedHistoryUnsupported =
    R"({"schema_version":1,"supported":false,"events":[]})";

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
  blockedHistoryLeasePtr lease;
  request.retainHistory = [&lease](const blockedHistoryLeasePtr& committed) { lease = committed; };
  auto started = startWithOwnedHistory(ctx_, request, deps);
  std::fill(request.seed.begin(), request.seed.end(), std::uint8_t{0});
  if (!started) {
    cancel_();
    return R::Fail(started.error());
  }
  std::shared_ptr<StackTunnel> tunnel = std::move(started).value();
  {
    std::lock_guard lock(mu_);
    if (!ctx_.Done() && !tunnel->context().Done() && tunnel->Alive()) {
      blockedTunnel_ = tunnel;
      blockedLease_ = lease;
    }
  }
  return R::Ok(std::move(tunnel));
}

std::string StartOperation::BlockedHistorySnapshot(const std::string& ticket,
                                                   const std::string& payloadSHA) const {
  if (!lowerHex(ticket, 32) || !lowerHex(payloadSHA, 64)) {
    return kBlockedHistoryUnsupported;
  }
  std::lock_guard lock(mu_);
  if (!used_ || ctx_.Done() || ticket != historyTicket_ || !blockedLease_) {
    return kBlockedHistoryUnsupported;
  }
  auto tunnel = blockedTunnel_.lock();
  if (!tunnel || tunnel->context().Done() || !tunnel->Alive() || !tunnel->CanReconnect()) {
    return kBlockedHistoryUnsupported;
  }
  const blockedHistoryLease& lease = *blockedLease_;
  if (!(lease.context() == tunnel->context()) || ticket != lease.startTicket() ||
      payloadSHA != lease.payloadSHA()) {
    return kBlockedHistoryUnsupported;
  }
  auto events = lease.owner().currentJSON(blockedLease_);
  if (!events) {
    return kBlockedHistoryUnsupported;
  }
  nlohmann::ordered_json reply;
  reply["schema_version"] = 1;
  reply["supported"] = true;
  if (!lease.profile().empty()) reply["profile_scope"] = lease.profile();
  if (!lease.generation().empty()) reply["generation"] = lease.generation();
  std::string out = reply.dump();
  out.pop_back();
  out += ",\"events\":" + *events + "}";
  return out;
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
