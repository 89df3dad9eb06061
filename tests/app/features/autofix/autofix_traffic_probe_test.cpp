// The autofix traffic probe against the testbed backend: the API's own
// probe first, the public trace only when the API does not answer.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/features/autofix/autofix_network.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using services::ConnectionProbes;
using services::ConnectionTrace;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;

enum class Trace { answers, none, throws, holds };

TEST(AutofixTrafficProbe, TheApiAnswersOrElseTheTraceDecides) {
  TestbedBackend backend;
  QTemporaryDir dir;
  ApiBaseOverride api(QStringList{backend.base()}, ApiBaseOverride::memorySessions(dir.path()));
  const auto limit = services::ConnectionCheck::probeLimit;
  services::ConnectionCheck::probeLimit = 300ms;
  auto held = async::Completer<std::optional<ConnectionTrace>>::create();
  struct Case {
    bool apiAnswers;
    Trace trace;
    bool passes;
  };
  for (const Case c : {Case{true, Trace::none, true}, Case{false, Trace::answers, true},
                       Case{false, Trace::none, false}, Case{false, Trace::throws, false},
                       Case{false, Trace::holds, false}}) {
    backend.clearFaults();
    if (!c.apiAnswers) backend.fault({{"route", "GET /health"}, {"status", 503}, {"times", 10}});
    int traced = 0;
    ConnectionProbes probes;
    probes.egressTrace = [&traced, held, c]() -> async::Task<std::optional<ConnectionTrace>> {
      ++traced;
      if (c.trace == Trace::throws) throw std::runtime_error("no route");
      if (c.trace == Trace::holds) co_return co_await *held;
      if (c.trace == Trace::none) co_return std::nullopt;
      co_return ConnectionTrace::parse("ip=203.0.113.201\nloc=DE\n");
    };
    EXPECT_EQ(async::waitFor(AutofixNetwork::trafficProbe(probes)), c.passes)
        << c.apiAnswers << " " << int(c.trace);
    EXPECT_EQ(traced, c.apiAnswers ? 0 : 1) << "the trace runs only when the API is silent";
  }
  held->complete(std::nullopt);
  services::ConnectionCheck::probeLimit = limit;
}

}  // namespace
}  // namespace tolvan::app
