// A running test's server settings in the real program under Xvfb, in the
// bed of nopay_bed.h. A guest's press on the ring starts the test; the gear
// of the trial's row on home opens its settings page. The node answers at
// two addresses, which are the test's two exits: flows of a carrier that
// reached the second one leave the node from a second source address, and a
// server in the target namespace answers curl with the address it sees. Each
// route switch of the page re-routes the test at the backend and brings the
// tunnel up again; the change-location page moves the exit to the other
// address; a switch refused with a wait names its seconds; the test's end
// closes the page. Each step is kept as a screenshot.

#include <QDir>
#include <QProcess>

#include "tests/e2e/nopay_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {
namespace {

constexpr const char* kSecondNode = "10.236.0.3";
// Where flows leave the node for the target, per exit.
constexpr const char* kFirstSource = "203.0.113.201";
constexpr const char* kSecondSource = "203.0.113.202";

// Answers every GET with the peer's address.
constexpr const char* kWhoScript = R"py(
import http.server, sys
class Who(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer((sys.argv[1], 8081), Who).serve_forever()
)py";

class NopaySettingsRoad : public NopayBed {
 protected:
  void SetUp() override {
    nodeSecondAddress = kSecondNode;
    ASSERT_NO_FATAL_FAILURE(makeNopayBed("nsr", UI_MAP_PROBE));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    ASSERT_EQ(
        ns.peer->run({"ip", "addr", "add", std::string(kSecondSource) + "/24", "dev", "tvt0"}), 0);
    sshd->setNodeConfig(std::string("carrier_sources=") + kNode + "@" + kFirstSource + "," +
                        kSecondNode + "@" + kSecondSource + "\n");
    who = std::make_unique<Background>(
        *target, std::vector<std::string>{"python3", "-c", kWhoScript, kTarget});
    deploymentExtra["primary_api_host"] = backend->base().mid(8).toStdString();
    ASSERT_NO_FATAL_FAILURE(writeDeployment());
    const Json singles = Json::array({{{"cid", "s-fra"},
                                       {"label", "fra-1"},
                                       {"host", kNode},
                                       {"port", sshd->port()},
                                       {"country", "de"},
                                       {"country_name", "Germany"},
                                       {"city_name", "Frankfurt"}},
                                      {{"cid", "s-ams"},
                                       {"label", "ams-1"},
                                       {"host", kSecondNode},
                                       {"node_host", kSecondNode},
                                       {"port", sshd->port()},
                                       {"country", "nl"},
                                       {"country_name", "Netherlands"},
                                       {"city_name", "Amsterdam"}}});
    ASSERT_NO_FATAL_FAILURE(signOutSession());
    backend->patchAccount({{"services", Json::array()},
                           {"nopay_need_key", false},
                           {"nopay_audience", "guest"},
                           {"nopay_minutes", 4},
                           {"nopay_allowed_s", 240},
                           {"nopay_singles", singles},
                           {"nopay_entries", nullptr},
                           {"nopay_pick", nullptr},
                           {"nopay_direct_country", {{"code", "ru"}, {"name", "Russia"}}},
                           {"nopay_pair_switch",
                            {{"country", "ru"},
                             {"entry_country", "ru"},
                             {"entry_country_name", "Russia"},
                             {"home", true}}},
                           {"nopay_pair_entry",
                            {{"cid", "e-msk"},
                             {"label", "msk-1"},
                             {"country", "ru"},
                             {"country_name", "Russia"},
                             {"city_name", "Moscow"}}},
                           {"nopay_ipv6", {{"available", true}, {"enabled", false}}}});
  }

  void startAtHome() {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    output.clear();
    ASSERT_TRUE(program.start(running, ns.host->name(), env));
    ASSERT_NO_FATAL_FAILURE(expectOutput("[NOPAY] home stage offer"));
  }
  void click(const std::optional<UiItem>& item) {
    ASSERT_TRUE(item.has_value()) << shown() << output.toStdString();
    ASSERT_TRUE(x.click(item->rect.center().x(), item->rect.center().y()));
  }
  std::string shown() const {
    std::string names;
    for (const UiItem& item : ui.items()) names += item.name.toStdString() + " ";
    return names;
  }
  // The first item named `name` that lies inside `outer`.
  std::optional<UiItem> inside(const QString& name, const QRect& outer) const {
    for (const UiItem& item : ui.items())
      if (item.name == name && outer.contains(item.rect.center())) return item;
    return std::nullopt;
  }

  // The address the target sees, through whatever carries the client's flows.
  std::string seen() const {
    std::string out;
    ns.host->run({"curl", "-s", "--noproxy", "*", "--max-time", "2",
                  std::string("http://") + kTarget + ":8081/"},
                 &out);
    return out;
  }
  // Waits until the target sees the client's flows come from `source`.
  void expectExit(const char* source) {
    std::string last;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (last = seen()) == source; }, 60000))
        << "the target sees " << last << ", not " << source << "\n"
        << output.toStdString() << sshd->nodeLog();
  }

  Json trials() const { return backend->call("GET", "/_testbed/nopay")["trials"]; }
  Json theTrial() const {
    const Json all = trials();
    return all.empty() ? Json::object() : all.begin().value();
  }
  // Waits until the trial holds `n` switches; gives the last one.
  Json expectSwitches(std::size_t n) {
    Json switches;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          switches = theTrial().value("switches", Json::array());
          return switches.size() >= n;
        },
        60000))
        << switches.dump() << output.toStdString();
    EXPECT_EQ(switches.size(), n) << switches.dump();
    return switches.empty() ? Json::object() : switches.back();
  }
  // Waits until no switch of the page is running: no spinner shows.
  void expectSettled() {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return ui.find("nopay-settings-page") && !ui.find("nopay-local-direct-spinner") &&
                 !ui.find("nopay-pair-entry-spinner");
        },
        60000))
        << shown();
    (void)ui.waitSettled("nopay-settings-page", 10000);
  }

  // From the guest's press on the ring to a running test whose flows leave
  // from the first exit.
  void startTheTest() {
    ASSERT_NO_FATAL_FAILURE(startAtHome());
    const auto ring = ui.waitSettled("powerButton", 120000);
    const qsizetype tapped = output.size();
    ASSERT_NO_FATAL_FAILURE(click(ring));
    ASSERT_TRUE(ui.waitFor("nopay-picking-page", 60000)) << shown() << output.toStdString();
    ASSERT_TRUE(readUntil("[NOPAY] home stage running look connected\n", tapped, 180000))
        << output.mid(tapped).toStdString() << program.bridgeLog() << sshd->nodeLog();
    ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));
    ASSERT_TRUE(ui.waitGone("nopay-picking-page", 60000)) << shown();
  }

  // The gear of the trial's row on home, brought into the sheet's view and
  // pressed until the settings page opens.
  void openSettings() {
    const auto gear = [&]() -> std::optional<UiItem> {
      for (int turn = 0; turn < 20; ++turn) {
        (void)ui.waitSettled("homePage", 5000);
        const auto row = ui.find("nopay-trial-row");
        const auto item = row ? inside("location-tile-trailing", row->rect) : std::nullopt;
        if (item && item->rect.top() >= 595 && item->rect.bottom() < 715) return item;
        if (item && item->rect.top() < 595)
          x.wheelUp(200, 690);
        else
          x.wheelDown(200, 690);
      }
      return std::nullopt;
    };
    for (int turn = 0; turn < 5; ++turn) {
      const auto item = gear();
      ASSERT_TRUE(item) << shown();
      ASSERT_NO_FATAL_FAILURE(click(item));
      if (QTest::qWaitFor([&] { return ui.find("nopay-settings-page").has_value(); }, 5000)) break;
    }
    ASSERT_TRUE(ui.waitSettled("nopay-local-direct-switch")) << shown() << output.toStdString();
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/nopay_settings";
  XServer x;
  UiMap ui;
  RoadScreen screen{x, kShots};
  std::unique_ptr<Background> who;
};

TEST_F(NopaySettingsRoad, EachSwitchReRoutesTheRunningTestUntilItsEndClosesThePage) {
  ASSERT_NO_FATAL_FAILURE(startTheTest());
  screen.shot("home_running");
  ASSERT_NO_FATAL_FAILURE(openSettings());
  EXPECT_EQ(ui.find("nopay-settings-exit")->text, "Frankfurt");
  EXPECT_TRUE(ui.find("nopay-pair-entry")) << "the status offers the pair";
  screen.shot("settings_cards");

  // Local direct: a new connect for the same exit, and the tunnel carries again.
  ASSERT_NO_FATAL_FAILURE(click(ui.find("nopay-local-direct-switch")));
  Json last = expectSwitches(1);
  EXPECT_EQ(last.value("kind", ""), "local_direct") << last.dump();
  EXPECT_TRUE(last.value("local_direct", false)) << last.dump();
  ASSERT_NO_FATAL_FAILURE(expectSettled());
  EXPECT_TRUE(theTrial()["status"].value("ru_direct", false));
  ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));
  screen.shot("settings_local_direct_on");

  // The pair entry on, then off again.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-pair-entry-switch")));
  last = expectSwitches(2);
  EXPECT_EQ(last.value("kind", ""), "route") << last.dump();
  EXPECT_TRUE(last.value("pair", false)) << last.dump();
  ASSERT_NO_FATAL_FAILURE(expectSettled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui.find("nopay-settings-entry").has_value(); }, 30000))
      << "the header names the entry: " << shown();
  EXPECT_EQ(theTrial()["status"].value("mode", ""), "pair");
  ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));
  screen.shot("settings_pair_on");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-pair-entry-switch")));
  last = expectSwitches(3);
  EXPECT_FALSE(last.value("pair", true)) << last.dump();
  ASSERT_NO_FATAL_FAILURE(expectSettled());
  EXPECT_EQ(theTrial()["status"].value("mode", ""), "single");
  ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));

  // IPv6 on: the page says it was applied.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-ipv6-tile-switch")));
  last = expectSwitches(4);
  EXPECT_EQ(last.value("kind", ""), "ipv6") << last.dump();
  EXPECT_TRUE(last.value("ipv6", false)) << last.dump();
  ASSERT_TRUE(ui.waitFor("nopay-ipv6-applied", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(expectSettled());
  ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));
  screen.shot("settings_ipv6_applied");

  // The change of location moves the exit to the node's other address.
  const int leftBefore = theTrial()["status"].value("switches_left", 2);
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-change-location")));
  ASSERT_TRUE(ui.waitSettled("nopay-switches-hint")) << shown();
  screen.shot("change_location_hint");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("country-np-NL")));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("change-location-main")));
  last = expectSwitches(5);
  EXPECT_EQ(last.value("kind", ""), "exit") << last.dump();
  EXPECT_EQ(last.value("cid", ""), "s-ams") << last.dump();
  ASSERT_TRUE(ui.waitGone("changeLocationPage", 60000)) << shown() << output.toStdString();
  ASSERT_NO_FATAL_FAILURE(expectExit(kSecondSource));
  EXPECT_EQ(theTrial()["status"].value("switches_left", 0), leftBefore - 1);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto exit = ui.find("nopay-settings-exit");
        return exit && exit->text == "Amsterdam";
      },
      30000))
      << shown();
  screen.shot("settings_after_change_location");

  // The server asks to wait 42 s: the IPv6 switch fails and says so.
  backend->fault({{"route", "POST /nopay/switch"},
                  {"status", 429},
                  {"body", {{"error_code", "rate_limited"}, {"retry_after_seconds", 42}}}});
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-ipv6-tile-switch")));
  std::optional<UiItem> snack;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        snack = ui.find("snackBarText");
        return snack && snack->text.contains("42");
      },
      60000))
      << (snack ? snack->text.toStdString() : "no snackbar") << " " << shown();
  screen.shot("settings_switch_wait");
  ASSERT_NO_FATAL_FAILURE(expectSettled());
  EXPECT_EQ(theTrial()["switches"].size(), 5u) << "the refused switch changed nothing";
  ASSERT_NO_FATAL_FAILURE(expectExit(kSecondSource));

  // The last minute's sheet, then the end: the page goes, home and the
  // ended page stay.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-last-later", 240000)));
  ASSERT_TRUE(ui.waitFor("nopay-ended-page", 240000)) << shown() << output.toStdString();
  ASSERT_TRUE(ui.waitGone("nopay-settings-page", 30000)) << shown();
  EXPECT_TRUE(ui.find("homePage")) << shown();
  screen.shot("settings_closed_at_the_end");
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
