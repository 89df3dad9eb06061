// The node goes silent while the user is connected, as a network outage
// looks from the computer: the node's sshd port is dropped in the node's
// namespace for a while, then let through again. The real program (window,
// service and core) in the bed of app_bed.h, driven through its control
// pipe, must carry traffic again soon after the lift, with no user action,
// and its status must not say "connected" while nothing is carried.

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/control_pipe_client.h"

namespace tolvan::test {
namespace {

class OutageRoad : public AppBed {
 protected:
  // Drops (or lets through again) every packet to the node's sshd, on each
  // port it serves carriers on.
  void silenceNode(bool on) {
    if (!on) {
      ASSERT_EQ(ns.peer->run({"nft", "delete", "table", "inet", "outage"}), 0);
      return;
    }
    std::string ports = std::to_string(sshd->port());
    for (const uint16_t port : ssh::test::kServiceCarrierPorts) ports += "," + std::to_string(port);
    ASSERT_EQ(ns.peer->run({"nft", "add", "table", "inet", "outage"}), 0);
    ASSERT_EQ(ns.peer->run({"nft", "add", "chain", "inet", "outage", "in",
                            "{ type filter hook input priority -10 ; }"}),
              0);
    ASSERT_EQ(ns.peer->run({"nft", "add", "rule", "inet", "outage", "in", "tcp", "dport",
                            "{ " + ports + " }", "drop"}),
              0);
  }

  std::string nodeSockets() const {
    std::string out;
    ns.peer->run({"ss", "-tanp"}, &out);
    return out;
  }

  // Milliseconds from now until a fetch through the tunnel succeeds; -1 when
  // none did within `limitMs`.
  qint64 msUntilCarried(int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs) {
      if (curl({"-f", "--max-time", "1", "-o", "/dev/null",
                std::string("http://") + kTarget + ":8080/"}) == 0)
        return clock.elapsed();
    }
    return -1;
  }

  // Connects with `mode` ("u1", "u2"), then silences the node for each of
  // `outages` in turn: after each lift the tunnel carries traffic again
  // within 5 s, and the status said meanwhile that it was reconnecting.
  void rideOutages(const std::string& mode, const std::vector<int>& outages) {
    orvix2Node = mode == "u2";
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "o" + mode));
    ASSERT_NO_FATAL_FAILURE(seedPreference("cli_control_enabled", true));
    QProcess running;
    QByteArray output;
    ASSERT_TRUE(program.start(running, ns.host->name()));
    ASSERT_TRUE(program.waitFor(running, output, "control pipe open", 60000))
        << output.toStdString();
    CliRoadClient client(program.runtime.filePath("tolvan-vpn/control.sock").toStdString());
    ASSERT_TRUE(client.started);
    client.send(Json{{"id", "c"},
                     {"method", "connect"},
                     {"params", {{"service", kService}, {"orvix_mode", mode}, {"wait", true}}}}
                    .dump());
    const Json connected = client.reply("c", 120000);
    ASSERT_EQ(connected["data"]["state"], "connected")
        << connected.dump() << output.toStdString() << program.bridgeLog();
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
    client.send(R"({"id":"e","method":"events"})");
    Json state = client.next()["data"];
    ASSERT_EQ(state["state"], "connected");
    const auto follow = [&](int ms) {
      const Json line = client.next(ms);
      if (line.contains("event")) state = line["data"];
    };

    for (const int seconds : outages) {
      SCOPED_TRACE(std::to_string(seconds) + " s silent");
      ASSERT_NO_FATAL_FAILURE(silenceNode(true));
      std::vector<Json> meanwhile;
      QElapsedTimer silent;
      silent.start();
      while (silent.elapsed() < seconds * 1000) {
        follow(500);
        if (meanwhile.empty() || meanwhile.back() != state) meanwhile.push_back(state);
      }
      EXPECT_FALSE(targetReachable());
      ASSERT_NO_FATAL_FAILURE(silenceNode(false));
      const qint64 back = msUntilCarried(60000);
      output += running.readAll();
      ASSERT_GE(back, 0) << "nothing carried a minute after the lift\n"
                         << output.toStdString() << program.bridgeLog() << sshd->nodeLog()
                         << program.serviceLog().toStdString() << sshd->log()
                         << ns.run({"ss", "-tanpei"}) << ns.run({"nft", "list", "ruleset"})
                         << ns.run({"ip", "route"}) << ns.run({"ip", "rule"})
                         << ns.run({"timeout", "3", "bash", "-c",
                                    "echo > /dev/tcp/10.236.0.1/" + std::to_string(sshd->port()) +
                                        " && echo PROBE OPEN || echo PROBE FAILED"})
                         << nodeSockets();
      EXPECT_LE(back, 5000) << "carried again only " << back << " ms after the lift";
      if (seconds >= 60) {
        // Long enough for every carrier to be judged lost: the status said
        // so, and why, rather than "connected".
        EXPECT_EQ(state["state"], "reconnecting") << Json(meanwhile).dump();
        EXPECT_FALSE(state.value("last_error", "").empty()) << Json(meanwhile).dump();
      }
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            follow(200);
            return state["state"] == "connected";
          },
          30000))
          << state.dump();
    }
    running.terminate();
    EXPECT_TRUE(running.waitForFinished(30000));
  }
};

TEST_F(OutageRoad, OrvixOneComesBackByItselfAfterTheNodeWasSilent) {
  rideOutages("u1", {10, 60, 300});
}

TEST_F(OutageRoad, OrvixTwoComesBackByItselfAfterTheNodeWasSilent) {
  rideOutages("u2", {10, 60, 300});
}

}  // namespace
}  // namespace tolvan::test
