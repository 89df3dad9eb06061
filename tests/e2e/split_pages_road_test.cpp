// The split routing pages in the real program under Xvfb, in the bed of
// app_bed.h: the account's split rules name an exit it no longer has, so
// home shows the missing-exit card; its button opens the location split
// page with the missing exit marked. A profile signed with a routing plan
// that blocks a name: connected from home, curl of that name gets the block
// page, and the banner of the block opens the blocked sites. Clicks come
// from outside the program; each state is kept as a screenshot. The
// location split's own screens (rules, the preset library, a custom preset
// refused for its line, the app route editor over the user's desktop
// entries, the empty blocked sites) are driven by their controls' names,
// read off the window by the map probe, and the preset library, the custom
// preset, the app route editor, the destination picker, the split exit's
// panel and the restart's question are held to the layout check.

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_layout_check.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class SplitPagesRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(appLibrary, "sp7"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  QProcessEnvironment display() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    return env;
  }
  // The centre row of the first filled blue button at column `x`, from `fromY` down.
  static int blueButton(const QImage& image, int x, int fromY) {
    int start = -1;
    for (int y = fromY; y < image.height(); ++y) {
      const QColor c = image.pixelColor(x, y);
      const bool blue = c.blue() > 200 && c.red() < 120 && c.blue() - c.red() > 120;
      if (blue && start < 0) start = y;
      if (!blue && start >= 0) {
        if (y - start >= 24) return (start + y) / 2;
        start = -1;
      }
    }
    return -1;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/split_pages";
  XServer x;
  const char* appLibrary = TOLVAN_APP;
  RoadScreen screen{x, kShots};
};

TEST_F(SplitPagesRoad, TheMissingExitCardOpensTheLocationSplitPage) {
  Json services = account()["services"];
  services[0]["split_tunneling"] = true;
  backend->patchAccount(
      {{"services", services}, {"split", {{"entry_service_id", kService}, {"others", "707"}}}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 60000))
      << output.toStdString();
  const QImage home = screen.shotWhen("home_missing_card", [](const QImage& i) {
    return blueButton(i, i.width() / 2, i.height() / 2) > 0;
  });
  const int button = blueButton(home, home.width() / 2, home.height() / 2);
  ASSERT_GT(button, 0) << "no missing-exit card on home";
  output.clear();
  ASSERT_TRUE(x.click(home.width() / 2, button));
  ASSERT_TRUE(program.waitFor(running, output, "[split] location page shown", 60000))
      << output.toStdString();
  screen.shotWhenStill("location_split_page");
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/LocationSplitPage.qml"))
      << "the page loads without a QML warning\n"
      << output.toStdString();

  // The rest still goes to the lost exit: the save is refused before anything is sent.
  const QImage page = screen.shot("location_split_page");
  const int save = blueButton(page, page.width() / 2, page.height() * 3 / 4);
  ASSERT_GT(save, 0) << "no save button";
  // Saves of the routing, not other settings the program may write meanwhile.
  const auto savesAndPuts = [&] {
    size_t n = 0;
    std::string all;
    for (const auto& e : backend->log()) {
      if (e.value("method", "") != "PUT") continue;
      const std::string path = e.value("path", "");
      all += path + "\n";
      n += path.rfind("/split-tunneling", 0) == 0;
    }
    return std::pair{n, all};
  };
  const size_t puts = savesAndPuts().first;
  ASSERT_TRUE(x.click(page.width() / 2, save));
  ASSERT_TRUE(
      program.waitFor(running, output, "[split] save ended: location_split_save_failed", 30000))
      << output.toStdString();
  screen.shot("location_split_unavailable");
  const auto [after, allPuts] = savesAndPuts();
  EXPECT_EQ(after, puts) << allPuts;
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

class BlockedSitesRoad : public SplitPagesRoad {
 protected:
  // The power ring's top and bottom on the centre column: the first and
  // last light pixels between the title and the protocol pill.
  static std::pair<int, int> ringSpan(const QImage& idle) {
    int top = -1, bottom = -1;
    for (int y = 100; y < 410 && y < idle.height(); ++y) {
      if (idle.pixelColor(idle.width() / 2, y).lightness() < 180) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    return {top, bottom};
  }
  // Pixels of the block banner's dark red at the top of the window.
  static int bannerPixels(const QImage& image) {
    int n = 0;
    for (int y = 12; y < 60 && y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        n += std::abs(c.red() - 0x3a) + std::abs(c.green() - 0x14) + std::abs(c.blue() - 0x18) < 24;
      }
    return n;
  }
  std::string inClient(const std::vector<std::string>& args) const {
    std::string out;
    ns.host->run(args, &out);
    return out;
  }
};

TEST_F(BlockedSitesRoad, ABlockedNameGetsTheBlockPageAndItsBannerOpensTheBlockedSites) {
  backend->patchAccount(
      {{"orvix_routing",
        Json::parse(R"({"revision":3,"entry_service_id":"101","rules":[)"
                    R"({"domains":["blocked.example"],"destination":"block"}],"others":"101"})")}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 60000))
      << output.toStdString();
  const QImage idle = screen.shotWhen("blocked_idle", [](const QImage& i) {
    const auto ring = ringSpan(i);
    return ring.second - ring.first > 100;
  });
  const auto ring = ringSpan(idle);
  ASSERT_GT(ring.second - ring.first, 100) << "no power ring on the home page";
  ASSERT_TRUE(x.click(idle.width() / 2, (ring.first + ring.second) / 2));
  ASSERT_TRUE(program.waitFor(running, output, "started, tunnel=", 90000))
      << output.toStdString() << program.bridgeLog();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));

  // The plan's names get fake addresses from the tunnel's DNS service, and
  // plain HTTP to them the redirect to the block page.
  auto block = [&](const std::string& host) {
    std::string fake;
    EXPECT_TRUE(waitUntil([&] {
      fake = inClient({"dig", "@10.203.0.1", "+short", "+time=3", "+tries=1", host});
      while (!fake.empty() && (fake.back() == '\n' || fake.back() == ' ')) fake.pop_back();
      return fake.rfind("198.1", 0) == 0;
    })) << host
        << ": " << fake;
    return inClient({"curl", "-s", "-i", "--noproxy", "*", "--max-time", "15", "--resolve",
                     host + ":80:" + fake, "http://" + host + "/"});
  };
  const std::string head = block("blocked.example");
  EXPECT_EQ(head.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("host=blocked.example"), std::string::npos) << head;

  // The banner shows a site blocked after its watch began (what the history
  // held at its first read never shows): new names are blocked until one
  // shows. A click on it opens the blocked sites, which list it.
  QImage banner;
  for (int i = 1; i <= 20 && bannerPixels(banner) <= 2000; ++i) {
    block("n" + std::to_string(i) + ".blocked.example");
    // The banner's watch reads the history every 3 s.
    QElapsedTimer clock;
    clock.start();
    do {
      banner = screen.shot("blocked_banner");
    } while (bannerPixels(banner) <= 2000 && clock.elapsed() < 4000);
  }
  ASSERT_GT(bannerPixels(banner), 2000) << "no block banner";
  output.clear();
  ASSERT_TRUE(x.click(40, 30));
  ASSERT_TRUE(program.waitFor(running, output, "[split] blocked sites page shown", 30000))
      << output.toStdString();
  // Newest first: the first name blocked is the list's last.
  ASSERT_TRUE(program.waitFor(running, output, "[split] blocked sites listed: n", 30000))
      << output.toStdString();
  ASSERT_TRUE(program.waitFor(running, output, ".blocked.example,blocked.example\n", 30000))
      << output.toStdString();
  // The page slides in: kept once two shots in a row agree.
  screen.shotWhenStill("blocked_sites_page");
  output += running.readAll();
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// The location split's own screens, reached from home and driven by the
// names of their controls, which the map probe reads off the window.
class SplitScreensRoad : public SplitPagesRoad {
 protected:
  SplitScreensRoad() { appLibrary = UI_MAP_PROBE; }
  void TearDown() override {
    if (running.state() != QProcess::NotRunning) {
      running.kill();
      running.waitForFinished(10000);
    }
    SplitPagesRoad::TearDown();
  }
  // Two programs a user could route, as the user's own desktop entries list them.
  void writeDesktopEntries() const {
    const QString data = program.home.path();
    QDir().mkpath(data + "/applications");
    const auto entry = [&](const QString& file, const QString& name, const QString& exec) {
      QFile out(data + "/applications/" + file);
      EXPECT_TRUE(out.open(QIODevice::WriteOnly));
      out.write(("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + " %U\n")
                    .toUtf8());
    };
    entry("route-browser.desktop", "Route Browser", "/usr/bin/curl");
    entry("route-tool.desktop", "Route Tool", "/usr/bin/python3");
  }
  // The item, scrolled into the window if the page holds it further down.
  std::optional<UiItem> reach(const QString& name) {
    return wheelTo(ui, x, name, "locationSplitPage", {.bottom = 640});
  }
  void click(const std::optional<UiItem>& item) {
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(x.click(item->rect.center().x(), item->rect.center().y()));
  }

  // What the program printed so far, the unread rest included.
  const QByteArray& printed() {
    output += running.readAllStandardOutput();
    output += running.readAllStandardError();
    return output;
  }

  UiMap ui;
  QProcess running;
  QByteArray output;
};

TEST_F(SplitScreensRoad, RulesPresetsACustomPresetAppRoutesAndBlockedSites) {
  Json services = account()["services"];
  services[0]["split_tunneling"] = true;
  const Json presets = Json::array(
      {{{"id", "work"}, {"name", "Work sites"}, {"domains", Json::array({"work.example"})}},
       {{"id", "ads"}, {"name", "Adverts"}, {"domains", Json::array({"ads.example"})}}});
  const Json rules = Json::array({{{"preset_id", "work"}, {"destination", kService}},
                                  {{"preset_id", "ads"}, {"destination", "block"}}});
  backend->patchAccount({{"services", services},
                         {"split",
                          {{"entry_service_id", kService},
                           {"others", "707"},
                           {"presets", presets},
                           {"rules", rules}}}});
  QProcessEnvironment env = display();
  ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
  writeDesktopEntries();
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 60000))
      << output.toStdString();

  // Home's missing-exit card opens the page: the rules, the block among them.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("split-missing-card-open")));
  ASSERT_TRUE(ui.waitSettled("locationSplitPage"));
  ASSERT_TRUE(ui.find("split-missing-banner")) << "the lost exit is marked";
  screen.shot("location_split_rules");

  // A new rule picks from the preset library.
  ASSERT_NO_FATAL_FAILURE(click(reach("location-split-add")));
  ASSERT_TRUE(ui.waitSettled("locationSplitPresetPicker"));
  screen.shot("location_split_preset_picker");
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, kShots, "preset_picker_layout"));
  ASSERT_TRUE(x.key("Escape"));
  ASSERT_TRUE(ui.waitGone("locationSplitPresetPicker"));

  // A custom preset with a line that is no network or domain is refused at save.
  ASSERT_NO_FATAL_FAILURE(click(reach("location-split-custom")));
  ASSERT_TRUE(ui.waitSettled("customPresetName"));
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, kShots, "custom_preset_layout"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("customPresetName")));
  ASSERT_TRUE(x.type("Mine"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("customPresetEntries")));
  ASSERT_TRUE(x.type("example.org"));
  ASSERT_TRUE(x.key("Return"));
  ASSERT_TRUE(x.type("not a domain!"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("customPresetSave")));
  const auto error = ui.waitFor("customPresetEntriesError");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->text.isEmpty());
  screen.shot("custom_preset_invalid_line");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("pageBack")));
  ASSERT_TRUE(ui.waitGone("customPresetPage"));

  // The app route editor lists the desktop's programs by their paths.
  ASSERT_TRUE(ui.waitSettled("locationSplitPage"));
  ASSERT_NO_FATAL_FAILURE(click(reach("location-split-add-apps")));
  ASSERT_TRUE(ui.waitSettled("appRoutePresetEditorPage"));
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, kShots, "app_route_editor_layout"));
  // Running programs share the list: the search finds the entry by its name.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("app-routes-search")));
  ASSERT_TRUE(x.type("Route Browser"));
  const QString curl = QFileInfo("/usr/bin/curl").canonicalFilePath();
  ASSERT_TRUE(ui.waitFor("app-routes-item-" + curl)) << output.toStdString();
  ASSERT_TRUE(ui.waitGone("app-routes-item-" + QFileInfo("/usr/bin/bash").canonicalFilePath()));
  screen.shot("app_route_editor");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("pageBack")));
  ASSERT_TRUE(ui.waitGone("appRoutePresetEditorPage"));

  // With a block rule the page offers the blocked sites: none yet.
  ASSERT_TRUE(ui.waitSettled("locationSplitPage"));
  ASSERT_NO_FATAL_FAILURE(click(reach("location-split-blocked-sites")));
  ASSERT_TRUE(ui.waitSettled("blockedSitesEmpty"));
  screen.shot("blocked_sites_empty");
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// With 8 destinations and more the picker offers a search, which narrows
// the list to the matching locations.
TEST_F(SplitScreensRoad, ThePickerSearchesItsDestinationsFromEightOn) {
  Json services = account()["services"];
  services[0]["split_tunneling"] = true;
  const char* cities[] = {"Helsinki", "Madrid", "Oslo", "Paris", "Rome", "Vienna", "Warsaw"};
  for (int i = 0; i < 7; ++i) {
    Json s = services[0];
    s["id"] = std::to_string(102 + i);
    s["location"] = cities[i];
    s["label"] = cities[i];
    s.erase("split_tunneling");
    services.push_back(s);
  }
  backend->patchAccount(
      {{"services", services}, {"split", {{"entry_service_id", kService}, {"others", "707"}}}});
  QProcessEnvironment env = display();
  ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 60000))
      << output.toStdString();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("split-missing-card-open")));
  ASSERT_TRUE(ui.waitSettled("locationSplitPage"));

  ASSERT_NO_FATAL_FAILURE(click(reach("destination-others")));
  const auto search = ui.waitSettled("locationSplitSearch");
  ASSERT_TRUE(search);
  ASSERT_TRUE(ui.find("pick-102") && ui.find("pick-103")) << "both cities listed before the search";
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, kShots, "destination_picker_layout"));
  ASSERT_NO_FATAL_FAILURE(click(search));
  ASSERT_TRUE(x.type("Helsin"));
  ASSERT_TRUE(ui.waitGone("pick-103"));
  ASSERT_TRUE(ui.waitFor("pick-102"));
  for (const char* other : {"pick-104", "pick-105", "pick-106", "pick-107", "pick-108"})
    EXPECT_FALSE(ui.find(other)) << other;
  screen.shot("location_split_picker_search");
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// A service whose split exit is down: home's card opens its settings, which
// show the repair panel with the exit's name and the steps.
TEST_F(SplitScreensRoad, TheSplitExitCardOpensTheSettingsWithTheRepairPanel) {
  Json services = account()["services"];
  Json exit = services[0];
  exit["id"] = "102";
  exit["location"] = "Helsinki";
  exit["label"] = "Helsinki";
  services[0]["split_exit"] = {{"state", "down"}, {"entry", kService}, {"via", "102"}};
  services.push_back(exit);
  backend->patchAccount({{"services", services}});
  QProcessEnvironment env = display();
  ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 60000))
      << output.toStdString();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("split-exit-card-open")));
  ASSERT_TRUE(ui.waitSettled("split-exit-panel"));
  const auto body = ui.find("split-exit-panel-body");
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->text.contains("Helsinki")) << body->text.toStdString();
  EXPECT_TRUE(ui.find("split-exit-restart") && ui.find("split-exit-change-ip") &&
              ui.find("split-exit-change-location"));
  screen.shot("server_settings_split_exit_panel");
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, kShots, "split_exit_panel_layout"));
  // The restart step asks, then the page follows the restart until the server is back.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("split-exit-restart")));
  ASSERT_TRUE(ui.waitSettled("restart-vpn-confirm"));
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, kShots, "restart_confirm_layout"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("restart-vpn-confirm")));
  // The status line sits under the actions, below the window's fold: the page scrolls to it.
  ASSERT_TRUE(ui.waitGone("restart-vpn-confirm"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto line = ui.find("restart-vpn-status");
        if (!line) x.wheelDown(200, 400);
        return line && line->text == "The server has restarted.";
      },
      60000))
      << "the restart never came back";
  screen.shot("server_settings_restart_done");
  for (int i = 0; i < 40 && !ui.find("split-exit-change-ip"); ++i) ASSERT_TRUE(x.wheelUp(200, 400));
  // The change of IP asks first, as the page's own button does; pressed once the scroll stops.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("split-exit-change-ip")));
  ASSERT_TRUE(ui.waitSettled("change-ip-confirm"));
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// Only the assistant opens the split tunnelling page, so the road has the
// probe make it, with the model it makes for itself, over the window. Its
// connect is the real one: the Xray engine does not ship, so it fails with
// "engine not installed", which the page's failure and its event carry.
TEST_F(SplitScreensRoad, TheSplitTunnelingPageConnectsAndTellsOfTheMissingEngine) {
  Json services = account()["services"];
  const std::string exit =
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@x.example.net:443?security=tls#X";
  services[0]["protocols"].push_back(
      {{"id", "vless"}, {"name", "vless"}, {"artefacts", {{"client_url_txt", base64(exit)}}}});
  // A second own location, the exit of the rule.
  Json second = services[0];
  second["id"] = "102";
  second["location"] = "Helsinki";
  second["label"] = "Service 102";
  services.push_back(second);
  const Json rules = Json::array({{{"id", "r1"},
                                   {"service_id", kService},
                                   {"target", "via.example"},
                                   {"target_type", "domain"},
                                   {"action", "relay"},
                                   {"destination_type", "service"},
                                   {"destination_service_id", "102"}}});
  backend->patchAccount({{"services", services}, {"routing_rules", rules}});
  QProcessEnvironment env = display();
  ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
  ASSERT_TRUE(program.start(running, ns.host->name(), env));
  ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 60000))
      << output.toStdString();

  ASSERT_TRUE(
      ui.open("import QtQuick\nimport Tolvan.Pages\n"
              "SplitTunnelingPage { model: SplitTunnelingPageModel {} }\n"));
  ASSERT_TRUE(ui.waitSettled("split-tunnel-rule-r1")) << output.toStdString();
  screen.shot("split_tunneling_rules");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("split-tunnel-connect")));
  // The selected protocol is the core's, which the Xray engine replaces: the page asks first.
  const auto proceed = ui.waitFor("split-tunnel-protocol-switch-continue", 30000);
  ASSERT_TRUE(proceed) << output.toStdString();
  screen.shot("split_tunneling_protocol_switch");
  ASSERT_NO_FATAL_FAILURE(click(proceed));
  std::optional<UiItem> status;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        status = ui.find("split-tunnel-status");
        return status && status->text == "Could not connect with these rules";
      },
      90000))
      << (status ? status->text.toStdString() : "no status") << "\n"
      << output.toStdString() << program.bridgeLog();
  screen.shot("split_tunneling_connect_failed");
  std::vector<Json> failed;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !(failed = storedNamed("split_connect_failed")).empty(); }, 120000))
      << "no split_connect_failed event\n"
      << (output + running.readAll()).toStdString()
      << backend->call("GET", "/_testbed/events").dump();
  const Json props = failed.front()["props"];
  EXPECT_EQ(props.value("protocol", ""), "xray") << props.dump();
  EXPECT_NE(props.value("detail", "").find("engine not installed"), std::string::npos)
      << props.dump();
  EXPECT_EQ(props.value("rules", 0), 1) << props.dump();
  EXPECT_FALSE(printed().contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
