#include "core/tunnel/start_operation.h"

#include "core/tunnel/device_seed.h"

namespace orvix::tunnel {
namespace {

std::atomic<bool> forceOrvix1{false};

// The carrier pools and the tunnel object are not part of this build yet.
Result<std::shared_ptr<Tunnel>> startWithOwnedHistory(const Context&, const std::string&,
                                                      const std::vector<std::uint8_t>&,
                                                      const std::string&, const std::string&,
                                                      PacketWriter&, SocketProtector*) {
  static const Error unavailable = Error::New("ORVIX tunnel start unavailable in this build");
  return Result<std::shared_ptr<Tunnel>>::Fail(unavailable);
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

Result<std::shared_ptr<Tunnel>> StartOperation::Start(const std::string& envelope,
                                                      const std::vector<std::uint8_t>& seed,
                                                      const std::string& roots,
                                                      PacketWriter& writer,
                                                      SocketProtector* protector) {
  using R = Result<std::shared_ptr<Tunnel>>;
  std::string features;
  {
    std::lock_guard lock(mu_);
    if (used_) {
      return R::Fail(Error::New("ORVIX start operation already used"));
    }
    used_ = true;
    features = features_;
  }
  if (seed.size() != kDeviceSeedSize) {
    cancel_();
    return R::Fail(ErrLocalKeyUnavailable());
  }
  if (ctx_.Done()) {
    return R::Fail(ctx_.Err());
  }
  R started = startWithOwnedHistory(ctx_, envelope, seed, roots, features, writer, protector);
  if (started.error()) {
    cancel_();
  }
  return started;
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
