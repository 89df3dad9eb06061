// What the privileged service costs a computer that keeps the tunnel up all
// day with nothing to carry, on the road users take: the real window under
// Xvfb, signed in, the power ring pressed with the default settings, the
// real tolvan-vpnd holding the tunnel to the test node, the window's own
// connections to its backend left open through the tunnel as a desktop
// leaves them. The service's CPU in per cent of one core and its threads'
// wake-ups a second, beside the window's, connected against the same two
// processes before the connect (signed in, home shown, no tunnel), over
// stretches of the same length in the same run. Needs root (namespaces,
// TUN, sshd, Xvfb).
//
//   connected_idle_bench [seconds per stretch, default 20]

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/thread_usage.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

double stretchSeconds = 20;
constexpr double kGoalCore = 0.2;
constexpr double kGoalWakeups = 5.0;

struct Pair {
  bench::Cost service, window;
};

class ConnectedIdleBench : public UiRoad {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "cib")); }

  // Both processes over one stretch, the window's output read meanwhile.
  Pair measure() {
    const pid_t service = pid_t(program.servicePid());
    const pid_t window = pid_t(running.processId());
    const bench::Usage s0 = bench::usageOf(service), w0 = bench::usageOf(window);
    const auto begin = std::chrono::steady_clock::now();
    const auto until = begin + std::chrono::duration<double>(stretchSeconds);
    program.readUntil(running, output, [&] { return std::chrono::steady_clock::now() >= until; },
                      int(stretchSeconds * 1000) + 1000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return {bench::costOf(s0, bench::usageOf(service), took),
            bench::costOf(w0, bench::usageOf(window), took)};
  }
  void settle(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    program.readUntil(running, output, [&] { return std::chrono::steady_clock::now() >= until; },
                      int(seconds * 1000) + 1000);
  }
};

TEST_F(ConnectedIdleBench, ConnectedAgainstSignedInWithoutTunnel) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  settle(5);
  const Pair before = measure();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_TRUE(program.waitFor(running, output, "started, tunnel=", 90000))
      << output.toStdString() << program.bridgeLog();
  ASSERT_TRUE(waitUntil([&] {
    return curl({"-f", "--max-time", "1", "-o", "/dev/null",
                 std::string("http://") + kTarget + ":8080/"}) == 0;
  })) << "nothing carried";
  // The first fetch's flow and the connect's own calls end; then nothing.
  settle(5);
  const Pair after = measure();
  ASSERT_NE(output.indexOf("text=VPN ON"), -1) << "the window does not say it is connected";

  const bool met = after.service.corePercent <= kGoalCore &&
                   after.service.wakeupsPerSecond <= kGoalWakeups;
  // An idle service may not wake once in a stretch: its ratio is taken
  // against one wake-up in the stretch, the resolution of the count.
  const double floor = 1.0 / after.service.seconds;
  std::printf(
      "connected_idle service, ring pressed, default settings: %6.3f %% of a core, %5.1f "
      "wake-ups/s; before the connect %6.3f %%, %5.1f wake-ups/s; wake-up ratio %.1f (goal <= "
      "%.1f %% and <= %.0f wake-ups/s: %s)\n",
      after.service.corePercent, after.service.wakeupsPerSecond, before.service.corePercent,
      before.service.wakeupsPerSecond,
      after.service.wakeupsPerSecond / std::max(before.service.wakeupsPerSecond, floor), kGoalCore,
      kGoalWakeups, met ? "met" : "MISSED");
  std::printf("  service woken most: %s\n", after.service.wakers.c_str());
  std::printf(
      "connected_idle window beside it                        : %6.3f %% of a core, %5.1f "
      "wake-ups/s; before the connect %6.3f %%, %5.1f wake-ups/s; wake-up ratio %.1f\n",
      after.window.corePercent, after.window.wakeupsPerSecond, before.window.corePercent,
      before.window.wakeupsPerSecond,
      after.window.wakeupsPerSecond / std::max(before.window.wakeupsPerSecond, floor));
  std::printf("  window woken most: %s\n", after.window.wakers.c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace tolvan::test

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) tolvan::test::stretchSeconds = std::atof(argv[1]);
  return RUN_ALL_TESTS();
}
