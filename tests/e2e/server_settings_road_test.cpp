// A service's settings in the real program under Xvfb, in the bed of
// app_bed.h, against the testbed backend's server operations, which move a
// step at each of the program's own polls: from home's tile, a restart
// followed until the server is back, one refused as too soon counting down,
// a quick redeploy followed until the node no longer applies it, IPv6 turned
// on through its applying reads, a change of IP in its cooldown counting
// down, and, on the page opened again, a change of IP that ends the page and
// reloads home. Started for TV, home's protocol row opens the TV protocol page, whose
// choice becomes the row's. A shared-tier, a guest's, a company's, an external
// and a free service show only their own actions. Deleting the connected
// service is refused once with the server's reason, then stops the tunnel
// before the page ends and home's list drops it; an external server is
// deleted the same way. A protocol's file is copied to the X clipboard and
// saved through the window program's save dialog, and the AmneziaWG parameters are
// refused locally, then applied through the server's reads. Each state is kept
// as a screenshot.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

using namespace std::chrono_literals;

class ServerSettingsRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "ss6"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  // The item, scrolled into the window if the page holds it further down or
  // up. The page may still be loading what decides it (the free page's
  // delete button waits for its saved route): the turns' minute covers that.
  std::optional<UiItem> reach(const QString& name, const QString& page, bool up = false) {
    return wheelTo(ui, x, name, page, {.up = up});
  }
  // The free tier's requests and what the program printed, for a failure's
  // message: the free page's items follow its three reads.
  std::string freeCalls() {
    std::string calls;
    for (const auto& entry : backend->log())
      if (entry["path"].get<std::string>().find("free") != std::string::npos)
        calls += entry.dump() + "\n";
    output += running.readAll();
    return calls + output.right(6000).toStdString();
  }
  size_t requests(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const auto& entry : backend->log())
      n += entry["method"] == method && entry["path"] == path;
    return n;
  }
  // The text of `name` once `test` holds for it, scrolling down to find it.
  bool lineReads(const QString& name, const std::function<bool(const QString&)>& test,
                 std::chrono::milliseconds limit = 60s) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < limit.count()) {
      const auto line = ui.find(name);
      if (line && test(line->text)) return true;
      if (!line) x.wheelDown(200, 400);
      QTest::qWait(250);
    }
    return false;
  }
  QString textOf(const QString& name) const {
    const auto item = ui.find(name);
    return item ? item->text : QString();
  }
  // The service of the bed with IPv6 on offer, and the scripts of its operations.
  void prepare(const Json& scripts, const Json& moreProtocols = Json::array()) {
    Json services = account()["services"];
    for (const Json& protocol : moreProtocols) services[0]["protocols"].push_back(protocol);
    services[0]["ipv4"] = "198.51.100.10";
    services[0]["settings"] = {
        {"ip-family", {{"ipv4_enabled", true}, {"ipv6_enabled", false}, {"ipv6_available", true}}}};
    backend->patchAccount({{"services", services}, {"server_ops", {{kService, scripts}}}});
  }
  void script(const Json& scripts) {
    backend->patchAccount({{"server_ops", {{kService, scripts}}}});
  }
  void confirm(const QString& key) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled(key)));
    ASSERT_TRUE(ui.waitGone(key)) << shown();
  }
  // The names shown that start with `prefix`.
  QStringList namesFrom(const QString& prefix) const {
    QStringList names;
    for (const UiItem& item : ui.items())
      if (item.name.startsWith(prefix)) names << item.name;
    return names;
  }
  // The window program's save dialog, once shown: moved into the screen and given the
  // keyboard, so that typing lands in its name field.
  bool saveDialogFocused() const {
    for (int turn = 0; turn < 6; ++turn) {
      if (x.run("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Save", "windowmove",
                            "%1", "0", "0", "windowfocus", "--sync", "%1"}))
        return true;
    }
    return false;
  }
  void openSettings() { ASSERT_NO_FATAL_FAILURE(openSettingsOf("serverSettingsPage")); }
  // The settings of home's first tile, wheeled into the window from where it
  // is; a press while the list still moves only stops it, so press again
  // until `page` opens.
  void openSettingsOf(const QString& page) {
    const std::optional<UiItem> settings = wheelTo(ui, x, "location-tile-trailing", "homeLocations",
                                                   {.top = 0, .bottom = 715, .at = {200, 690}});
    ASSERT_TRUE(settings && settings->rect.top() > 0 && settings->rect.bottom() < 715) << shown();
    if (clickUntil(
            x, [&] { return settings; }, [&] { return ui.settled(page, 10000).has_value(); }, 5))
      return;
    FAIL() << "no " << page.toStdString() << ": " << shown();
  }
  // Whether home shows a tile of the bed's service, by any of the names it may carry.
  bool serviceTileShown() const {
    static const QStringList names = {"Service 101", "Frankfurt", "203.0.113.9"};
    for (const UiItem& item : ui.items())
      if (item.name == "location-tile-title" && names.contains(item.text)) return true;
    return false;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/server_settings";
  RoadScreen screen{x, kShots};
};

TEST_F(ServerSettingsRoad, RestartRedeployIpFamilyAndChangeIpFollowTheServer) {
  prepare({{"restart", {{"polls", 2}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openSettings());
  screen.shotWhenStill("owned");

  // The restart's question: its cancel key asks the server nothing.
  ASSERT_NO_FATAL_FAILURE(click(reach("restart-vpn-button", "serverSettingsPage")));
  ASSERT_TRUE(ui.waitSettled("restart-vpn-confirm")) << shown();
  screen.shotWhenStill("restart_question");
  ASSERT_NO_FATAL_FAILURE(confirm("restart-vpn-cancel"));
  EXPECT_FALSE(ui.find("restart-vpn-confirm")) << shown();
  EXPECT_EQ(requests("POST", servicePath("/restart")), 0u);

  // The restart: asked, then followed through the server's reads until it is back.
  ASSERT_NO_FATAL_FAILURE(click(reach("restart-vpn-button", "serverSettingsPage")));
  ASSERT_NO_FATAL_FAILURE(confirm("restart-vpn-confirm"));
  ASSERT_TRUE(lineReads("restart-vpn-status", [](const QString& t) {
    return t == "The server is restarting…";
  })) << shown();
  screen.shot("restart_running");
  ASSERT_TRUE(lineReads("restart-vpn-status", [](const QString& t) {
    return t == "The server has restarted.";
  })) << textOf("restart-vpn-status").toStdString();
  EXPECT_EQ(requests("POST", servicePath("/restart")), 1u);
  EXPECT_GE(requests("GET", servicePath("/restart")), 3u) << "two in_progress reads, then done";
  screen.shot("restart_done");

  // Too soon: the server's three seconds count down, then the line goes.
  script({{"restart", {{"start", "too_soon"}, {"retry_after_seconds", 3}}}});
  ASSERT_NO_FATAL_FAILURE(click(reach("restart-vpn-button", "serverSettingsPage")));
  ASSERT_NO_FATAL_FAILURE(confirm("restart-vpn-confirm"));
  ASSERT_TRUE(lineReads("restart-vpn-status", [](const QString& t) {
    return t.startsWith("You can restart again in 00:0");
  })) << textOf("restart-vpn-status").toStdString();
  screen.shot("restart_too_soon");
  ASSERT_TRUE(ui.waitGone("restart-vpn-status", 30000)) << "the countdown never ended";
  EXPECT_EQ(requests("POST", servicePath("/restart")), 2u);

  // The quick redeploy: the node applies it for two reads of the IP families.
  script({{"redeploy", {{"applying_reads", 2}}}});
  const size_t familyReads = requests("GET", servicePath("/ip-family"));
  ASSERT_NO_FATAL_FAILURE(click(reach("quick-redeploy-button", "serverSettingsPage")));
  ASSERT_NO_FATAL_FAILURE(confirm("quick-redeploy-confirm"));
  ASSERT_TRUE(lineReads("quick-redeploy-status", [](const QString& t) {
    return t == "Configuration applied";
  })) << textOf("quick-redeploy-status").toStdString();
  EXPECT_EQ(requests("POST", servicePath("/redeploy")), 1u);
  EXPECT_GE(requests("GET", servicePath("/ip-family")), familyReads + 3)
      << "two reads while applying, one that ends it";
  screen.shot("redeploy_applied");

  // IPv6 on: two applying reads, then on.
  script({{"ip_family", {{"applying_reads", 2}}}});
  ASSERT_NO_FATAL_FAILURE(click(reach("ip-family-ipv6-switch", "serverSettingsPage", true)));
  ASSERT_TRUE(ui.waitFor("ip-family-applying", 20000)) << shown();
  screen.shot("ip_family_applying");
  ASSERT_TRUE(ui.waitFor("ip-family-applied", 60000)) << shown();
  EXPECT_EQ(requests("PUT", servicePath("/ip-family")), 1u);
  screen.shot("ip_family_applied");

  // Change IP in its cooldown: 01:30 counting down, the button resting.
  script({{"change_ip", {{"cooldown", true}, {"retry_after_seconds", 90}}}});
  ASSERT_NO_FATAL_FAILURE(click(reach("change-ip-button", "serverSettingsPage")));
  ASSERT_NO_FATAL_FAILURE(confirm("change-ip-confirm"));
  ASSERT_TRUE(lineReads(
      "change-ip-cooldown", [](const QString& t) { return t.contains("01:30"); }, 20s))
      << textOf("change-ip-cooldown").toStdString();
  ASSERT_TRUE(lineReads(
      "change-ip-cooldown", [](const QString& t) { return t.contains("01:28"); }, 20s))
      << "the cooldown does not count down: " << textOf("change-ip-cooldown").toStdString();
  screen.shot("change_ip_cooldown");
  EXPECT_EQ(requests("POST", servicePath("/change-ip")), 1u);

  // Back home, then the page again: no countdown; the change of IP ends the
  // page and home reads its services again.
  ASSERT_NO_FATAL_FAILURE(click(reach("pageBack", "serverSettingsPage", true)));
  ASSERT_TRUE(ui.waitGone("serverSettingsPage")) << shown();
  script(Json::object());
  ASSERT_NO_FATAL_FAILURE(openSettings());
  ASSERT_TRUE(reach("change-ip-button", "serverSettingsPage")) << shown();
  EXPECT_FALSE(ui.find("change-ip-cooldown")) << "a countdown never outlives its page";
  const size_t lists = requests("GET", "/services/active");
  ASSERT_NO_FATAL_FAILURE(click(reach("change-ip-button", "serverSettingsPage")));
  ASSERT_NO_FATAL_FAILURE(confirm("change-ip-confirm"));
  ASSERT_TRUE(ui.waitGone("serverSettingsPage", 30000)) << "the page ends after a new address";
  ASSERT_TRUE(test::waitUntil([&] { return requests("GET", "/services/active") > lists; }, 30s))
      << "home never read its services again";
  EXPECT_EQ(requests("POST", servicePath("/change-ip")), 2u);
  screen.shot("home_after_change_ip");
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// Started for TV: the protocol row opens the TV page; the protocol in use,
// picked there, becomes a fixed choice the row shows, and the automatic row
// takes it back.
TEST_F(ServerSettingsRoad, TheTvProtocolPageSetsTheChoiceHomeShows) {
  prepare(Json::object());
  ASSERT_NO_FATAL_FAILURE(startAtHome({"--television"}));
  ASSERT_TRUE(ui.waitSettled("tvProtocolRow")) << shown();
  // The gear status stands below the bar's buttons, which the TV's safe area moves down.
  const auto gear = ui.find("vpnGearStatus");
  const auto settings = ui.find("homeSettingsButton");
  ASSERT_TRUE(gear && settings) << shown();
  EXPECT_GE(gear->rect.top(), settings->rect.bottom())
      << "gear at " << gear->rect.top() << ", bar's buttons end at " << settings->rect.bottom();
  ASSERT_TRUE(test::waitUntil([&] { return textOf("tvProtocolRowValue") == "Automatic"; }))
      << textOf("tvProtocolRowValue").toStdString();
  ASSERT_NO_FATAL_FAILURE(click(ui.find("tvProtocolRow")));
  ASSERT_TRUE(ui.waitSettled("tv-protocol-page")) << shown();
  ASSERT_TRUE(ui.find("tv-protocol-auto"));
  ASSERT_TRUE(ui.find("tv-protocol-tolvan-orvix")) << shown();
  screen.shotWhenStill("tv_protocol_automatic");
  ASSERT_NO_FATAL_FAILURE(click(ui.find("tv-protocol-tolvan-orvix")));
  ASSERT_TRUE(ui.waitGone("tv-protocol-page")) << shown();
  ASSERT_TRUE(test::waitUntil([&] { return textOf("tvProtocolRowValue") != "Automatic"; }))
      << "the fixed choice never reached home";
  const QString fixed = textOf("tvProtocolRowValue");
  EXPECT_FALSE(fixed.isEmpty());
  screen.shot("tv_home_fixed");

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("tvProtocolRow")));
  ASSERT_TRUE(ui.waitSettled("tv-protocol-page")) << shown();
  EXPECT_TRUE(ui.find("tv-protocol-selected")) << "the fixed protocol's row is ticked";
  screen.shotWhenStill("tv_protocol_fixed");
  ASSERT_NO_FATAL_FAILURE(click(ui.find("tv-protocol-auto")));
  ASSERT_TRUE(ui.waitGone("tv-protocol-page")) << shown();
  ASSERT_TRUE(test::waitUntil([&] { return textOf("tvProtocolRowValue") == "Automatic"; }))
      << textOf("tvProtocolRowValue").toStdString();
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// The page of each kind of service the user does not own outright, read off
// the real window: its own actions shown, the owner's hidden. A free service's
// settings are the free VPN page.
TEST_F(ServerSettingsRoad, EachKindOfServiceShowsItsOwnActions) {
  // Every server action of an owned service, for the kinds that must not show them.
  const std::vector<const char*> ownerActions = {"change-location-button", "change-ip-button",
                                                 "restart-vpn-button",     "quick-redeploy-button",
                                                 "reinstall-button",       "open-share-vpn"};
  const struct {
    const char* name;
    Json fields;  // null: the account has the free tier's saved route instead
    std::vector<const char*> shown, hidden;
  } kinds[] = {
      {"shared_tier",
       {{"service_tier", "shared"}, {"vpn_tier", "shared"}},
       {"server-settings-shared-badge", "delete-vpn-button"},
       {"open-protocol-config-files"}},
      {"guest",
       {{"access", "guest"}, {"share_id", 7}, {"shared_by", "m***@example.test"}},
       {"server-settings-guest-hint", "guest-open-sharing", "split-shared-note",
        "delete-vpn-button"},
       {"corporatePolicyNotice"}},
      {"company",
       {{"access", "corporate"},
        {"corporate_organization_id", "org-1"},
        {"corporate_company_name", "Acme Works"}},
       {"corporatePolicyNotice", "delete-vpn-button"},
       {"server-settings-guest-hint", "guest-open-sharing"}},
      {"external",
       {{"access", "external"}, {"ipv4", "203.0.113.9"}},
       {"server-settings-external-badge", "delete-external-server-button"},
       {"server-settings-service-id", "serverSettingsAddress", "delete-vpn-button",
        "open-protocol-config-files"}},
      {"free",
       Json(),
       {"freeVpnPage", "free-vpn-primary", "free-vpn-delete-button"},
       {"serverSettingsPage", "delete-vpn-button", "delete-external-server-button"}},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    if (kind.fields.is_null()) {
      backend->patchAccount(savedFreeRouteOnly());
    } else {
      Json services = account()["services"];
      services[0].update(kind.fields);
      backend->patchAccount({{"services", services}});
    }
    if (running.state() != QProcess::NotRunning) {
      running.kill();
      running.waitForFinished(10000);
      output.clear();
    }
    ASSERT_NO_FATAL_FAILURE(startAtHome());
    const QString page = kind.fields.is_null() ? "freeVpnPage" : "serverSettingsPage";
    ASSERT_NO_FATAL_FAILURE(openSettingsOf(page));
    // The first of each list stands at the page's top: the shot shows the page as it opens.
    EXPECT_TRUE(ui.waitSettled(kind.shown.front())) << shown();
    screen.shotWhenStill(std::string("kind_") + kind.name);
    for (const char* key : kind.shown)
      EXPECT_TRUE(reach(key, page).has_value()) << key << "\n" << freeCalls();
    std::vector<const char*> hidden = kind.hidden;
    hidden.insert(hidden.end(), ownerActions.begin(), ownerActions.end());
    for (const char* key : hidden) EXPECT_FALSE(ui.find(key).has_value()) << key;
    if (std::string(kind.name) == "guest") {
      // The owner's own split notice names who shares the location.
      EXPECT_EQ(textOf("split-shared-note"),
                "Split tunneling is not available for this location: m***@example.test shares "
                "it with you.");
      ASSERT_TRUE(wheelTo(ui, x, "split-shared-note", page, {.up = true})) << shown();
      screen.shotWhenStill("kind_guest_split_note");
    }
    if (std::string(kind.name) == "external") {
      EXPECT_EQ(textOf("pageTitle"), "203.0.113.9");
    }
  }
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// The connected service deleted from its settings. The server refuses first:
// its reason stands on the page, the tunnel stays up and the service stays.
// Asked again, the deletion stops the tunnel before the page ends, and home's
// list no longer holds the service.
TEST_F(ServerSettingsRoad, DeletingTheConnectedVpnStopsItFirstAndHomeDropsIt) {
  prepare({{"delete", {{"error_code", "service_not_deletable"}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_TRUE(program.waitFor(running, output, "started, tunnel=", 90000))
      << output.toStdString() << program.bridgeLog();
  ASSERT_TRUE(test::waitUntil([&] { return targetReachable(); }, 30s)) << "no tunnel";
  ASSERT_TRUE(test::waitUntil([&] { return serviceTileShown(); }, 30s)) << shown();
  ASSERT_NO_FATAL_FAILURE(openSettings());

  ASSERT_NO_FATAL_FAILURE(click(reach("delete-vpn-button", "serverSettingsPage")));
  ASSERT_TRUE(ui.waitSettled("confirm-delete-vpn")) << shown();
  EXPECT_EQ(textOf("appConfirmTitle"), "Delete VPN?");
  EXPECT_EQ(textOf("appConfirmMessage"),
            "VPN \"Frankfurt\" (#101) will be deleted from your active VPNs.");
  screen.shot("delete_vpn_confirm");
  ASSERT_NO_FATAL_FAILURE(confirm("confirm-delete-vpn"));
  ASSERT_TRUE(lineReads("delete-vpn-error", [](const QString& t) { return !t.isEmpty(); }))
      << shown();
  EXPECT_EQ(textOf("delete-vpn-error"), "This VPN cannot be deleted now");
  EXPECT_EQ(requests("POST", servicePath("/cancel")), 1u);
  EXPECT_TRUE(ui.find("serverSettingsPage")) << "a refusal leaves the page open";
  EXPECT_TRUE(reach("delete-vpn-button", "serverSettingsPage")) << "and the action usable";
  output += running.readAll();
  EXPECT_FALSE(output.contains("disconnect: done")) << "a refusal stops nothing";
  EXPECT_TRUE(targetReachable()) << "the tunnel went down after a refusal";
  EXPECT_EQ(backend->account()["services"].size(), 1u);
  screen.shot("delete_vpn_refused");

  // Accepted: the tunnel stops, the page ends, home reads its list again.
  script(Json::object());
  const size_t lists = requests("GET", "/services/active");
  ASSERT_NO_FATAL_FAILURE(click(reach("delete-vpn-button", "serverSettingsPage")));
  ASSERT_NO_FATAL_FAILURE(confirm("confirm-delete-vpn"));
  ASSERT_TRUE(ui.waitGone("serverSettingsPage", 60000)) << "the page ends after a deletion";
  // The page awaits the stop before it ends, so its line is already out.
  EXPECT_TRUE(program.waitFor(running, output, "disconnect: done stopped=true", 10000))
      << "the page ended before the tunnel stopped\n"
      << output.toStdString();
  EXPECT_EQ(requests("POST", servicePath("/cancel")), 2u);
  EXPECT_TRUE(backend->account()["services"].empty());
  ASSERT_TRUE(test::waitUntil([&] { return requests("GET", "/services/active") > lists; }, 30s))
      << "home never read its services again";
  ASSERT_TRUE(test::waitUntil([&] { return !targetReachable(); }, 30s)) << "the tunnel stayed up";
  ASSERT_TRUE(test::waitUntil([&] { return !serviceTileShown(); }, 30s))
      << "home still lists the deleted service";
  screen.shot("home_after_delete_vpn");
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// An external server: the server's refusal says the delete failed and keeps
// it; the delete asked again ends the page and home's list drops it.
TEST_F(ServerSettingsRoad, AnExternalServerIsDeletedAfterARefusal) {
  Json services = account()["services"];
  services[0].update({{"access", "external"}, {"ipv4", "203.0.113.9"}});
  backend->patchAccount({{"services", services},
                         {"server_ops", {{kService, {{"delete", {{"error_code", "busy"}}}}}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(test::waitUntil([&] { return serviceTileShown(); }, 30s)) << shown();
  ASSERT_NO_FATAL_FAILURE(openSettings());

  ASSERT_NO_FATAL_FAILURE(click(reach("delete-external-server-button", "serverSettingsPage")));
  ASSERT_NO_FATAL_FAILURE(confirm("confirm-delete-external-server"));
  ASSERT_TRUE(lineReads("delete-external-server-error", [](const QString& t) {
    return !t.isEmpty();
  })) << shown();
  EXPECT_EQ(textOf("delete-external-server-error"), "The server could not be deleted. Try again.");
  EXPECT_EQ(requests("DELETE", std::string("/external-servers/") + kService), 1u);
  EXPECT_EQ(backend->account()["services"].size(), 1u);
  screen.shot("delete_external_refused");

  script(Json::object());
  ASSERT_NO_FATAL_FAILURE(click(reach("delete-external-server-button", "serverSettingsPage")));
  ASSERT_NO_FATAL_FAILURE(confirm("confirm-delete-external-server"));
  ASSERT_TRUE(ui.waitGone("serverSettingsPage", 60000)) << "the page ends after a deletion";
  EXPECT_EQ(requests("DELETE", std::string("/external-servers/") + kService), 2u);
  EXPECT_TRUE(backend->account()["services"].empty());
  ASSERT_TRUE(test::waitUntil([&] { return !serviceTileShown(); }, 30s))
      << "home still lists the deleted server";
  screen.shot("home_after_delete_external");
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// The files of a protocol: loaded on demand, the link copied to the X
// clipboard and saved where the save dialog is told; then, from the
// protocols' ports, the AmneziaWG parameters: a junk count out of range is
// refused before anything is sent, a preset is sent and followed through the
// server's applying reads.
TEST_F(ServerSettingsRoad, AProtocolFileIsSavedAndAmneziaWgParametersApplied) {
  const std::string link = "vless://road-id@vpn.example.test:443?security=reality#road";
  prepare({{"awg", {{"applying_reads", 2}}}},
          Json::array({{{"id", "vless"},
                        {"name", "vless"},
                        {"artefacts", {{"client_url_txt", base64(link)}}}}}));
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openSettings());

  ASSERT_NO_FATAL_FAILURE(click(reach("open-protocol-config-files", "serverSettingsPage")));
  ASSERT_TRUE(ui.waitSettled("protocol-configs-page")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(reach("load-files-vless", "protocol-configs-page")));
  ASSERT_TRUE(test::waitUntil([&] { return !namesFrom("download-vless/").isEmpty(); }, 30s))
      << shown();
  ASSERT_EQ(requests("GET", servicePath("/configuration")), 1u);
  const auto query = [&] {
    for (const auto& entry : backend->log())
      if (entry["path"] == servicePath("/configuration")) return entry["target"].get<std::string>();
    return std::string();
  }();
  EXPECT_NE(query.find("protocol=vless"), std::string::npos) << query;
  EXPECT_NE(query.find("include_qr=1"), std::string::npos) << query;
  screen.shotWhenStill("protocol_files");

  ASSERT_NO_FATAL_FAILURE(click(reach("copy-vpn-config", "protocol-configs-page")));
  ASSERT_TRUE(test::waitUntil([&] { return x.clipboard() == QString::fromStdString(link); }, 20s))
      << "the clipboard holds " << x.clipboard().toStdString();

  // The save dialog, told a path in the window's own home: the window's user may write there.
  const QString target = program.home.filePath("road-link.txt");
  const QString download = namesFrom("download-vless/").constFirst();
  ASSERT_NO_FATAL_FAILURE(click(reach(download, "protocol-configs-page")));
  ASSERT_TRUE(saveDialogFocused()) << "no save dialog";
  screen.shot("protocol_file_save_dialog");
  // Pasted, not typed: a keystroke lost on a loaded machine saved the file
  // under another name.
  ASSERT_TRUE(x.setClipboard(target));
  ASSERT_TRUE(test::waitUntil([&] { return x.clipboard() == target; }, 20s))
      << x.clipboard().toStdString();
  ASSERT_TRUE(x.key("ctrl+a"));
  ASSERT_TRUE(x.key("ctrl+v"));
  ASSERT_TRUE(x.key("Return"));
  ASSERT_TRUE(lineReads(
      "snackBarText", [](const QString& t) { return t == "File saved."; }, 30s))
      << textOf("snackBarText").toStdString();
  QFile saved(target);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << target.toStdString();
  EXPECT_EQ(saved.readAll().toStdString(), link);
  // A file the user asked for where they asked: not one the program keeps.
  saved.remove();
  screen.shot("protocol_file_saved");

  // Back on the settings, the ports' entry, the tolvan protocol's detail and
  // its advanced parameters.
  ASSERT_NO_FATAL_FAILURE(click(reach("pageBack", "protocol-configs-page", true)));
  ASSERT_TRUE(ui.waitGone("protocol-configs-page")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(reach("protocolPortsEntrySlot", "serverSettingsPage")));
  ASSERT_TRUE(ui.waitSettled("protocolPortsPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(reach("proto-tolvan", "protocolPortsPage")));
  ASSERT_TRUE(ui.waitSettled("protocolDetailPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(reach("mask-advanced", "protocolDetailPage")));
  ASSERT_TRUE(ui.waitSettled("tolvanAwgParamsPage")) << shown();
  ASSERT_TRUE(ui.waitSettled("tolvan-awg-field-jc")) << shown();
  ASSERT_TRUE(ui.find("tolvan-awg-preset-default")) << shown();

  // A junk count of 13: refused on the page, nothing sent.
  ASSERT_NO_FATAL_FAILURE(click(ui.find("tolvan-awg-field-jc")));
  ASSERT_TRUE(x.key("ctrl+a"));
  ASSERT_TRUE(x.type("13"));
  ASSERT_NO_FATAL_FAILURE(click(reach("tolvan-awg-save-button", "tolvanAwgParamsPage")));
  ASSERT_TRUE(lineReads("tolvan-awg-validation-error", [](const QString& t) {
    return t == "Jc must be between 1 and 12.";
  })) << textOf("tolvan-awg-validation-error").toStdString();
  EXPECT_EQ(requests("PUT", servicePath("/tolvan-awg-params")), 0u);
  screen.shot("awg_validation_error");

  // The medium preset: sent, applying for two reads, then applied.
  ASSERT_NO_FATAL_FAILURE(click(reach("tolvan-awg-preset-medium", "tolvanAwgParamsPage", true)));
  ASSERT_TRUE(ui.waitGone("tolvan-awg-validation-error", 10000)) << "a preset clears the error";
  ASSERT_TRUE(test::waitUntil([&] { return textOf("tolvan-awg-field-jc") == "8"; }, 10s))
      << textOf("tolvan-awg-field-jc").toStdString();
  ASSERT_NO_FATAL_FAILURE(click(reach("tolvan-awg-save-button", "tolvanAwgParamsPage")));
  ASSERT_TRUE(ui.waitFor("tolvan-awg-applying", 20000)) << shown();
  screen.shot("awg_applying");
  ASSERT_TRUE(ui.waitFor("tolvan-awg-applied", 60000)) << shown();
  screen.shot("awg_applied");
  std::vector<Json> puts;
  for (const auto& entry : backend->log())
    if (entry["method"] == "PUT" && entry["path"] == servicePath("/tolvan-awg-params"))
      puts.push_back(Json::parse(entry["body"].get<std::string>()));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["jc"], 8);
  EXPECT_EQ(puts[0]["jmax"], 100);
  EXPECT_EQ(puts[0]["h4"], 40);
  EXPECT_GE(requests("GET", servicePath("/tolvan-awg-params")), 4u)
      << "the load, two applying reads and the one that confirms";
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
