// A connect that fails at the node, in the real program under Xvfb, in the
// bed of app_bed.h: the node's sshd drops every packet while the internet
// and the service's API both answer. Home's error names the node that did
// not answer and does not send the user to check an internet connection
// that works. Controls are clicked by their names, read off the window by
// the map probe; the failure is kept as a screenshot.

#include <QDir>
#include <QProcess>

#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

class ConnectFailureRoad : public UiRoad {
 protected:
  void SetUp() override {
    // A dropping node drops on every port.
    nodeExtraPorts.clear();
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "cf1"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  // The node's sshd gets no packet while set; the backend on the same host still answers.
  void dropAtTheNode() const {
    const std::string port = std::to_string(sshd->port());
    ASSERT_EQ(ns.peer->run({"nft", "add", "table", "inet", "connect_failure_road"}), 0);
    ASSERT_EQ(ns.peer->run({"nft",
                            "add chain inet connect_failure_road in { type filter hook input "
                            "priority 0 ; }"}),
              0);
    ASSERT_EQ(ns.peer->run({"nft", "add", "rule", "inet", "connect_failure_road", "in", "tcp",
                            "dport", port, "drop"}),
              0);
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/connect_failure";
  RoadScreen screen{x, kShots, running, output};
};

TEST_F(ConnectFailureRoad, AConnectTheNodeDoesNotAnswerNamesTheNode) {
  ASSERT_NO_FATAL_FAILURE(dropAtTheNode());
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  // The connect gives up on its own clock (tens of seconds, with its retries).
  std::optional<UiItem> error;
  EXPECT_TRUE(program.readUntil(
      running, output,
      [&] {
        error = ui.find("homeError");
        return error && !error->text.isEmpty();
      },
      240000))
      << shown();
  ASSERT_TRUE(error) << output.toStdString();
  const std::string text = error->text.toStdString();
  EXPECT_NE(text.find("Frankfurt"), std::string::npos) << text << "\n" << output.toStdString();
  EXPECT_EQ(text.find("internet connection"), std::string::npos) << text;
  // The service's API answered all along: the window's own requests went through.
  EXPECT_FALSE(backend->log().empty());
  screen.shotWhenStill("node_silent");
  EXPECT_FALSE(targetReachable());
}

}  // namespace
}  // namespace tolvan::test
