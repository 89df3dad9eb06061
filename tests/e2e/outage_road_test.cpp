// The node goes silent while the user is connected, as a network outage
// looks from the computer: the node's sshd port is dropped in the node's
// namespace for a while, then let through again. The real program (window,
// service and core) in the bed of app_bed.h, driven through its control
// pipe, must carry traffic again soon after the lift, with no user action,
// and its status must not say "connected" while nothing is carried.

#include "tests/e2e/outage_bed.h"

namespace tolvan::test {
namespace {

class OutageRoad : public OutageBed {
 protected:
  // Connects with `mode` ("u1", "u2"), then silences the node for each of
  // `outages` in turn: after each lift the tunnel carries traffic again
  // within 5 s, and the status said meanwhile that it was reconnecting.
  void rideOutages(const std::string& mode, const std::vector<int>& outages) {
    ASSERT_NO_FATAL_FAILURE(startProgram(mode, "o"));
    client->send(connectRequest("c", mode).dump());
    const Json connected = client->reply("c", 120000);
    ASSERT_EQ(connected["data"]["state"], "connected")
        << connected.dump() << output.toStdString() << program.bridgeLog();
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
    ASSERT_NO_FATAL_FAILURE(watchStatus());
    ASSERT_EQ(state["state"], "connected");

    for (const int seconds : outages) {
      SCOPED_TRACE(std::to_string(seconds) + " s silent");
      ASSERT_NO_FATAL_FAILURE(silenceNode(true));
      seen.clear();
      QElapsedTimer silent;
      silent.start();
      while (silent.elapsed() < seconds * 1000) follow(500);
      EXPECT_FALSE(targetReachable());
      ASSERT_NO_FATAL_FAILURE(silenceNode(false));
      const qint64 back = msUntilCarried(60000);
      ASSERT_GE(back, 0) << "nothing carried a minute after the lift\n" << evidence();
      EXPECT_LE(back, 5000) << "carried again only " << back << " ms after the lift";
      if (seconds >= 60) {
        // Long enough for every carrier to be judged lost: the status said
        // so, and why, rather than "connected".
        EXPECT_EQ(state["state"], "reconnecting") << Json(seen).dump();
        EXPECT_FALSE(state.value("last_error", "").empty()) << Json(seen).dump();
      }
      EXPECT_TRUE(waitForState("connected", 30000)) << state.dump();
    }
  }
};

// Five minutes of silence are ridden on the user's road, with the ring
// (ring_outage_road_test.cpp); these keep the explicit modes.
TEST_F(OutageRoad, OrvixOneComesBackByItselfAfterTheNodeWasSilent) {
  rideOutages("u1", {10, 60});
}

TEST_F(OutageRoad, OrvixTwoComesBackByItselfAfterTheNodeWasSilent) {
  rideOutages("u2", {10, 60});
}

}  // namespace
}  // namespace tolvan::test
