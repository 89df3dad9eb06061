// The control pipe of the real program in the bed of app_bed.h: socat on
// the program's socket drives the real app against the testbed backend and
// the node, and the tunnel it raises carries traffic.

#include <QProcess>
#include <filesystem>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/control_pipe_client.h"

namespace tolvan::test {
namespace {

// Each test prepares preferences and account first and starts the program afterwards, so that the
// program finds them in place at launch.
class CliControlRoad : public AppBed {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "cl1")); }

  // Only builds the path under the program's runtime folder and touches nothing, so a test can
  // also use it to show that no socket exists.
  std::string socket() const {
    return program.runtime.filePath("tolvan-vpn/control.sock").toStdString();
  }

  // Copies the account's first service and changes just its id and location, so that "frank" fits
  // both 101 Frankfurt and 102 Frankfurt West. The patch goes to the backend; account() still
  // gives the original list, which the test later uses to go back to one service.
  void addSecondFrankfurt() {
    Json services = account()["services"];
    Json second = services[0];
    second["id"] = "102";
    second["location"] = "Frankfurt West";
    services.push_back(second);
    backend->patchAccount({{"services", services}});
  }
};

TEST_F(CliControlRoad, WithoutTheSwitchThereIsNoSocket) {
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name()));
  // The log line comes first: looking for the socket before the program has decided would pass too
  // early.
  ASSERT_TRUE(program.waitFor(running, output, "[cli] the control pipe is off", 60000))
      << output.toStdString();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  EXPECT_FALSE(output.contains("control pipe open")) << output.toStdString();
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

TEST_F(CliControlRoad, ConnectsStreamsReconnectsSignsDevicesOutAndDisconnects) {
  // Without this preference the program logs that the pipe is off, as the test above expects.
  ASSERT_NO_FATAL_FAILURE(seedPreference("cli_control_enabled", true));
  ASSERT_NO_FATAL_FAILURE(addSecondFrankfurt());
  (void)backend->session();  // the account's other device
  // Taken before the program starts, to be compared once it has exited.
  const std::string before = machineState();
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name()));
  ASSERT_TRUE(program.waitFor(running, output, "control pipe open", 60000)) << output.toStdString();

  // Only this user and root may connect.
  {
    CliRoadClient stranger(socket(), "nobody");
    ASSERT_TRUE(stranger.started);
    stranger.send(R"({"id":1,"method":"version"})");
    EXPECT_TRUE(stranger.next(5000).is_null());
    // waitForFinished returns false for a process that has already ended, so it is called only
    // while the client still runs.
    if (stranger.process.state() != QProcess::NotRunning) {
      EXPECT_TRUE(stranger.process.waitForFinished(20000));
    }
    EXPECT_NE(stranger.process.exitCode(), 0);
  }

  CliRoadClient client(socket());
  ASSERT_TRUE(client.started);
  client.send(R"({"id":7,"method":"version"})");
  Json version = client.reply("7");
  ASSERT_TRUE(version.is_object()) << output.toStdString();
  EXPECT_EQ(version["data"]["protocol"], 1);
  EXPECT_EQ(version["data"]["platform"], "linux");
  EXPECT_EQ(version["data"]["privileged"], true);
  EXPECT_FALSE(version["data"]["daemon"].get<std::string>().empty());

  // Two services match a part of their location: both are named.
  client.send(R"({"id":"two","method":"connect","params":{"service":"frank","wait":true}})");
  Json two = client.reply("two");
  EXPECT_EQ(two["error"]["code"], "bad_request") << two.dump();
  EXPECT_EQ(two["error"]["message"],
            "\"frank\" matches several VPNs: 101 Frankfurt, 102 Frankfurt West");

  // With one left, a part of its location raises the tunnel.
  backend->patchAccount({{"services", account()["services"]}});
  // The capitals show that the match ignores case. With "wait" the answer comes once the tunnel is
  // up, hence the longer limit.
  client.send(R"({"id":"c","method":"connect","params":{"service":"FRANK","wait":true}})");
  Json connected = client.reply("c", 120000);
  ASSERT_EQ(connected["data"]["state"], "connected")
      << connected.dump() << output.toStdString() << program.bridgeLog();
  EXPECT_EQ(connected["data"]["service"], "101");
  EXPECT_EQ(connected["data"]["protocol"], "tolvan-orvix");
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

  client.send(R"({"id":"e","method":"events"})");
  // The tunnel is already up, so the first event reports the present state rather than a change,
  // and carries the id of the subscribing request.
  Json first = client.next();
  EXPECT_EQ(first["event"], "status");
  EXPECT_EQ(first["id"], "e");
  EXPECT_EQ(first["data"]["state"], "connected");

  // A reconnect while the account does not answer leaves the tunnel up.
  backend->fault({{"route", "GET /services/active"}, {"status", 503}, {"times", 100000}});
  // The fault's large count keeps repeated attempts from using it up; it lasts until clearFaults.
  client.send(R"({"id":"r","method":"reconnect"})");
  Json refused = client.reply("r");
  EXPECT_EQ(refused["error"]["code"], "upstream_error") << refused.dump();
  backend->clearFaults();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

  // The devices are the account's sessions.
  client.send(R"({"id":"d","method":"devices.list"})");
  Json devices = client.reply("d");
  ASSERT_TRUE(devices["data"].is_array()) << devices.dump();
  ASSERT_FALSE(devices["data"].empty()) << devices.dump();
  for (const char* key : {"id", "current", "login_method", "platform", "app_version", "install",
                          "device_name", "ip", "created_at", "last_seen_at"})
    EXPECT_TRUE(devices["data"][0].contains(key)) << key;
  // Stays null when the list holds only the current device, and the single sign-out is then
  // skipped.
  Json other;
  for (const Json& device : devices["data"])
    if (!device["current"].get<bool>()) other = device;
  if (other.is_object()) {
    // The list gives the id as a number, while the request sends it as text; the same text ends
    // the path the backend must have seen.
    client.send(Json{{"id", "rv"},
                     {"method", "devices.revoke"},
                     {"params", {{"id", std::to_string(other["id"].get<int64_t>())}}}}
                    .dump());
    EXPECT_EQ(client.reply("rv")["data"], Json({{"signed_out", true}}));
    EXPECT_FALSE(
        backend->lastTo("DELETE", "/account/sessions/" + std::to_string(other["id"].get<int64_t>()))
            .is_null());
  }
  client.send(R"({"id":"ro","method":"devices.revoke-others"})");
  Json others = client.reply("ro");
  // The other device may already be signed out by now, so only the type of the count is checked,
  // not its value.
  EXPECT_TRUE(others["data"]["revoked"].is_number_integer()) << others.dump();
  EXPECT_FALSE(backend->lastTo("POST", "/account/sessions/revoke-others").is_null());

  // A profile's text never reaches the program's output.
  client.send(
      R"({"id":"p","method":"connect","params":{"config_text":"MARKER-4711 not a profile"}})");
  EXPECT_EQ(client.reply("p")["error"]["code"], "not_supported");

  client.send(R"({"id":"x","method":"disconnect"})");
  Json down = client.reply("x", 120000);
  // The message is evaluated only on failure; it appends to output so that what it reads is not
  // lost to the marker search below.
  EXPECT_EQ(down["data"], Json({{"disconnected", true}}))
      << down.dump() << (output += running.readAll()).toStdString() << program.bridgeLog();
  // The subscription heard the change.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The change may arrive before this wait begins, so the events already kept are searched
        // before a new line is read. The reference is not const because [] on a const Json needs
        // the key to exist, while here a missing "data" or "state" just compares unequal.
        for (Json& event : client.events)
          if (event["data"]["state"] == "disconnected") return true;
        // A short limit hands control back to qWaitFor, which runs the check again; a line read
        // here is kept for that next pass.
        const Json line = client.next(200);
        if (!line.is_null()) client.events.push_back(line);
        return false;
      },
      30000));
  client.send(R"({"id":"y","method":"disconnect"})");
  EXPECT_EQ(client.reply("y")["error"]["code"], "not_running");
  client.send(R"({"id":"z","method":"reconnect"})");
  EXPECT_EQ(client.reply("z")["error"]["code"], "not_running");

  output += running.readAll();
  EXPECT_FALSE(output.contains("MARKER-4711")) << "a request reached the log";
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(30000));
  // Reads what the program wrote while shutting down, so that the marker search covers its whole
  // run.
  output += running.readAll();
  EXPECT_FALSE(output.contains("MARKER-4711"));
  EXPECT_EQ(machineState(), before) << "the disconnect left something behind";
}

}  // namespace
}  // namespace tolvan::test
