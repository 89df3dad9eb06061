#pragma once

// The outage roads' bed: app_bed.h with the real program started and its
// control pipe open, ways to silence the node's sshd ports in the node's
// namespace, to time a fetch through the tunnel, to follow the status the
// pipe reports, and the evidence a failed road prints.

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/control_pipe_client.h"

namespace tolvan::test {

class OutageBed : public AppBed {
 protected:
  // Makes the bed for `mode` ("u1", "u2") and starts the program with its
  // control pipe open; `client` then speaks to it.
  void startProgram(const std::string& mode, const std::string& tag) {
    orvix2Node = mode == "u2";
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, tag + mode));
    ASSERT_NO_FATAL_FAILURE(seedPreference("cli_control_enabled", true));
    ASSERT_TRUE(program.start(running, ns.host->name()));
    ASSERT_TRUE(program.waitFor(running, output, "control pipe open", 60000))
        << output.toStdString();
    client = std::make_unique<CliRoadClient>(controlSocket());
    ASSERT_TRUE(client->started);
  }
  void TearDown() override {
    watcher.reset();
    client.reset();
    if (running.state() != QProcess::NotRunning) {
      running.terminate();
      EXPECT_TRUE(running.waitForFinished(30000));
    }
    AppBed::TearDown();
  }
  std::string controlSocket() const {
    return program.runtime.filePath("tolvan-vpn/control.sock").toStdString();
  }

  static Json connectRequest(const std::string& id, const std::string& mode) {
    return Json{{"id", id},
                {"method", "connect"},
                {"params", {{"service", kService}, {"orvix_mode", mode}, {"wait", true}}}};
  }

  // A second pipe client on the status events; `state` is the latest one.
  void watchStatus() {
    watcher = std::make_unique<CliRoadClient>(controlSocket());
    ASSERT_TRUE(watcher->started);
    watcher->send(R"({"id":"e","method":"events"})");
    const Json first = watcher->next();
    ASSERT_TRUE(first.is_object()) << "no status on the events stream";
    state = first["data"];
  }
  // Reads status events for up to `ms`; each new one is kept in `seen`.
  void follow(int ms) {
    const Json line = watcher->next(ms);
    if (!line.is_object() || !line.contains("event")) return;
    state = line["data"];
    if (seen.empty() || seen.back() != state) seen.push_back(state);
  }
  bool waitForState(const std::string& wanted, int limitMs) {
    return QTest::qWaitFor(
        [&] {
          follow(200);
          return state["state"] == wanted;
        },
        limitMs);
  }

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

  // What a road prints when the tunnel did not come back: the program's,
  // the service's, the node's and sshd's logs, and both ends' sockets,
  // tables and routes, with a plain TCP probe of sshd from the computer.
  std::string evidence() {
    output += running.readAll();
    std::string node;
    ns.peer->run({"ss", "-tanp"}, &node);
    return output.toStdString() + program.bridgeLog() + sshd->nodeLog() +
           program.serviceLog().toStdString() + sshd->log() + ns.run({"ss", "-tanpei"}) +
           ns.run({"nft", "list", "ruleset"}) + ns.run({"ip", "addr"}) + ns.run({"ip", "route"}) +
           ns.run({"ip", "rule"}) +
           ns.run({"timeout", "3", "bash", "-c",
                   "echo > /dev/tcp/" + std::string(kNode) + "/" + std::to_string(sshd->port()) +
                       " && echo PROBE OPEN || echo PROBE FAILED"}) +
           node;
  }

  QProcess running;
  QByteArray output;
  std::unique_ptr<CliRoadClient> client;
  std::unique_ptr<CliRoadClient> watcher;
  Json state;
  std::vector<Json> seen;
};

}  // namespace tolvan::test
