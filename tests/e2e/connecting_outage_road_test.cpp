// The node is silent while the user connects, as an outage that began just
// before the connect looks from the computer: the node's sshd ports are
// dropped in the node's namespace, the connect is asked for through the
// control pipe, and the drop is lifted after a while. A user who pressed
// connect wants the tunnel: it comes up soon after the lift with no further
// action, and meanwhile the status says it is connecting, never connected.

#include "tests/e2e/outage_bed.h"

namespace tolvan::test {
namespace {

class ConnectingOutageRoad : public OutageBed {
 protected:
  // For each of `outages`: silences the node, connects with `mode`, lifts
  // the silence after that many seconds, wants traffic carried within 5 s
  // of the lift, then disconnects for the next case.
  void connectThroughOutages(const std::string& mode, const std::vector<int>& outages) {
    ASSERT_NO_FATAL_FAILURE(startProgram(mode, "w"));
    ASSERT_NO_FATAL_FAILURE(watchStatus());
    ASSERT_EQ(state["state"], "disconnected") << state.dump();
    int round = 0;
    for (const int seconds : outages) {
      SCOPED_TRACE(std::to_string(seconds) + " s silent while connecting");
      const std::string id = "c" + std::to_string(++round);
      ASSERT_NO_FATAL_FAILURE(silenceNode(true));
      seen.clear();
      client->send(connectRequest(id, mode).dump());
      Json answer;
      QElapsedTimer silent;
      silent.start();
      while (silent.elapsed() < seconds * 1000) {
        follow(250);
        if (answer.is_null()) answer = client->next(50);
      }
      const Json before = state;
      EXPECT_FALSE(targetReachable());
      ASSERT_NO_FATAL_FAILURE(silenceNode(false));
      const qint64 back = msUntilCarried(60000);
      EXPECT_TRUE(answer.is_null()) << "the connect ended while the node was silent: "
                                    << answer.dump();
      ASSERT_GE(back, 0) << "nothing carried a minute after the lift\n" << evidence();
      EXPECT_LE(back, 5000) << "carried again only " << back << " ms after the lift";
      for (const Json& s : seen)
        EXPECT_NE(s.value("state", ""), "connected")
            << "said connected while the node was silent: " << Json(seen).dump();
      const std::string meanwhile = before.value("state", "");
      EXPECT_TRUE(meanwhile == "connecting" || meanwhile == "reconnecting") << Json(seen).dump();
      // The user's connect is answered with the tunnel up.
      if (answer.is_null()) answer = client->reply(id, 30000);
      EXPECT_EQ(answer["data"]["state"], "connected") << answer.dump();
      EXPECT_TRUE(waitForState("connected", 30000)) << state.dump();
      ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

      client->send(R"({"id":"d","method":"disconnect"})");
      const Json down = client->reply("d", 60000);
      ASSERT_EQ(down["data"], Json({{"disconnected", true}})) << down.dump();
      ASSERT_TRUE(waitForState("disconnected", 30000)) << state.dump();
    }
  }
};

TEST_F(ConnectingOutageRoad, OrvixOneComesUpOnceTheSilentNodeAnswers) {
  connectThroughOutages("u1", {10, 60});
}

TEST_F(ConnectingOutageRoad, OrvixTwoComesUpOnceTheSilentNodeAnswers) {
  connectThroughOutages("u2", {10, 60});
}

}  // namespace
}  // namespace tolvan::test
