/*
 * Picks failed host lookups out of HTTP errors, maps the resolver's code to a word and sends it as
 * an event. Failures inside the five-minute window only raise a static counter, which the next
 * event carries and clears.
 */
#include "app/services/quality/dns_failure_reporter.h"

#include <netdb.h>

#include "app/services/quality/quality_props.h"
#include "app/services/trial_offer_analytics.h"

namespace tolvan::app {

using services::TrialOfferAnalytics;

void DnsFailureReporter::observe(const http::HttpError* error) {
  if (!error) return;
  if (const auto* socket = error->causeAs<http::SocketCause>(); socket && isHostLookup(*socket))
    report(rcode(*socket));
}

bool DnsFailureReporter::isHostLookup(const http::SocketCause& cause) {
  return cause.message.contains(QLatin1String("host lookup")) ||
         cause.message.contains(QLatin1String("No address associated with hostname"));
}

std::string DnsFailureReporter::rcode(const http::SocketCause& cause) {
  if (!cause.osError) return "unknown";
  switch (*cause.osError) {
    case EAI_NONAME:
      return "nxdomain";
    case EAI_AGAIN:
      return "temp_failure";
    case EAI_FAIL:
      return "servfail";
#ifdef EAI_NODATA
    case EAI_NODATA:
      return "no_data";
#endif
    default:
      return "other";
  }
}

void DnsFailureReporter::report(const std::string& code) {
  if (!enabled) return;
  ++count_;
  const std::int64_t now = TrialOfferAnalytics::clock().now();
  // Failures at 0, 10, 200 and 310 s send two events, the first with count 1 and the second with
  // count 3. A clock set back lets the report through instead of blocking it until the time
  // catches up.
  if (lastReport_ && now > *lastReport_ && now - *lastReport_ < 300'000) return;
  lastReport_ = now;
  const nlohmann::ordered_json props = QualityProps::clean(
      {{"resolver", "system"}, {"target", "api"}, {"rcode", code}, {"count", count_}});
  count_ = 0;
  // The properties are a parameter, not a capture, because the coroutine can outlive the lambda
  // object.
  async::detach([](nlohmann::ordered_json p) -> async::Task<> {
    try {
      co_await TrialOfferAnalytics::recordAnywhere(std::string("dns_failure"), std::move(p));
    } catch (...) {
    }
  }(props));
}

void DnsFailureReporter::resetForTesting() {
  lastReport_.reset();
  count_ = 0;
}

}  // namespace tolvan::app
