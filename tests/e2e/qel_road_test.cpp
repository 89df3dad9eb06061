// The assistant in the real program under Xvfb, in the bed of app_bed.h:
// its trigger on home opens the panel over the page; a typed message gets
// the backend's scripted reply; a proposed service restart is confirmed on
// the service; a proposed connect brings the tunnel up through the test
// node (curl reaches the target) and the backend hears "completed", then a
// disconnect takes it down; back closes the panel, not home; an "open
// screen" action closes the panel and pushes the transactions page. Controls are
// clicked by their names, read off the window by the map probe; each state
// is kept as a screenshot.

#include <QDir>
#include <QProcess>

#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

class QelRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "ql3"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  const QByteArray& printed() {
    output += running.readAll();
    return output;
  }
  // Types into the panel's input and sends.
  void say(const QString& text) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qel-input")));
    ASSERT_TRUE(x.type(text));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto input = ui.find("qel-input");
          return input && input->text == text;
        },
        30000))
        << shown();
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qel-send")));
  }
  // The text the item shows once it reads `text`.
  bool reads(const QString& name, const QString& text, int limitMs = 60000) {
    return QTest::qWaitFor(
        [&] {
          const auto item = ui.find(name);
          return item && item->text == text;
        },
        limitMs);
  }
  // The results the backend heard for an action.
  std::vector<Json> resultsOf(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& r : backend->account()["assistant"].value("results", Json::array()))
      if (r.value("action_id", "") == id) out.push_back(r["body"]);
    return out;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/qel";
  RoadScreen screen{x, kShots};
};

TEST_F(QelRoad, TalkConfirmConnectDisconnectAndOpenAScreenFromThePanel) {
  backend->patchAccount(
      {{"assistant",
        {{"replies",
          {{{"id", "r-hello"}, {"text", "Hello, I am Qel."}},
           {{"id", "r-restart"},
            {"text", "I can restart your service."},
            {"actions",
             {{{"id", "act-restart"},
               {"kind", "service_reinstall"},
               {"title", "Reinstall Service 101"},
               {"parameters", {{"service_id", kService}}},
               {"on_confirm", {{"status", "completed"}, {"result", Json::object()}}}}}}},
           {{"id", "r-connect"},
            {"text", "Connect now?"},
            {"actions",
             {{{"id", "act-connect"},
               {"kind", "app_vpn_connect"},
               {"title", "Connect Frankfurt"},
               {"parameters", {{"service_id", kService}}}}}}},
           {{"id", "r-disconnect"},
            {"text", "Disconnect now?"},
            {"actions",
             {{{"id", "act-disconnect"},
               {"kind", "app_vpn_disconnect"},
               {"title", "Disconnect"}}}}},
           {{"id", "r-screen"},
            {"text", "Here are your payments."},
            {"actions",
             {{{"id", "act-screen"},
               {"kind", "app_open_screen"},
               {"title", "Transactions"},
               {"parameters", {{"screen", "transactions"}}}}}}}}}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  // Home's bar holds the trigger; it opens the panel over the page.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qelTrigger")));
  ASSERT_TRUE(ui.waitSettled("qel-chat-panel")) << printed().toStdString();
  ASSERT_TRUE(ui.find("qel-welcome")) << shown();
  screen.shot("panel_welcome");

  ASSERT_NO_FATAL_FAILURE(say("hello qel"));
  ASSERT_TRUE(reads("qel-message-text-r-hello", "Hello, I am Qel.")) << shown();
  EXPECT_FALSE(ui.find("qel-welcome").has_value());
  screen.shot("panel_reply");

  // A service action: confirmed on the service, the card settles.
  ASSERT_NO_FATAL_FAILURE(say("restart my service"));
  const auto confirm = ui.waitSettled("qel-card-primary-act-restart");
  ASSERT_TRUE(confirm) << shown();
  EXPECT_EQ(confirm->text, "Confirm");
  screen.shot("card_pending");
  ASSERT_NO_FATAL_FAILURE(click(confirm));
  ASSERT_TRUE(reads("qel-card-status-act-restart", "Done")) << shown();
  EXPECT_EQ(logged("/assistant/actions/act-restart/confirm"), 1u);
  screen.shot("card_completed");

  // A device action: the click connects this computer through the core.
  ASSERT_NO_FATAL_FAILURE(say("connect me"));
  const auto connect = ui.waitSettled("qel-card-primary-act-connect");
  ASSERT_TRUE(connect) << shown();
  EXPECT_EQ(connect->text, "Connect");
  ASSERT_NO_FATAL_FAILURE(click(connect));
  // The assistant connects through the connection manager, not home's connect.
  ASSERT_TRUE(program.waitFor(running, output, "connectService: tolvanOrvix result=started", 180000))
      << output.toStdString() << program.bridgeLog();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(printed()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !resultsOf("act-connect").empty(); }, 120000))
      << printed().toStdString();
  EXPECT_EQ(resultsOf("act-connect").front().value("status", ""), "completed");
  screen.shot("connected");

  // The panel closed to show the page on this narrow window: open it again.
  if (!ui.find("qel-chat-panel")) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qelTrigger")));
  }
  ASSERT_NO_FATAL_FAILURE(say("disconnect"));
  const auto disconnect = ui.waitSettled("qel-card-primary-act-disconnect");
  ASSERT_TRUE(disconnect) << shown();
  ASSERT_NO_FATAL_FAILURE(click(disconnect));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !resultsOf("act-disconnect").empty(); }, 120000))
      << printed().toStdString();
  EXPECT_EQ(resultsOf("act-disconnect").front().value("status", ""), "completed");
  EXPECT_FALSE(targetReachable()) << "the tunnel is down";

  // Back with the panel open closes the panel; home stays.
  if (!ui.find("qel-chat-panel")) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qelTrigger")));
  }
  ASSERT_TRUE(ui.waitSettled("qel-chat-panel")) << shown();
  ASSERT_TRUE(x.key("Escape"));
  EXPECT_TRUE(ui.waitGone("qel-chat-panel", 30000)) << shown();
  EXPECT_TRUE(ui.waitSettled("qelTrigger")) << shown();
  screen.shot("back_closed_panel");

  // A screen: the panel closes and the page is pushed under its name.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qelTrigger")));
  ASSERT_NO_FATAL_FAILURE(say("show my payments"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qel-card-primary-act-screen")));
  ASSERT_TRUE(ui.waitSettled("qelTransactionsPage")) << shown();
  EXPECT_TRUE(ui.waitGone("qel-chat-panel", 30000)) << shown();
  screen.shot("transactions_page");
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
