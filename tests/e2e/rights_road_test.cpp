// The real program under Xvfb started without the network administration
// right (setpriv takes CAP_NET_ADMIN away from the service inside the client
// namespace), in the bed of ui_road.h: home says what is missing and how to
// start the service with it, and a press of the power button is refused with the same
// words; no tunnel, route or repair card follows. And the window of a user
// started as a menu starts it, with no service running: it says the service
// is not running and how to start it, does none of the network work itself,
// and takes the service at its path once it comes, without a restart; so
// does root's window with no service.

#include "tests/e2e/ui_road.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class RightsRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "rr7"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  }
  // As startAtHome, with setpriv between the namespace and the service,
  // which holds the network work.
  void startWithoutTheRight() {
    const QStringList without = {"setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin",
                                 "--"};
    std::string error;
    ASSERT_TRUE(program.startService(ns.host->name(), error, without)) << error;
    ASSERT_NO_FATAL_FAILURE(startAtHome());
  }

  // Starts the window with the deployment's socket where no service listens:
  // home says the service is not running and how to start it, a press of the
  // power button is refused with the same words, and nothing of the network
  // work runs in the window.
  void expectTheWindowSaysNoServiceRunsAndDoesNothing(const std::string& before) {
    deploymentExtra["service_socket"] = program.socketPath().toStdString();
    ASSERT_NO_FATAL_FAILURE(writeDeployment());
    ASSERT_NO_FATAL_FAILURE(startAtHome());
    const std::string away =
        "The TolvanVPN service is not running. Start it with: sudo systemctl start tolvan-vpnd";
    const auto notice = ui.waitSettled("homeMissingRights");
    ASSERT_TRUE(notice) << shown() << output.toStdString();
    EXPECT_EQ(notice->text.toStdString(), away);
    EXPECT_TRUE(output.contains("no service answers at " + program.socketPath().toUtf8()))
        << output.toStdString();

    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
    ASSERT_TRUE(
        program.waitFor(running, output, "button: connect refused, no service answers", 60000))
        << output.toStdString();
    std::optional<UiItem> error;
    ASSERT_TRUE(test::waitUntil([&] {
      error = ui.find("homeError");
      return error && !error->text.isEmpty();
    })) << shown();
    EXPECT_EQ(error->text.toStdString(), away);
    // Nothing of the network work ran in the window: no bridge, no tunnel, no change.
    EXPECT_EQ(output.indexOf("connect: tolvan-orvix"), -1) << output.toStdString();
    EXPECT_EQ(program.bridgeLog(), "");
    EXPECT_EQ(machineState(), before);
  }
};

TEST_F(RightsRoad, HomeAndAConnectSayTheNetworkRightIsMissing) {
  const std::string before = machineState();
  ASSERT_NO_FATAL_FAILURE(startWithoutTheRight());
  const auto notice = ui.waitSettled("homeMissingRights");
  ASSERT_TRUE(notice) << shown() << output.toStdString();
  const std::string text = notice->text.toStdString();
  // What lacks the right names its own file: the service's.
  const std::string installed = program.folder.filePath("tolvan-vpnd").toStdString();
  for (const std::string& part :
       {std::string("network administration rights"), std::string("CAP_NET_ADMIN"), installed,
        std::string("as root"), std::string("sudo systemctl restart tolvan-vpnd")})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
  // A file capability would hand the window's process the right.
  EXPECT_EQ(text.find("setcap"), std::string::npos) << text;

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_TRUE(program.waitFor(running, output, "button: connect refused", 60000))
      << output.toStdString();
  std::optional<UiItem> error;
  ASSERT_TRUE(test::waitUntil([&] {
    error = ui.find("homeError");
    return error && !error->text.isEmpty();
  })) << shown();
  EXPECT_EQ(error->text.toStdString(), text);
  EXPECT_FALSE(ui.find("autofix-card-" + QString(kService))) << shown();
  EXPECT_EQ(output.indexOf("connect: tolvan-orvix"), -1) << output.toStdString();
  EXPECT_EQ(machineState(), before);
}

TEST_F(RightsRoad, WithNoServiceTheWindowSaysSoDoesNoNetworkWorkAndTakesTheServiceOnceItComes) {
  if (!program.asWindowUser()) GTEST_SKIP() << "the window runs as a user when root starts it";
  // As a menu starts it: no variable names the socket; the deployment's path
  // stands for the built-in one, which the test must leave to the machine.
  program.socketByVariable = false;
  program.serviceWithWindow = false;
  const std::string before = machineState();
  ASSERT_NO_FATAL_FAILURE(expectTheWindowSaysNoServiceRunsAndDoesNothing(before));

  // The service comes, finding its socket by the same setting: the window
  // takes it without a restart, and a press connects through it.
  std::string why;
  ASSERT_TRUE(program.startService(ns.host->name(), why)) << why;
  EXPECT_TRUE(program.serviceLog().contains("serving " + program.socketPath().toUtf8()))
      << program.serviceLog().toStdString();
  ASSERT_TRUE(ui.waitGone("homeMissingRights")) << shown() << output.toStdString();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_TRUE(program.waitFor(running, output, "status: phase=on ", 90000))
      << output.toStdString() << program.serviceLog().toStdString();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(30000));
  EXPECT_TRUE(test::waitUntil([&] { return machineState() == before; }))
      << machineState() << "\nwas\n"
      << before;
}

// Root's window with no service beside it, as a run from the build tree as
// root: the same words, and none of the network work in the window either.
TEST_F(RightsRoad, RootsWindowWithNoServiceSaysSoAndDoesNoNetworkWork) {
  program.windowAsUser = false;
  const std::string before = machineState();
  ASSERT_NO_FATAL_FAILURE(expectTheWindowSaysNoServiceRunsAndDoesNothing(before));
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(30000));
  EXPECT_EQ(machineState(), before);
}

}  // namespace
}  // namespace tolvan::test
