#include "app/features/autofix/autofix_network.h"

#include "app/services/api_endpoint.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

namespace {

async::Task<vpn::ConnectionStatus> alwaysConnected() {
  co_return vpn::ConnectionStatus::connected;
}

}  // namespace

async::Task<bool> AutofixNetwork::trafficProbe(std::optional<services::ConnectionProbes> probes) {
  auto api = services::ApiEndpoint::currentEndpointReachable();
  const bool apiAnswers = co_await std::move(api);
  if (apiAnswers) co_return true;
  if (!probes) probes = services::ConnectionCheck::liveProbes(alwaysConnected);
  if (!probes->egressTrace) co_return false;
  try {
    // A trace held longer than the check's own limit is no answer.
    auto tracing = async::timeout(probes->egressTrace(), services::ConnectionCheck::probeLimit);
    const auto trace = co_await std::move(tracing);
    co_return trace.has_value();
  } catch (...) {
    co_return false;
  }
}

}  // namespace tolvan::app
