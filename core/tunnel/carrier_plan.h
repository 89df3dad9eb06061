#pragma once

// Which of a node's two carrier addresses a tunnel dials. The primary is
// read as the node's IPv4 path and the alternate as its IPv6 path; both are
// used only when the host has global IPv6, and then their health decides
// each slot's order. Made once per start; the tunnel status reads it.
//
//   auto plan = carrierPlan::New(cfg);
//   protocol::SSHConfig slot3 = plan->config(3);
//   auto families = newFamilies(*plan);  // the v2 client's dialer

#include <memory>
#include <string>

#include "core/protocol/orvix2/family_dialer.h"
#include "core/protocol/ssh_carrier.h"
#include "core/tunnel/connect_stages.h"
#include "core/tunnel/family_health.h"
#include "core/tunnel/start_state.h"

namespace orvix::tunnel {

class carrierPlan : public carrierPlanView {
 public:
  // A dual-stack plan when the alternate differs from the primary and the
  // host has global IPv6; its health starts with the primary marked out
  // when the host has no usable IPv4. Otherwise the alternate is dropped.
  static std::shared_ptr<carrierPlan> New(protocol::SSHConfig base);

  // The v1 carrier of `slot`: only the usable address, or both with odd
  // slots leading with the other one; dial outcomes feed the health.
  protocol::SSHConfig config(int slot) const;
  // The family health's description; "v4" for a single-stack plan.
  std::string families() const override;

  const protocol::SSHConfig& base() const { return base_; }
  bool dualStack() const { return dualStack_; }
  const std::shared_ptr<familyHealth>& health() const { return health_; }

  // Set by the start before the plan is shared.
  bool standby = false;
  connectStagesPtr stages;

 private:
  protocol::SSHConfig base_;
  bool dualStack_ = false;
  std::shared_ptr<familyHealth> health_;
};

// The v2 family dialer of a plan: its addresses by family (IPv6 only on a
// dual-stack plan), reports fed to the health, a role already out marked
// out with the time to its probe, and connect times kept in the stages.
std::shared_ptr<orvix2::FamilyDialer> newFamilies(const carrierPlan& plan);

}  // namespace orvix::tunnel
