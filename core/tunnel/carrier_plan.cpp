#include "core/tunnel/carrier_plan.h"

#include <chrono>

namespace orvix::tunnel {

std::shared_ptr<carrierPlan> carrierPlan::New(protocol::SSHConfig base) {
  auto plan = std::make_shared<carrierPlan>();
  plan->base_ = std::move(base);
  protocol::SSHConfig& b = plan->base_;
  if (b.AlternateAddress.empty() || b.AlternateAddress == b.Address) return plan;
  plan->dualStack_ = pathHasIPv6();
  if (!plan->dualStack_) {
    b.AlternateAddress.clear();
    return plan;
  }
  const std::string key = b.Address + "|" + b.AlternateAddress + "|" + networkIdentity();
  plan->health_ = std::make_shared<familyHealth>(b.Address, b.AlternateAddress, key);
  if (!pathHasIPv4()) plan->health_->markOut(rolePrimary);
  return plan;
}

protocol::SSHConfig carrierPlan::config(int slot) const {
  protocol::SSHConfig cfg = base_;
  if (health_) {
    cfg.AddressResult = [h = health_](std::string_view address, const Error& err) {
      h->record(std::string(address), err);
    };
  }
  if (!dualStack_) return cfg;
  const auto [primary, alternate] = health_ ? health_->usable() : std::pair<bool, bool>{true, true};
  if (primary && !alternate) {
    cfg.AlternateAddress.clear();
  } else if (alternate && !primary) {
    cfg.Address = cfg.AlternateAddress;
    cfg.AlternateAddress.clear();
  } else if (slot % 2 == 1) {
    std::swap(cfg.Address, cfg.AlternateAddress);
  }
  return cfg;
}

std::string carrierPlan::families() const {
  return health_ ? health_->describe(dualStack_) : "v4";
}

std::shared_ptr<orvix2::FamilyDialer> newFamilies(const carrierPlan& plan) {
  const protocol::SSHConfig& base = plan.base();
  auto f = std::make_shared<orvix2::FamilyDialer>();
  auto [v4, v6] = orvix2::FamilyAddresses(base);
  f->Base = base;
  f->Base.Address.clear();
  f->Base.AlternateAddress.clear();
  if (plan.stages) {
    protocol::SSHDialFunc dial =
        base.DialContext ? base.DialContext->dial : protocol::SSHDialFunc(protocol::defaultSSHDial);
    f->Base.DialContext = base.DialContext
                              ? base.DialContext->through(wrapV2Dial(plan.stages, dial))
                              : std::make_shared<protocol::SSHDialer>(wrapV2Dial(plan.stages, dial));
  }
  f->V4 = plan.dualStack() || !v4.empty() ? v4 : base.Address;
  f->V6 = plan.dualStack() ? v6 : std::string();
  const auto& health = plan.health();
  if (plan.dualStack() && health && !f->V4.empty() && !f->V6.empty()) {
    f->OnReport = [health, v4 = f->V4, v6 = f->V6](const std::string& family, const Error& err) {
      health->record(family == "v6" ? v6 : v4, err);
    };
    if (auto out = health->outRole()) {
      f->MarkOut(out->address == f->V6 ? "v6" : "v4",
                 std::chrono::duration_cast<orvix2::FamilyDialer::Clock::duration>(out->wait));
    }
  }
  return f;
}

}  // namespace orvix::tunnel
