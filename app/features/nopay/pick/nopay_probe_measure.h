#pragma once

// One measurement of the candidates before a pick: every probe at once, but
// done as soon as enough servers of each kind answered, or at the first good
// answer after the grace time, or when all answered. Answers that come later
// are kept as late results until the pick takes them or moves on.

#include <map>
#include <memory>
#include <vector>

#include "app/features/nopay/pick/ssh_banner_probe.h"

namespace tolvan::nopay {

class NopayProbeMeasure {
 public:
  explicit NopayProbeMeasure(SshBannerProbeRunner& runner);

  // The recorded answers in target order; targets without one are left out.
  async::Task<std::vector<ProbeResult>> measure(std::vector<ProbeTarget> targets,
                                                NopayProbeSpec spec);
  // The answers that came after the measurement ended, taken out.
  std::vector<ProbeResult> takeLate();
  // A finished pick: every probe still running stops, and answers still arriving are dropped.
  void advance() {
    ++core_->seq;
    runner_.stopAll();
  }
  std::int64_t seq() const { return core_->seq; }

  struct Core {
    std::int64_t seq = 0;
    std::vector<ProbeResult> late;
  };

 private:
  SshBannerProbeRunner& runner_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace tolvan::nopay
