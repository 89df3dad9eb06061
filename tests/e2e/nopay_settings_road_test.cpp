// A running test's server settings in the real program under Xvfb, in the
// bed of nopay_bed.h. A guest's press on the ring starts the test; the gear
// of the trial's row on home opens its settings page. The node answers at
// two addresses, which are the test's two exits: flows of a carrier that
// reached the second one leave the node from a second source address, and a
// server in the target namespace answers curl with the address it sees. Each
// route switch of the page re-routes the test at the backend and brings the
// tunnel up again; the change-location page moves the exit to the other
// address; the best-location test measures HTTPS probes of the test's
// places through the tunnel, each answering after its own delay and one not
// at all, and applying the faster place moves the exit back; its full check
// downloads from the backend's measurement point behind the node, through
// the tunnel; a switch refused with a wait names its seconds; a status
// without IPv6 shows the tile's hint; the test's end closes the page. Each
// step is kept as a screenshot.

#include <QDir>
#include <QProcess>

#include "tests/e2e/trial_road_bed.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

constexpr const char* kSecondNode = "10.236.0.3";
// Where flows leave the node for the target, per exit.
constexpr const char* kFirstSource = "203.0.113.201";
constexpr const char* kSecondSource = "203.0.113.202";

// The places' latency probes: HTTPS that answers after the milliseconds in
// the file "delay-<address>", or never.
constexpr const char* kProbeScript = R"py(
import http.server, os, ssl, sys, threading, time
folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
class Probe(http.server.BaseHTTPRequestHandler):
    def answer(self):
        delay = os.path.join(folder, "delay-" + self.server.server_address[0])
        if not os.path.exists(delay):
            time.sleep(60)
            return
        time.sleep(int(open(delay).read()) / 1000)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        return b"ok"
    def do_HEAD(self):
        self.answer()
    def do_GET(self):
        body = self.answer()
        if body: self.wfile.write(body)
    def log_message(self, *args): pass
def serve(address):
    server = http.server.ThreadingHTTPServer((address, 443), Probe)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()
for a in sys.argv[4:]:
    threading.Thread(target=serve, args=(a,), daemon=True).start()
threading.Event().wait()
)py";
// Frankfurt's, Amsterdam's and Helsinki's probe.
constexpr const char* kProbes[] = {"203.0.113.81", "203.0.113.82", "203.0.113.83"};
// The backend's measurement point, in the target namespace: only the tunnel reaches it.
constexpr const char* kSpeedPoint = "203.0.113.90";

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

class NopaySettingsRoad : public TrialRoadBed {
 protected:
  NopaySettingsRoad() : TrialRoadBed(TOLVAN_ARTEFACT_DIR "/nopay_settings") {}
  void SetUp() override {
    nodeSecondAddress = kSecondNode;
    speedPoints = {std::string(kSpeedPoint) + "@target"};
    ASSERT_NO_FATAL_FAILURE(makeTrialRoadBed("nsr"));
    if (IsSkipped()) return;
    ASSERT_EQ(target->run({"ip", "addr", "add", std::string(kSpeedPoint) + "/32", "dev", "tvt1"}),
              0);
    // Slow enough for the download view to be seen, fast enough for the test's minutes.
    backend->call("POST", "/_testbed/speed-points",
                  {{"point", 0}, {"switches", {{"rate_mbps", 100}}}});
    ASSERT_EQ(
        ns.peer->run({"ip", "addr", "add", std::string(kSecondSource) + "/24", "dev", "tvt0"}), 0);
    sshd->setNodeConfig(std::string("carrier_sources=") + kNode + "@" + kFirstSource + "," +
                        kSecondNode + "@" + kSecondSource + "\n");
    probesDir = sitesDir.parent_path() / "probes";
    fs::create_directories(probesDir);
    ASSERT_NO_FATAL_FAILURE(probes.start(
        *target, "tvt1", probesDir, ns.host->etcFolder(),
        std::vector<std::string>(std::begin(kProbes), std::end(kProbes)), kProbeScript));
    // Helsinki never answers.
    setDelay(0, 400);
    setDelay(1, 40);
    who = std::make_unique<Background>(
        *target, std::vector<std::string>{"python3", "-c", kWhoScript, kTarget});
    const auto single = [&](const char* cid, const char* host, const char* country,
                            const char* countryName, const char* city, const char* region,
                            int probe) {
      return Json{{"cid", cid},
                  {"label", std::string(cid).substr(2) + "-1"},
                  {"host", host},
                  {"node_host", host},
                  {"port", sshd->port()},
                  {"country", country},
                  {"country_name", countryName},
                  {"city_name", city},
                  {"region", region},
                  {"probe_url", std::string("https://") + kProbes[probe] + "/p"}};
    };
    const Json singles =
        Json::array({single("s-fra", kNode, "de", "Germany", "Frankfurt", "fra.test", 0),
                     single("s-ams", kSecondNode, "nl", "Netherlands", "Amsterdam", "ams.test", 1),
                     single("s-hel", kNode, "fi", "Finland", "Helsinki", "hel.test", 2)});
    ASSERT_NO_FATAL_FAILURE(signOutSession());
    backend->patchAccount(
        {{"services", Json::array()},
         {"nopay_need_key", false},
         {"trial_offers",
          {{"default", {{"eligible", true}, {"price", "4.99"}, {"months", 1}, {"days", 7}}}}},
         {"nopay_audience", "guest"},
         {"nopay_price_hint",
          {{"route", "gateway"},
           {"currency", "USD"},
           {"one", "4.99"},
           {"pair", "7.99"},
           {"trial_days", 7},
           {"trial_available", true}}},
         // Five minutes from each confirm: the road's steps take about 80 s
         // here and must end before the last minute on a busy machine too,
         // until the road brings the end near itself.
         {"nopay_minutes", 5},
         {"nopay_allowed_s", 300},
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
         {"nopay_ipv6", {{"available", true}, {"enabled", false}}},
         // The exit switch rotates the test's key.
         {"nopay_authorized_keys", sshd->dir() + "/authorized_keys"}});
  }

  std::string where(const QString& name) const {
    const auto item = ui.find(name);
    if (!item) return " no " + name.toStdString();
    const QRect r = item->rect;
    return " " + name.toStdString() + "@" + std::to_string(r.x()) + "," + std::to_string(r.y()) +
           " " + std::to_string(r.width()) + "x" + std::to_string(r.height());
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
  // Presses `name` until the trial holds `n` switches: a press while the
  // page still lays itself out may land beside the control.
  Json switchBy(const QString& name, std::size_t n) {
    (void)clickUntil(
        x, [&] { return ui.waitSettled(name); },
        [&] {
          return QTest::qWaitFor(
              [&] { return theTrial().value("switches", Json::array()).size() >= n; }, 8000);
        },
        3);
    return expectSwitches(n);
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
    (void)ui.settled("nopay-settings-page", 10000);
  }

  // From the guest's press on the ring to a running test whose flows leave
  // from the first exit.
  void startTheTest() {
    ASSERT_NO_FATAL_FAILURE(startAtHome());
    ASSERT_NO_FATAL_FAILURE(ringToRunning());
    ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));
    ASSERT_TRUE(ui.waitGone("nopay-picking-page", 60000)) << shown();
  }

  // The gear of the trial's row on home, brought into the sheet's view and
  // pressed until the settings page opens.
  void openSettings() {
    const auto gear = [&]() -> std::optional<UiItem> {
      // The row is wheeled to, not the gear: every row of the list has a gear of that name.
      const auto row = wheelTo(ui, x, "nopay-trial-row", "homePage",
                               {.top = 60, .bottom = 715, .at = {200, 690}});
      const auto item = row ? inside("location-tile-trailing", row->rect) : std::nullopt;
      if (item && item->rect.top() > 60 && item->rect.bottom() < 715) return item;
      return std::nullopt;
    };
    const auto gearShown = [&] {
      const auto item = gear();
      if (!item) screen.shot("home_no_gear");
      return item;
    };
    (void)clickUntil(
        x, gearShown,
        [&] {
          return QTest::qWaitFor([&] { return ui.find("nopay-settings-page").has_value(); }, 5000);
        },
        5);
    ASSERT_TRUE(ui.waitSettled("nopay-local-direct-switch"))
        << shown() << where("nopay-trial-row") << where("location-tile-trailing")
        << output.toStdString();
  }

  void setDelay(int probe, int ms) const {
    std::ofstream(probesDir / (std::string("delay-") + kProbes[probe])) << ms;
  }
  void TearDown() override {
    probes.stop();
    NopayBed::TearDown();
  }
  // The item, wheeled into the window when `page` holds it further down.
  std::optional<UiItem> reach(const QString& name, const QString& page) {
    return wheelTo(ui, x, name, page, {.top = 60, .bottom = 700});
  }

  // From the settings page to the best-location test's intro.
  void openBestLocation() {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-change-location")));
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("find-best-location")));
    ASSERT_TRUE(ui.waitSettled("nopay-best-start")) << shown();
  }
  // A shot of the view `name` once it shows (with the item `with`, when
  // given), which must still show after the shot: something the test holds
  // keeps it up.
  void shotWhileShown(const QString& name, const std::string& shot, const QString& with = {},
                      int limitMs = 60000) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.find(name) && (with.isEmpty() || ui.find(with)); },
                                limitMs))
        << shown() << output.toStdString();
    screen.shot(shot);
    EXPECT_TRUE(ui.find(name)) << "the view went during its shot " << shot;
  }
  // The `n`th best-location run's start and end events, once both reached the backend.
  std::pair<Json, Json> expectRun(std::size_t n) {
    std::vector<Json> started, finished;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          started = storedNamed("nopay_best_location_started");
          finished = storedNamed("nopay_best_location_finished");
          return started.size() >= n && finished.size() >= n;
        },
        120000))
        << started.size() << " starts, " << finished.size() << " ends";
    EXPECT_EQ(finished.size(), n) << "one end per run";
    if (started.size() < n || finished.size() < n) return {};
    return {started[n - 1], finished[n - 1]};
  }

  TraceService probes;
  fs::path probesDir;
  std::unique_ptr<Background> who;
};

TEST_F(NopaySettingsRoad, EachSwitchReRoutesTheRunningTestUntilItsEndClosesThePage) {
  ASSERT_NO_FATAL_FAILURE(startTheTest());
  // Three exit switches: the change of location, the best place, and one
  // left for the full check's page, which needs a switch to offer.
  backend->call("POST", "/_testbed/nopay/status", {{"status", {{"switches_left", 3}}}});
  screen.shot("home_running");
  ASSERT_NO_FATAL_FAILURE(openSettings());
  const auto header = ui.find("nopay-settings-exit");
  ASSERT_TRUE(header) << shown();
  EXPECT_EQ(header->text, "Frankfurt");
  EXPECT_TRUE(ui.find("nopay-pair-entry")) << "the status offers the pair";
  screen.shot("settings_cards");

  // Local direct: a new connect for the same exit, and the tunnel carries again.
  Json last = switchBy("nopay-local-direct-switch", 1);
  EXPECT_EQ(last.value("kind", ""), "local_direct") << last.dump();
  EXPECT_TRUE(last.value("local_direct", false)) << last.dump();
  ASSERT_NO_FATAL_FAILURE(expectSettled());
  EXPECT_TRUE(theTrial()["status"].value("ru_direct", false));
  ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));
  screen.shot("settings_local_direct_on");

  // The pair entry on, then off again.
  last = switchBy("nopay-pair-entry-switch", 2);
  EXPECT_EQ(last.value("kind", ""), "route") << last.dump();
  EXPECT_TRUE(last.value("pair", false)) << last.dump();
  ASSERT_NO_FATAL_FAILURE(expectSettled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui.find("nopay-settings-entry").has_value(); }, 30000))
      << "the header names the entry: " << shown();
  EXPECT_EQ(theTrial()["status"].value("mode", ""), "pair");
  ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));
  screen.shot("settings_pair_on");
  last = switchBy("nopay-pair-entry-switch", 3);
  EXPECT_FALSE(last.value("pair", true)) << last.dump();
  ASSERT_NO_FATAL_FAILURE(expectSettled());
  EXPECT_EQ(theTrial()["status"].value("mode", ""), "single");
  ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));

  // IPv6 on: the page says it was applied.
  last = switchBy("nopay-ipv6-tile-switch", 4);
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
  ASSERT_TRUE(ui.waitGone("changeLocationPage", 60000))
      << shown() << output.toStdString() << sshd->log() << program.bridgeLog();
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

  // The best-location test from the change-location page: Frankfurt answers
  // fastest now, Helsinki not at all, and its silent probe holds the
  // measuring view; applying Frankfurt moves the exit back.
  setDelay(0, 40);
  setDelay(1, 400);
  ASSERT_NO_FATAL_FAILURE(openBestLocation());
  screen.shot("best_intro");
  // Held to the layout and keyboard check; Esc leaves it for change location.
  expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/nopay_settings", "best_intro_layout");
  ASSERT_TRUE(x.key("Escape"));
  ASSERT_TRUE(ui.waitGone("nopay-best-start")) << "Esc kept the best-location page; " << shown();
  ASSERT_TRUE(ui.waitSettled("find-best-location")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("find-best-location")));
  ASSERT_TRUE(ui.waitSettled("nopay-best-start")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-best-start")));
  // Frankfurt and Amsterdam answered; Helsinki keeps the run measuring.
  ASSERT_NO_FATAL_FAILURE(
      shotWhileShown("nopay-best-measuring", "best_measuring", "nopay-best-row-s-ams"));
  ASSERT_TRUE(ui.waitFor("nopay-best-results", 120000)) << shown() << output.toStdString();
  ASSERT_TRUE(ui.waitSettled("nopay-best-row-s-fra-fastest")) << shown();
  EXPECT_TRUE(ui.find("nopay-best-row-s-ams-current")) << shown();
  EXPECT_TRUE(ui.find("nopay-best-row-s-hel")) << "the silent place has its row: " << shown();
  EXPECT_TRUE(ui.find("nopay-best-via")) << "measured through the tunnel: " << shown();
  screen.shot("best_results");
  ASSERT_NO_FATAL_FAILURE(click(reach("nopay-best-apply", "nopay-best-results")));
  last = expectSwitches(6);
  EXPECT_EQ(last.value("kind", ""), "exit") << last.dump();
  EXPECT_EQ(last.value("cid", ""), "s-fra") << last.dump();
  // Both pages close with the switch.
  ASSERT_TRUE(ui.waitGone("nopay-best-results", 60000)) << shown();
  ASSERT_TRUE(ui.waitGone("changeLocationPage", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));
  ASSERT_TRUE(ui.waitSettled("nopay-settings-page")) << shown();
  screen.shot("settings_after_best_location");
  // The page's first start still hopes for the bypass; its end knows the
  // probes went through the tunnel.
  const auto run = expectRun(1);
  EXPECT_EQ(run.first["props"].value("via", ""), "bypass") << run.first.dump();
  EXPECT_FALSE(run.first["props"].value("full", true)) << run.first.dump();
  EXPECT_EQ(run.second["props"].value("result", ""), "done") << run.second.dump();
  EXPECT_EQ(run.second["props"].value("via", ""), "tunnel") << run.second.dump();
  EXPECT_EQ(run.second["props"].value("best", ""), "fra-1") << run.second.dump();

  // The full check: after the latencies, each answering country's place
  // downloads from the measurement point the backend leases, through the
  // tunnel, so the point sees the exit's source address.
  ASSERT_NO_FATAL_FAILURE(openBestLocation());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-best-full-speed")));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-best-start")));
  ASSERT_NO_FATAL_FAILURE(shotWhileShown("nopay-best-download", "best_download", {}, 120000));
  ASSERT_TRUE(ui.waitFor("nopay-best-results", 120000)) << shown() << output.toStdString();
  EXPECT_FALSE(ui.find("nopay-best-fallback")) << "a download was valid: " << shown();
  screen.shot("best_results_full");
  expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/nopay_settings", "best_results_layout");
  const auto full = expectRun(2);
  EXPECT_EQ(full.first["props"].value("via", ""), "bypass") << "a new page's probe starts over";
  EXPECT_TRUE(full.first["props"].value("full", false)) << full.first.dump();
  const Json& ended = full.second["props"];
  EXPECT_EQ(ended.value("result", ""), "done") << ended.dump();
  EXPECT_EQ(ended.value("via", ""), "tunnel") << ended.dump();
  EXPECT_EQ(ended.value("speed_measured", 0), 2) << "Frankfurt and Amsterdam: " << ended.dump();
  EXPECT_EQ(ended.value("speed_failed", -1), 0) << ended.dump();
  EXPECT_TRUE(ended.contains("best_mbps")) << ended.dump();
  const Json points = backend->call("GET", "/_testbed/speed-points");
  ASSERT_EQ(points.size(), 1u) << points.dump();
  int downloads = 0;
  for (const auto& entry : points[0]["log"]) {
    EXPECT_EQ(entry.value("peer", ""), kFirstSource) << entry.dump();
    if (entry.value("target", "").starts_with("/download?bytes=") && entry["status"] == 200)
      ++downloads;
  }
  // A warm-up and a timed download per place.
  EXPECT_EQ(downloads, 4) << points.dump();
  EXPECT_TRUE(QTest::qWaitFor([&] { return backend->account()["speed_leases"].empty(); }, 30000))
      << "every lease was given back: " << backend->account()["speed_leases"].dump();
  // Back without a switch, through both pages.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-best-back")));
  ASSERT_TRUE(ui.waitGone("nopay-best-results", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("pageBack")));
  ASSERT_TRUE(ui.waitGone("changeLocationPage", 60000)) << shown();
  ASSERT_TRUE(ui.waitSettled("nopay-settings-page")) << shown();
  EXPECT_EQ(theTrial()["switches"].size(), 6u) << "no switch without an apply";

  // The server asks to wait 42 s: the IPv6 switch fails and says so.
  backend->fault({{"route", "POST /nopay/switch"},
                  {"status", 429},
                  {"body", {{"error_code", "rate_limited"}, {"retry_after_seconds", 42}}}});
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-ipv6-tile-switch")));
  ASSERT_NO_FATAL_FAILURE(expectSnackbarSaying("42", 60000));
  screen.shot("settings_switch_wait");
  ASSERT_NO_FATAL_FAILURE(expectSettled());
  EXPECT_EQ(theTrial()["switches"].size(), 6u) << "the refused switch changed nothing";
  ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));
  EXPECT_TRUE(ui.waitGone("snackBarText", 30000)) << "the snackbar goes by itself";

  // The node loses IPv6: the next switch's status says so, and the tile
  // offers no switch but its hint. The server also brings the test's end
  // near: the switch's answer and its reconnect's confirm carry the new
  // expiry, so the last minute comes at a known time, not five minutes after
  // whichever confirm came last.
  backend->call("POST", "/_testbed/nopay/status",
                {{"status", {{"ipv6", {{"available", false}, {"enabled", false}}}}}});
  ASSERT_EQ(backend->call("POST", "/_testbed/nopay/expiry", {{"in_s", 150}}).value("moved", 0), 1)
      << trials().dump();
  last = switchBy("nopay-local-direct-switch", 7);
  EXPECT_FALSE(last.value("local_direct", true)) << last.dump();
  ASSERT_NO_FATAL_FAILURE(expectSettled());
  ASSERT_TRUE(ui.waitSettled("nopay-ipv6-tile-hint", 30000)) << shown();
  ASSERT_NO_FATAL_FAILURE(expectExit(kFirstSource));
  screen.shot("settings_ipv6_unavailable");

  // The last minute's sheet, then the end: the page goes, the ended page shows.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-last-later", 180000)));
  ASSERT_TRUE(ui.waitFor("nopay-ended-page", 240000)) << shown() << output.toStdString();
  ASSERT_TRUE(ui.waitGone("nopay-settings-page", 30000)) << shown();
  screen.shot("settings_closed_at_the_end");
  ASSERT_NO_FATAL_FAILURE(
      expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/nopay_settings", "ended_layout"));
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
