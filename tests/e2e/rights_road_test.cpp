// The real program under Xvfb started without the network administration
// right (setpriv takes CAP_NET_ADMIN away inside the client namespace: from
// the service, where the window runs through it, else from the window), in
// the bed of ui_road.h: home says what is missing and how to start the
// program with it, and a press of the power button is refused with the same
// words; no tunnel, route or repair card follows.

#include <sys/prctl.h>

#include <csignal>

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
  // As startAtHome, with setpriv between the namespace and the program that
  // holds the network work.
  void startWithoutTheRight() {
    const QStringList without = {"setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin",
                                 "--"};
    if (program.asWindowUser()) {
      std::string error;
      ASSERT_TRUE(program.startService(ns.host->name(), error, without)) << error;
      ASSERT_NO_FATAL_FAILURE(startAtHome());
      return;
    }
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    running.setProcessEnvironment(program.environment(env));
    running.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    running.setProcessChannelMode(QProcess::MergedChannels);
    runner::watchForCrash(running, program.crashReport());
    running.start("ip", QStringList{"netns", "exec", QString::fromStdString(ns.host->name())} +
                            without + QStringList{program.folder.filePath("tolvan_vpn")});
    ASSERT_TRUE(running.waitForStarted(10000));
    ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 60000))
        << output.toStdString();
  }
};

TEST_F(RightsRoad, HomeAndAConnectSayTheNetworkRightIsMissing) {
  const std::string before = machineState();
  ASSERT_NO_FATAL_FAILURE(startWithoutTheRight());
  const auto notice = ui.waitSettled("homeMissingRights");
  ASSERT_TRUE(notice) << shown() << output.toStdString();
  const std::string text = notice->text.toStdString();
  // What lacks the right names its own file: the service, or the window.
  const std::string installed =
      program.folder.filePath(program.asWindowUser() ? "tolvan-vpnd" : "tolvan_vpn").toStdString();
  for (const std::string& part :
       {std::string("network administration rights"), std::string("CAP_NET_ADMIN"),
        std::string("as root"), "sudo setcap cap_net_admin+ep " + installed})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;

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

}  // namespace
}  // namespace tolvan::test
