// A connect that fails at the node, in the real program under Xvfb, in the
// bed of app_bed.h: the node's sshd drops every packet while the internet
// and the service's API both answer. Home's error names the node that did
// not answer and does not send the user to check an internet connection
// that works. The error stays through the polls' reads of the services
// list, goes as the next connect starts once the node answers, and does not
// come back over the tunnel that is up. Controls are clicked by their
// names, read off the window by the map probe; each state is kept as a
// screenshot.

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

  void liftAtTheNode() const {
    ASSERT_EQ(ns.peer->run({"nft", "delete", "table", "inet", "connect_failure_road"}), 0);
  }
  // The error, or the notice in its place, that home shows; empty for none.
  std::string shownError() const {
    const auto error = ui.find("homeError");
    return error ? error->text.toStdString() : std::string();
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/connect_failure";
  RoadScreen screen{x, kShots, running, output};
};

TEST_F(ConnectFailureRoad, AConnectTheNodeDoesNotAnswerNamesTheNodeUntilTheNextConnect) {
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

  // The failure's word stays while its cause does: a read of the services
  // list that answers in the meantime is no connect.
  ASSERT_TRUE(program.waitFor(running, output, output.size(), "[Services] completed", 120000))
      << "no read of the services list after the failure";
  screen.shotWhenStill("node_silent_after_a_read");
  EXPECT_EQ(shownError(), text) << "the failure's word went with a read of the services list";

  // The node answers again; the next connect ends the word as it starts,
  // and nothing brings it back once the tunnel is up.
  ASSERT_NO_FATAL_FAILURE(liftAtTheNode());
  const qsizetype pressed = output.size();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  EXPECT_TRUE(program.readUntil(running, output, [&] { return shownError().empty(); }, 60000))
      << "the failure's word outlived the next connect's start: " << shownError();
  ASSERT_TRUE(program.waitFor(running, output, pressed, "text=VPN ON", 120000))
      << output.mid(pressed).toStdString() << program.bridgeLog();
  // The map is read every 150 ms and a connect may be up sooner: the order
  // is the window's own, which says so when the tunnel's coming up ends a word.
  EXPECT_LT(output.indexOf("home error cleared: the tunnel is up", pressed), 0)
      << "the word went only once the tunnel was up";
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  EXPECT_TRUE(program.waitFor(running, output, output.size(), "[Services] completed", 120000));
  screen.shot("next_connect_up");
  EXPECT_EQ(shownError(), "") << "an older word came back over the tunnel that is up";
}

}  // namespace
}  // namespace tolvan::test
