/*
 * Times one download, logs it under the run "change" and returns the speed, with a failure logged
 * as null rather than as zero.
 */
#include "app/features/nopay/checks/nopay_speed_probe.h"

#include "app/features/nopay/checks/nopay_check_targets.h"

namespace tolvan::nopay {

async::Task<std::optional<std::int64_t>> NopaySpeedProbe::measure() {
  const Micros started = clock_.monotonic();
  std::optional<std::int64_t> mbps;
  try {
    auto downloading = probe_.speed(NopayCheckTargets::current().speed, limit_);
    mbps = co_await downloading;
  } catch (const std::exception&) {
    // The exception ends here so that a failed measurement still reaches the log with its
    // duration.
    mbps.reset();
  }
  Json speed = Json::object();
  speed["mbps"] = mbps ? Json(*mbps) : Json(nullptr);
  feed_.log(QStringLiteral("nopay_checks_result"),
            Json{{"run", "change"},
                 {"via", "tunnel"},
                 {"ms", wholeMs(clock_.monotonic() - started)},
                 {"speed", speed}});
  co_return mbps;
}

}  // namespace tolvan::nopay
