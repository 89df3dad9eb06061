// The sheets, dialogs and pages the window opens over the others, in the
// real program under Xvfb (page_layout_road.h): the account's link pages,
// deletion and local DNS, the sign-in form's own pages, the sharing dialogs
// and speed limits, a notice's sheet, the ports sheets, the blocked sites,
// the split tunnelling page, the repair wizard, and the questions before a
// protocol switch, a server's late restart on home and its settings page,
// a television's sign-in form with its QR code, and a stuck start's
// recovery screen. Each is held to the layout check and walked with Tab and
// Shift+Tab; Esc closes the innermost sheet, dialog or page, and one that
// takes text has its field focused.

#include <QDateTime>
#include <QProcess>
#include <QTest>

#include "tests/e2e/page_layout_road.h"

namespace tolvan::test {
namespace {

// The pages of the account's links and confirmations: a login approval
// waiting at start opens the device-link page by itself; the settings open
// the account's deletion, whose alert lies over it, and the local DNS rules;
// a second launch's share and company links open their previews. Esc closes
// the innermost of each, and a page that takes text has its field focused.
TEST_F(PageLayoutRoad, TheAccountsLinkPagesDeletionAndLocalDns) {
  const auto started = backend->request("POST", "/login-approval/start",
                                        {{"email", "user@example.test"},
                                         {"device_secret", "new-device-secret"},
                                         {"device_name", "Pixel"}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  backend->patchAccount(
      {{"answers",
        {{"shares/preview",
          {{"scope", "account"},
           {"owner_email_masked", "o***@example.test"},
           {"services", {{{"id", "7"}, {"location", "Oslo"}, {"protocols", {"orvix"}}}}}}}}}});
  const std::string invitation(43, 'G');
  backend->call(
      "POST", "/_testbed/business",
      {{"invitations", Json::array({{{"id", "inv-1"},
                                     {"token", invitation},
                                     {"organization", {{"id", "org-9"}, {"name", "Globex"}}},
                                     {"data", {{"company_name", "Globex"}}}}})}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  ASSERT_TRUE(ui.waitSettled("device-link-approve")) << shown();
  expectFocusIn("device-link-code-input");
  ASSERT_NO_FATAL_FAILURE(check("device-link-page", "device_link"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("device-link-page"));

  ASSERT_NO_FATAL_FAILURE(openHub());
  ASSERT_NO_FATAL_FAILURE(open("settings-delete-account", "settingsPage", "deleteAccountPage"));
  ASSERT_TRUE(ui.waitSettled("delete")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("deleteAccountPage", "delete_account"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("deleteAccountPassword")));
  ASSERT_TRUE(x.type("testbed-pass"));
  ASSERT_NO_FATAL_FAILURE(click(reach("delete", "deleteAccountPage")));
  ASSERT_TRUE(ui.waitSettled("deleteAccountAlertConfirm")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("deleteAccountAlert", "delete_account_alert"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("deleteAccountAlert"));
  EXPECT_TRUE(ui.find("deleteAccountPage")) << "Esc in the alert closed its page too";
  ASSERT_NO_FATAL_FAILURE(escapeCloses("deleteAccountPage"));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();

  ASSERT_NO_FATAL_FAILURE(open("settings-local-dns", "settingsPage", "local-dns-page"));
  expectFocusIn("local-dns-rules");
  ASSERT_NO_FATAL_FAILURE(check("local-dns-page", "local_dns"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("local-dns-page"));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();

  ASSERT_NO_FATAL_FAILURE(open("settings-email-change", "settingsPage", "emailChangePage"));
  ASSERT_TRUE(ui.waitSettled("email-change-new")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("emailChangePage", "email_change"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("emailChangePage"));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(escapeCloses("settingsPage"));
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();

  ASSERT_NO_FATAL_FAILURE(launchWith("tolvanvpn://s/Tok_en-0123456789abcdefghijklmnopq"));
  ASSERT_TRUE(ui.waitSettled("accept-button")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("accept-share-page", "accept_share"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("accept-share-page"));
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();

  ASSERT_NO_FATAL_FAILURE(
      launchWith(QString::fromStdString("tolvanvpn://business/join?token=" + invitation)));
  ASSERT_TRUE(ui.waitSettled("businessAcceptPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("businessAcceptPage", "business_accept"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("businessAcceptPage"));
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();
}

// The guest's sign-in pages: the reset of a forgotten password, the QR
// sign-in and the wait for another device's approval, each from the
// sign-in form and closed by Esc back onto it.
TEST_F(PageLayoutRoad, TheSignInFormsOwnPages) {
  ASSERT_NO_FATAL_FAILURE(signOutSession());
  ASSERT_NO_FATAL_FAILURE(startAtHome({}, "[APP] root application drawn"));
  ASSERT_TRUE(test::clickUntil(
      x, [&] { return ui.waitSettled("guestLogin"); },
      [&] { return ui.settled("loginPage", 15000).has_value(); }))
      << shown();
  ASSERT_NO_FATAL_FAILURE(check("loginPage", "login"));

  ASSERT_NO_FATAL_FAILURE(open("loginSignUp", "loginPage", "signupPage"));
  ASSERT_NO_FATAL_FAILURE(check("signupPage", "signup"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("signupPage"));
  ASSERT_TRUE(ui.waitSettled("loginPage")) << shown();

  ASSERT_NO_FATAL_FAILURE(open("loginForgotPassword", "loginPage", "resetPasswordPage"));
  expectFocusIn("resetEmail");
  ASSERT_NO_FATAL_FAILURE(check("resetPasswordPage", "reset_password"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("resetPasswordPage"));
  ASSERT_TRUE(ui.waitSettled("loginPage")) << shown();

  ASSERT_NO_FATAL_FAILURE(open("login-qr-button", "loginPage", "loginQrPage"));
  ASSERT_NO_FATAL_FAILURE(check("loginQrPage", "login_qr"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("loginQrPage"));
  ASSERT_TRUE(ui.waitSettled("loginPage")) << shown();

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("loginEmail")));
  ASSERT_TRUE(x.type("user@example.test"));
  ASSERT_NO_FATAL_FAILURE(open("login-approval-button", "loginPage", "loginApprovalWaitPage"));
  ASSERT_TRUE(ui.waitSettled("login-approval-countdown")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("loginApprovalWaitPage", "login_approval_wait"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("loginApprovalWaitPage"));
  ASSERT_TRUE(ui.waitSettled("loginPage")) << shown();
}

// The sharing page's dialogs and the speed limit page: an account's share
// over two VPNs asks which VPN's limit to set, that VPN's limit page
// follows, and the incoming tab asks for a share code in its field; then
// a notice's sheet over the inbox.
TEST_F(PageLayoutRoad, TheSharingDialogsTheSpeedLimitPageAndANoticeSheet) {
  Json services = account()["services"];
  Json second = services[0];
  second["id"] = "102";
  second["location"] = "Helsinki";
  second["label"] = "Service 102";
  services.push_back(second);
  const Json limit = {{"mode", "limit"}, {"download_kbps", 20000}, {"upload_kbps", 5000}};
  const Json shares = {{"shares",
                        {{{"id", 11},
                          {"scope", "account"},
                          {"grantee_email_masked", "a***@example.test"},
                          {"status", "active"},
                          {"speed_limit", limit},
                          {"speed_limits",
                           {{{"service_id", kService}, {"speed_limit", limit}},
                            {{"service_id", "102"}, {"speed_limit", limit}}}}}}},
                       {"invites", Json::array()}};
  // One of the guest's devices, whose own limit the page offers to set.
  const Json limits = {{"share_id", "11"},
                       {"available", true},
                       {"guest", {{"speed_limit", {{"mode", "unlimited"}}}}},
                       {"devices",
                        {{{"device_id", "d1"},
                          {"label", "Anna's laptop"},
                          {"service_name", "Helsinki"},
                          {"speed_limit", {{"mode", "unlimited"}}},
                          {"status", {{"state", "applied"}}}}}}};
  backend->patchAccount({{"services", services},
                         {"answers", {{"shares", shares}}},
                         {"speed_limits", {{"11", limits}}}});
  backend->call("POST", "/_testbed/inbox",
                {{"notifications", Json::array({{{"id", 45},
                                                 {"service_id", nullptr},
                                                 {"key", "road_45"},
                                                 {"title", "A new address"},
                                                 {"body", "About a new address."},
                                                 {"payload", "change_ip:101"},
                                                 {"category", "service"},
                                                 {"created_at", "2026-12-10T19:00:00Z"}}})},
                 {"announcements", Json::array()},
                 {"omit_unread", false}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(openHub());
  ASSERT_NO_FATAL_FAILURE(open("settings-sharing", "settingsPage", "sharing-page"));

  ASSERT_NO_FATAL_FAILURE(click(reach("sharing-speed-limit-11", "sharing-page")));
  // The dialogs are known by their parts: the map names no popup of the overlay.
  ASSERT_TRUE(ui.waitSettled("sharing-speed-pick-102")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("sharing-speed-pick-vpn-title", "sharing_pick_vpn"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("sharing-speed-pick-vpn-title"));
  EXPECT_TRUE(ui.find("sharing-page")) << "Esc in the dialog closed its page too";
  ASSERT_NO_FATAL_FAILURE(click(reach("sharing-speed-limit-11", "sharing-page")));
  ASSERT_NO_FATAL_FAILURE(open("sharing-speed-pick-102", "sharing-page", "share-speed-limit-page"));
  ASSERT_TRUE(ui.waitSettled("speed-limit-device-d1")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("share-speed-limit-page", "share_speed_limit"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("share-speed-limit-page"));
  ASSERT_TRUE(ui.waitSettled("sharing-page")) << shown();

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("sharing-tab-incoming")));
  ASSERT_NO_FATAL_FAILURE(click(reach("sharing-paste-code", "sharing-page")));
  ASSERT_TRUE(ui.waitSettled("sharing-code-field")) << shown();
  expectFocusIn("sharing-code-field");
  ASSERT_NO_FATAL_FAILURE(check("sharing-code-field", "sharing_code"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("sharing-code-field"));
  EXPECT_TRUE(ui.find("sharing-page")) << "Esc in the dialog closed its page too";
  ASSERT_NO_FATAL_FAILURE(escapeCloses("sharing-page"));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(escapeCloses("settingsPage"));
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();

  // A notice of the inbox in its sheet over the inbox.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("announcementBell")));
  ASSERT_NO_FATAL_FAILURE(open("inbox-row-push:45", "announcementsPage", "noticeSheetCard"));
  ASSERT_NO_FATAL_FAILURE(check("noticeSheetCard", "notice_sheet"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("noticeSheetCard"));
  EXPECT_TRUE(ui.find("announcementsPage")) << "Esc in the sheet closed the inbox too";
}

// A service's settings from its home tile, its protocol files and its
// share page; the ports page, a protocol's detail and the ports page's
// sheets: a slot's port sheet, whose field takes the focus, and the review
// of the pending change; then the tolvan protocol's masking parameters. Esc
// closes each sheet and leaves its page.
TEST_F(PageLayoutRoad, AServicesSettingsItsFilesShareAndPortsPages) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(test::clickUntil(
      x,
      [&] {
        return wheelTo(ui, x, "location-tile-trailing", "homePage",
                       {.top = 595, .bottom = 715, .at = {200, 690}});
      },
      [&] { return ui.settled("serverSettingsPage", 15000).has_value(); }))
      << shown();
  ASSERT_NO_FATAL_FAILURE(check("serverSettingsPage", "server_settings"));
  ASSERT_NO_FATAL_FAILURE(
      open("open-protocol-config-files", "serverSettingsPage", "protocol-configs-page"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return ui.find("protocol-files-preparing") || ui.find("protocol-files-wireguard"); },
      30000))
      << shown();
  ASSERT_NO_FATAL_FAILURE(check("protocol-configs-page", "protocol_files"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("protocol-configs-page"));
  ASSERT_TRUE(ui.waitSettled("serverSettingsPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(open("open-share-vpn", "serverSettingsPage", "share-vpn-page"));
  ASSERT_TRUE(ui.waitSettled("share-qr")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("share-vpn-page", "share_vpn"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("share-vpn-page"));
  ASSERT_TRUE(ui.waitSettled("serverSettingsPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(
      open("protocolPortsEntrySlot", "serverSettingsPage", "protocolPortsPage"));
  ASSERT_NO_FATAL_FAILURE(check("protocolPortsPage", "protocol_ports"));
  ASSERT_NO_FATAL_FAILURE(open("proto-vless", "protocolPortsPage", "protocolDetailPage"));
  ASSERT_NO_FATAL_FAILURE(check("protocolDetailPage", "protocol_detail"));
  // The sheets are known by their parts: the map names no popup of the overlay.
  ASSERT_NO_FATAL_FAILURE(open("edit-slot-0", "protocolDetailPage", "port-field"));
  expectFocusIn("port-field");
  ASSERT_NO_FATAL_FAILURE(check("port-field", "port_edit"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("port-field"));
  EXPECT_TRUE(ui.find("protocolDetailPage")) << "Esc in the sheet closed its page too";

  // A port another protocol holds: the sheet offers its fixes.
  ASSERT_NO_FATAL_FAILURE(open("edit-slot-0", "protocolDetailPage", "port-field"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("port-field")));
  ASSERT_TRUE(x.key("ctrl+a"));
  ASSERT_TRUE(x.type("2053"));
  ASSERT_TRUE(ui.waitSettled("fix-swap")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("port-field", "port_edit_conflict"));
  ASSERT_NO_FATAL_FAILURE(click(reach("fix-swap", "port-field")));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("sheet-done")));
  ASSERT_TRUE(ui.waitGone("port-field")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("detail-back")));
  ASSERT_NO_FATAL_FAILURE(open("apply", "protocolPortsPage", "review-apply"));
  ASSERT_NO_FATAL_FAILURE(check("review-apply", "ports_review"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("review-apply"));
  EXPECT_TRUE(ui.find("protocolPortsPage")) << "Esc in the review closed its page too";

  // The tolvan protocol's advanced parameters, from its detail.
  ASSERT_NO_FATAL_FAILURE(open("proto-tolvan", "protocolPortsPage", "protocolDetailPage"));
  ASSERT_NO_FATAL_FAILURE(open("mask-advanced", "protocolDetailPage", "tolvanAwgParamsPage"));
  ASSERT_TRUE(ui.waitSettled("tolvan-awg-field-jc")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("tolvanAwgParamsPage", "awg_params"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("tolvanAwgParamsPage"));
  ASSERT_TRUE(ui.waitSettled("protocolDetailPage")) << shown();
}

// The blocked sites, from the location split page that home's card for a
// lost exit opens; then the split tunnelling page, which only the assistant
// opens, laid over home by the probe with a rule to show.
TEST_F(PageLayoutRoad, TheBlockedSitesAndTheSplitTunnellingPage) {
  Json services = account()["services"];
  services[0]["split_tunneling"] = true;
  const Json presets = Json::array(
      {{{"id", "ads"}, {"name", "Adverts"}, {"domains", Json::array({"ads.example"})}}});
  const Json split = {{"entry_service_id", kService},
                      {"others", "707"},
                      {"presets", presets},
                      {"rules", Json::array({{{"preset_id", "ads"}, {"destination", "block"}}})}};
  const Json rules = Json::array({{{"id", "r1"},
                                   {"service_id", kService},
                                   {"target", "via.example"},
                                   {"target_type", "domain"},
                                   {"action", "direct"}}});
  backend->patchAccount({{"services", services}, {"split", split}, {"routing_rules", rules}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("split-missing-card-open")));
  ASSERT_TRUE(ui.waitSettled("locationSplitPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(
      open("location-split-blocked-sites", "locationSplitPage", "blockedSitesPage"));
  ASSERT_TRUE(ui.waitSettled("blockedSitesEmpty")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("blockedSitesPage", "blocked_sites"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("blockedSitesPage"));
  ASSERT_TRUE(ui.waitSettled("locationSplitPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(escapeCloses("locationSplitPage"));
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();

  // What the page lies over takes no keys, as a route under another.
  ASSERT_TRUE(
      ui.open("import QtQuick\nimport Tolvan.Pages\n"
              "SplitTunnelingPage {\n"
              "  id: opened\n"
              "  model: SplitTunnelingPageModel {}\n"
              "  Component.onCompleted: {\n"
              "    const under = parent.children\n"
              "    for (let i = 0; i < under.length; ++i)\n"
              "      if (under[i] !== opened) under[i].enabled = false\n"
              "  }\n"
              "}\n"));
  ASSERT_TRUE(ui.waitSettled("split-tunnel-rule-r1"))
      << (output + running.readAll()).toStdString() << shown();
  ASSERT_NO_FATAL_FAILURE(check("splitTunnelingPage", "split_tunneling"));
}

// A bed whose node resets every connection to it, on every port: a connect
// fails and home offers its repair.
class RefusingNodeLayoutRoad : public PageLayoutRoad {
 protected:
  void SetUp() override {
    nodeExtraPorts.clear();
    ASSERT_NO_FATAL_FAILURE(PageLayoutRoad::SetUp());
    if (IsSkipped()) return;
    const std::string port = std::to_string(sshd->port());
    ASSERT_EQ(ns.peer->run({"nft", "add", "table", "inet", "layout_road"}), 0);
    ASSERT_EQ(ns.peer->run({"nft",
                            "add chain inet layout_road in { type filter hook input "
                            "priority 0 ; }"}),
              0);
    ASSERT_EQ(ns.peer->run({"nft", "add", "rule", "inet", "layout_road", "in", "tcp", "dport", port,
                            "reject", "with", "tcp", "reset"}),
              0);
  }
};

// The repair wizard from home's card after a refused connect, once its
// backend's fix is ready.
TEST_F(RefusingNodeLayoutRoad, TheRepairWizard) {
  backend->patchAccount(
      {{"autofix_script",
        {{"polls", 1},
         {"solution", {{"kind", "redeploy"}, {"reason", "node_broken"}, {"recommended", false}}},
         {"alternatives", Json::array()},
         {"next", "reconnect"}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_NO_FATAL_FAILURE(open("autofix-card-fix", "homePage", "AutofixPage"));
  ASSERT_TRUE(ui.settled("autofix-apply", 120000)) << shown();
  ASSERT_NO_FATAL_FAILURE(check("AutofixPage", "autofix"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("AutofixPage"));
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();
}

// The location sheet raised over a long list, scrolled down: "Check
// connection", which it covers, is no Tab stop then. A refused connect's
// repair card then stands above the sheet, which collapses for it back at
// its top, showing the selected location, and rises no further than the
// card's foot.
TEST_F(RefusingNodeLayoutRoad, TheRepairCardStandsAboveTheSheetWhichCollapsesToItsTop) {
  Json services = Json::array();
  for (int i = 0; i < 8; ++i) {
    Json s = account()["services"][0];
    s["id"] = std::to_string(101 + i);
    s["label"] = "Service " + std::to_string(101 + i);
    s["configuration_version"] = "v1-" + std::to_string(101 + i);
    services.push_back(s);
  }
  backend->patchAccount({{"services", services}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  const auto collapsed = ui.waitSettled("locationSheet");
  ASSERT_TRUE(collapsed) << shown();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("locationSheetHandle")));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto sheet = ui.settled("locationSheet", 5000);
        return sheet && sheet->rect.top() < collapsed->rect.top() - 40;
      },
      30000))
      << "the sheet never rose";
  const auto list = ui.find("homeLocations");
  ASSERT_TRUE(list) << shown();
  const auto topTitle = [&]() -> std::optional<UiItem> {
    std::optional<UiItem> top;
    for (const UiItem& item : ui.items())
      if (item.name == "location-tile-title" && (!top || item.rect.top() < top->rect.top()))
        top = item;
    return top;
  };
  const auto first = topTitle();
  ASSERT_TRUE(first && ui.find("selectedLocationHeading")) << shown();
  for (int turn = 0; turn < 6; ++turn)
    ASSERT_TRUE(x.wheelDown(list->rect.center().x(), list->rect.center().y()));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        (void)ui.settled("homeLocations", 5000);
        const auto now = topTitle();
        return now && now->rect.top() < first->rect.top() - 20;
      },
      30000))
      << "the raised list never scrolled";
  screen.shotWhenStill("sheet_raised_scrolled");
  const auto walk = ui.accessibleWalk();
  ASSERT_TRUE(walk) << "the probe never walked the window";
  for (const auto& stop : walk->stops)
    EXPECT_FALSE(stop.item.name.contains("homeConnectionCheck"))
        << "a Tab stop under the raised sheet: " << stop.item.name.toStdString();

  // The refused connect: the card above the sheet, the list at its top.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  const auto card = ui.waitSettled("autofix-card", 120000);
  ASSERT_TRUE(card) << shown();
  std::optional<UiItem> sheet;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sheet = ui.settled("locationSheet", 5000);
        const auto now = ui.find("autofix-card");
        return sheet && now && now->rect.bottom() <= sheet->rect.top();
      },
      30000))
      << "the repair card ends at " << card->rect.bottom() << ", under the sheet from "
      << (sheet ? sheet->rect.top() : -1);
  const auto shownList = ui.find("homeLocations");
  const auto heading = ui.find("selectedLocationHeading");
  ASSERT_TRUE(shownList && heading) << "the collapsed list kept its scroll: " << shown();
  EXPECT_TRUE(shownList->rect.contains(heading->rect))
      << "the selected location stands at " << heading->rect.top() << ".." << heading->rect.bottom()
      << " of a list from " << shownList->rect.top() << " to " << shownList->rect.bottom();
  screen.shotWhenStill("repair_card_above_sheet");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("locationSheetHandle")));
  (void)ui.settled("locationSheet", 10000);
  const auto raised = ui.settled("locationSheet", 10000);
  const auto below = ui.find("autofix-card");
  ASSERT_TRUE(raised && below) << shown();
  EXPECT_LE(below->rect.bottom(), raised->rect.top())
      << "the raised sheet from " << raised->rect.top() << " covers the card down to "
      << below->rect.bottom();
  screen.shotWhenStill("repair_card_sheet_raised");
}

// A network in Russia: picking another protocol than the core's in home's
// pill warns first, and Esc leaves the pick undone.
TEST_F(PageLayoutRoad, TheWarningBeforeAnotherProtocolOnARussianNetwork) {
  ASSERT_NO_FATAL_FAILURE(seedPreference("ru_protocol_policy.network_country.v1", "RU"));
  ASSERT_NO_FATAL_FAILURE(offerWireGuard());
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("protocolPillBox")));
  // The menu's last protocol: the core's comes first.
  std::optional<UiItem> other;
  ASSERT_TRUE(ui.settledWhen([&](const std::vector<UiItem>& items) {
    int protocols = 0;
    for (const UiItem& item : items)
      if (item.name == "protocolPillItem-protocol") ++protocols, other = item;
    return protocols >= 2;
  })) << shown();
  ASSERT_NO_FATAL_FAILURE(click(other));
  ASSERT_TRUE(ui.waitSettled("ruProtocolWarningTitle")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("ru-protocol-warning", "ru_protocol_warning"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("ru-protocol-warning"));
  ASSERT_TRUE(ui.waitSettled("protocolPillValue")) << shown();
}

// On a television, the protocol page's switch while connected asks first;
// Esc closes the question and leaves the page.
TEST_F(PageLayoutRoad, TheTelevisionsProtocolSwitchWhileConnected) {
  ASSERT_NO_FATAL_FAILURE(offerWireGuard());
  ASSERT_NO_FATAL_FAILURE(startAtHome({"--television"}));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
  ASSERT_TRUE(program.waitFor(running, output, "status: phase=on ", 120000))
      << output.toStdString();
  ASSERT_NO_FATAL_FAILURE(open("tvProtocolRow", "homePage", "tv-protocol-page"));
  ASSERT_NO_FATAL_FAILURE(
      open("tv-protocol-wireguard", "tv-protocol-page", "tv-protocol-confirm-action"));
  ASSERT_NO_FATAL_FAILURE(check("tv-protocol-confirm-action", "tv_protocol_confirm"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("tv-protocol-confirm-action"));
  EXPECT_TRUE(ui.find("tv-protocol-page")) << "Esc in the question closed its page too";
}

// A restart of the account's server that runs late: home's card and the
// tile's line say so, and the server's settings page shows it in its panel,
// which Esc leaves for home.
TEST_F(PageLayoutRoad, AServersLateRestartOnHomeAndItsSettingsPage) {
  Json services = account()["services"];
  services[0]["operation"] = {
      {"kind", "restart"},
      {"since", QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODate).toStdString()},
      {"phase", "rebooting"}};
  backend->patchAccount({{"services", services}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(ui.waitSettled("operation-card")) << shown();
  ASSERT_TRUE(ui.waitSettled("operation-row-notice")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("homePage", "home_operation"));
  ASSERT_NO_FATAL_FAILURE(open("location-tile-trailing", "homeLocations", "serverSettingsPage"));
  ASSERT_TRUE(ui.waitSettled("operation-panel")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("serverSettingsPage", "server_settings_operation"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("serverSettingsPage"));
  ASSERT_TRUE(ui.waitSettled("operation-card")) << shown();
}

// The screen a start stuck for 18 s shows. No road holds a start that
// long (every step of it gives up after 4 s), so the screen is laid over
// the started window, on the program's own start-up gate, with what it
// lies over taking no keys. Nothing lies under it for Esc to go back to.
TEST_F(PageLayoutRoad, TheStuckStartsRecoveryScreen) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();
  ASSERT_TRUE(
      ui.open("import QtQuick\nimport \"qrc:/Tolvan/App/main\"\n"
              "StartupRecoveryScreen {\n"
              "  id: opened\n"
              "  anchors.fill: parent\n"
              "  gate: gateState\n"
              "  texts: I18n.strings\n"
              "  Component.onCompleted: {\n"
              "    const under = parent.children\n"
              "    for (let i = 0; i < under.length; ++i)\n"
              "      if (under[i] !== opened) under[i].enabled = false\n"
              "  }\n"
              "}\n"));
  ASSERT_TRUE(ui.waitSettled("startup-recovery-support"))
      << (output + running.readAll()).toStdString() << shown();
  ASSERT_NO_FATAL_FAILURE(check("startupRecoveryScreen", "startup_recovery"));
}

// On a television the sign-in form opens with its QR code above the
// e-mail fields; Esc leaves the form for home.
TEST_F(PageLayoutRoad, TheTelevisionsSignInShowsItsCode) {
  ASSERT_NO_FATAL_FAILURE(signOutSession());
  ASSERT_NO_FATAL_FAILURE(startAtHome({"--television"}, "[APP] root application drawn"));
  ASSERT_TRUE(test::clickUntil(
      x, [&] { return ui.waitSettled("guestLogin"); },
      [&] { return ui.settled("loginPage", 15000).has_value(); }))
      << shown();
  ASSERT_TRUE(ui.waitSettled("tv-qr-code", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(check("loginPage", "tv_login_qr"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("loginPage"));
  ASSERT_TRUE(ui.waitSettled("guestLogin")) << shown();
}

}  // namespace
}  // namespace tolvan::test
