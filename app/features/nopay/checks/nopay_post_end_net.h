#pragma once

// After a test, with the tunnel gone: does the network work directly? One
// check, retried once only when it failed fast, reported as
// "nopay_post_end_net". And the ledger that lets each end step happen once
// per trial, also across restarts (preference "nopay_end_trace_v1").

#include <set>

#include "app/features/nopay/checks/http_nopay_head_probe.h"
#include "app/features/nopay/checks/nopay_check_targets.h"
#include "app/features/nopay/events/nopay_feed.h"

namespace tolvan::nopay {

class NopayPostEndNet {
 public:
  using Delay = std::function<async::Task<>(std::chrono::milliseconds)>;
  NopayPostEndNet(HttpNopayHeadProbe& probe, NopayFeed& feed, const NopayClock& clock,
                  Delay delay = {});
  async::Task<bool> run();

  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds retryDelay{2000};

 private:
  HttpNopayHeadProbe& probe_;
  NopayFeed& feed_;
  const NopayClock& clock_;
  Delay delay_;
};

enum class NopayEndMark { selfStopped, postEndNet };

class NopayEndTraceLedger {
 public:
  static constexpr const char* kPreference = "nopay_end_trace_v1";
  async::Task<bool> claim(std::int64_t trialId, NopayEndMark mark);

 private:
  std::optional<std::int64_t> trial_;
  std::set<QString> marks_;
};

}  // namespace tolvan::nopay
