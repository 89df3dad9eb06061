// The trial's server pick in the real program over the delay line at a
// 40 ms round trip: from the start answer to the confirmed pick (six
// candidates probed for their SSH greeting, the connect, the tunnel through
// the core channel, the checks through it and the confirm), against a
// direct start of a profile for the same node through the same core
// channel, in the same run. The bed is the road's (tests/e2e/nopay_bed.h)
// with its link replaced by the delay line. Needs root (namespaces, TUN, sshd).
//
//   nopay_pick_bench [runs]   (the best of the runs counts, 3 by default)

#include <QCoreApplication>
#include <cstdio>

#include "testbed/netns/delay_line.h"
#include "tests/e2e/nopay_bed.h"

namespace tolvan::test {
namespace {

int benchRuns = 3;

class NopayPickBench : public NopayBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeNopayBed("npb", NOPAY_PROBE));
    // The veth pair gives way to the delay line under the same names and
    // addresses; the node's listening sockets stay bound to its address.
    ASSERT_EQ(ns.host->run({"ip", "link", "del", "tva0"}), 0);
    line = std::make_unique<testbed::DelayLine>(
        *ns.host, *ns.peer,
        testbed::DelayLineOptions{.delay = std::chrono::milliseconds(20),
                                  .addressA = "10.236.0.2/24",
                                  .addressB = std::string(kNode) + "/24",
                                  .deviceA = "tva0",
                                  .deviceB = "tva1"});
    ASSERT_EQ(ns.host->run({"ip", "route", "add", "default", "via", kNode, "dev", "tva0"}), 0);
    Json singles = Json::array();
    for (int i = 1; i <= 6; ++i)
      singles.push_back({{"cid", "s-" + std::to_string(i)},
                         {"label", "node-" + std::to_string(i)},
                         {"host", kNode},
                         {"port", sshd->port()},
                         {"country", "de"}});
    backend->patchAccount({{"nopay_need_key", false},
                           {"nopay_singles", singles},
                           {"nopay_entries", nullptr},
                           {"nopay_pick", nullptr}});
    ASSERT_NO_FATAL_FAILURE(startProgram());
  }
  void TearDown() override {
    NopayBed::TearDown();
    line.reset();
  }

  std::unique_ptr<testbed::DelayLine> line;
};

TEST_F(NopayPickBench, PickAgainstDirectStart) {
  double pick = 1e9, direct = 1e9;
  for (int i = 0; i < benchRuns; ++i) {
    const std::string picked = command("pick", 120000);
    ASSERT_EQ(picked.rfind("single ", 0), 0u) << picked << "\n" << output.toStdString();
    // The pick's own figure starts at the start answer.
    const auto at = picked.find(" ms=");
    ASSERT_NE(at, std::string::npos) << picked;
    pick = std::min(pick, std::stod(picked.substr(at + 4)));
    ASSERT_EQ(command("stop"), "ok");
    ASSERT_EQ(command("start " + trialEnvelope()), "ok") << output.toStdString();
    direct = std::min(direct, double(lastTookMs));
    ASSERT_EQ(command("stop"), "ok");
  }
  std::printf(
      "nopay_pick_40ms_rtt_six_candidates: start answer to confirmed pick %.0f ms, direct "
      "core start %.0f ms, ratio %.2f\n",
      pick, direct, pick / direct);
}

// Failures only; the figure line is the bench's output.
class FailurePrinter : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.failed())
      std::fprintf(stderr, "nopay_pick_bench: %s:%d: %s\n", r.file_name() ? r.file_name() : "",
                   r.line_number(), r.message());
  }
};

}  // namespace
}  // namespace tolvan::test

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) tolvan::test::benchRuns = std::max(1, std::atoi(argv[1]));
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new tolvan::test::FailurePrinter);
  return RUN_ALL_TESTS();
}
