// Every page as a picture, in the real program under Xvfb, in the bed of
// app_bed.h, driven by the names of its controls: home, each destination of
// the settings hub, the support desk before and after its text area takes
// focus, change location with and without search results, the inbox, the
// connection check, the assistant, the gifts with a paid gift's page, the
// company pages, the account's link pages, deletion and local DNS, the
// sign-in form's own pages, the sharing dialogs and speed limits, a notice's
// sheet, the ports sheets, the blocked sites, the split tunnelling page, the
// repair wizard, and the questions before a protocol switch,
// each held to the layout check of ui_layout_check.h as it shows and at the
// window's smallest size, and walked with Tab and Shift+Tab; Esc closes the
// innermost sheet, dialog or page.

#include <QDir>
#include <QProcess>
#include <QTest>

#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_layout_check.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

class PageLayoutRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "pl5"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  // The layout check of the page `page` once it holds still, with what the
  // keyboard and a screen reader find on it.
  void check(const QString& page, const std::string& shot) {
    ASSERT_TRUE(ui.waitSettled(page)) << shown();
    expectLaidOut(ui, kShots, shot, layout);
  }
  // The hub from home.
  void openHub() {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("homeSettingsButton")));
    ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  }
  // Clicks `row` of `from` until `page` settles: a click while the list
  // still slides from a wheel turn only stops it.
  void open(const QString& row, const QString& from, const QString& page) {
    ASSERT_TRUE(test::clickUntil(
        x, [&] { return reach(row, from); }, [&] { return ui.settled(page, 15000).has_value(); }))
        << row.toStdString() << " never opened " << page.toStdString() << "; " << shown();
  }
  // A destination of the hub checked, then back to the hub.
  void visit(const QString& row, const QString& page, const QString& back,
             const std::string& shot) {
    SCOPED_TRACE(row.toStdString());
    ASSERT_NO_FATAL_FAILURE(open(row, "settingsPage", page));
    ASSERT_NO_FATAL_FAILURE(check(page, shot));
    ASSERT_NO_FATAL_FAILURE(click(ui.waitFor(back)));
    ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  }
  // Back from a page to home.
  void home(const QString& back) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled(back)));
    ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();
  }

  // Esc closes `page`, the innermost sheet, dialog or page the window shows.
  void escapeCloses(const QString& page) {
    const std::optional<UiItem> focused = ui.focus();
    ASSERT_TRUE(x.key("Escape"));
    ASSERT_TRUE(ui.waitGone(page))
        << "Esc kept " << page.toStdString() << " with the focus on "
        << (focused ? focused->name.toStdString() : "nothing") << "; " << shown();
  }
  // The keyboard's focus lies in `field`: on it, or on an input inside it.
  void expectFocusIn(const QString& field) {
    std::optional<UiItem> focused;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          focused = ui.focus();
          const std::optional<UiItem> holder = ui.find(field);
          return focused && holder &&
                 (focused->name == field || focused->name.startsWith(field + " > ") ||
                  (!focused->rect.isEmpty() && holder->rect.contains(focused->rect)));
        },
        20000))
        << field.toStdString() << " never took the focus; it is on "
        << (focused ? focused->name.toStdString() : "nothing");
  }
  // A second launch of the program with `link`, which hands it to the first.
  void launchWith(const QString& link) {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    QProcess second;
    ASSERT_TRUE(program.start(second, ns.host->name(), env, {link}));
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  }

  // The account's service offers WireGuard beside the core's protocol.
  void offerWireGuard() {
    Json account = this->account();
    const std::string config =
        "[Interface]\nPrivateKey = YAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
        "Address = 10.66.0.2/24\n\n[Peer]\nPublicKey = "
        "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = " +
        std::string(kNode) + ":51820\nAllowedIPs = 0.0.0.0/0\n";
    account["services"][0]["protocols"].push_back(
        {{"id", "wireguard"},
         {"name", "wireguard"},
         {"artefacts", {{"peer1_conf", base64(config)}}}});
    account["protocols"]["protocols"].push_back({{"id", "wireguard"},
                                                 {"display_name", "WireGuard"},
                                                 {"available", true},
                                                 {"orderable", true}});
    backend->patchAccount({{"services", account["services"]}, {"protocols", account["protocols"]}});
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/page_layout";
  // The assistant's panel lies over home's page, the ports page's pending
  // bar over its list, a notice's sheet over the inbox; the gift card's face
  // is a picture in its design's colours.
  LayoutCheck layout{{{"appNavigator", "qel-chat-panel"},
                      {"protocolPortsPage", "pending-bar"},
                      {"announcementsPage", "noticeSheetCard"}},
                     {"gift-hub-banner", "gift-preview-narrow", "gift-ready-card"}};
  RoadScreen screen{x, kShots};
};

TEST_F(PageLayoutRoad, EveryPageOfTheSettingsHubAndTheSupportDesk) {
  backend->patchAccount({{"support_tickets", Json::array()}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(check("homeSettingsButton", "home"));
  // Under the location, its server's address rather than "No server data yet".
  const auto caption = ui.waitSettled("serviceConnectionCaption");
  ASSERT_TRUE(caption) << shown();
  EXPECT_EQ(caption->text, kNode);
  ASSERT_NO_FATAL_FAILURE(openHub());
  ASSERT_NO_FATAL_FAILURE(check("settingsPage", "settings_hub"));
  ASSERT_NO_FATAL_FAILURE(
      visit("settings-subscriptions", "recurring-subscription-page", "pageBack", "subscriptions"));
  ASSERT_NO_FATAL_FAILURE(open("settings-service-history", "settingsPage", "service-history-page"));
  ASSERT_NO_FATAL_FAILURE(check("service-history-page", "service_history"));
  // With no services the page's note stands under its title, not in its middle.
  const auto heading = ui.find("pageTitle");
  const auto empty = ui.find("service-history-empty");
  ASSERT_TRUE(heading && empty) << shown();
  EXPECT_LT(heading->rect.top(), 60);
  EXPECT_LT(empty->rect.top(), heading->rect.bottom() + 40);
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("pageBack")));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(visit("settings-sharing", "sharing-page", "pageBack", "sharing"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-devices", "devices-page", "pageBack", "devices"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-external-server", "externalServerImportPage",
                                "externalServerBack", "external_server"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-referral", "referralPage", "pageBack", "referral"));
  ASSERT_NO_FATAL_FAILURE(
      visit("settings-notifications", "notificationsPage", "notificationsBack", "notifications"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-language", "changeLanguagePage", "pageBack", "language"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-tray", "trayPage", "pageBack", "tray"));
  ASSERT_NO_FATAL_FAILURE(visit("settings-about", "aboutPage", "pageBack", "about"));

  // The desk as it opens, then with the text area focused and a message in
  // it, then scrolled to the other ways to reach it.
  ASSERT_NO_FATAL_FAILURE(open("settings-support", "settingsPage", "supportPage"));
  ASSERT_NO_FATAL_FAILURE(check("supportPage", "support"));
  // The other ways to reach the desk stand a section's room below the list.
  const auto noTickets = ui.find("support-no-tickets");
  const auto otherWays = ui.find("support-other-channels");
  ASSERT_TRUE(noTickets && otherWays) << shown();
  EXPECT_GE(otherWays->rect.top() - noTickets->rect.bottom(), 24);
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("support-message")));
  ASSERT_TRUE(x.type("The tunnel drops every hour"));
  ASSERT_NO_FATAL_FAILURE(check("supportPage", "support_typed"));
  ASSERT_TRUE(reach("support-email", "supportPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("supportPage", "support_other_ways"));
}

TEST_F(PageLayoutRoad, HomesPagesLocationsInboxAssistantAndGifts) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(ui.waitSettled("homeLocations")) << shown();

  // Change location: the list, a search that finds a city, one that finds none.
  ASSERT_NO_FATAL_FAILURE(open("add_new_server", "homeLocations", "changeLocationPage"));
  ASSERT_NO_FATAL_FAILURE(check("changeLocationPage", "change_location"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("location-search")));
  ASSERT_TRUE(x.type("fra"));
  ASSERT_TRUE(ui.waitSettled("location-search-count")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("changeLocationPage", "change_location_found"));
  // Taken once a search has answered, not as the page opens: a loaded run
  // read the title 8 px higher there than every screenshot shows it.
  const auto title = ui.waitSettled("changeLocationTitle");
  ASSERT_TRUE(title) << shown();
  ASSERT_TRUE(x.type("qqq"));
  ASSERT_TRUE(ui.waitSettled("location-search-empty")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("changeLocationPage", "change_location_none"));
  // The page keeps its place when the list gives way to the empty state.
  const auto none = ui.find("changeLocationTitle");
  ASSERT_TRUE(none) << shown();
  EXPECT_EQ(none->rect, title->rect);
  const auto search = ui.find("location-search");
  ASSERT_TRUE(search) << shown();
  EXPECT_LT(search->rect.top(), 200);
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("location-search-clear")));
  ASSERT_TRUE(ui.waitGone("location-search-empty")) << shown();

  // Esc in the search field leaves the page, as from any other control.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("location-search")));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto focused = ui.focus();
        return focused && focused->name == "location-search";
      },
      20000))
      << "the search field never took the focus";
  ASSERT_TRUE(x.key("Escape"));
  ASSERT_TRUE(ui.waitGone("changeLocationPage")) << "Esc in the search field kept the page";
  ASSERT_TRUE(ui.waitSettled("homeLocations")) << shown();

  // The inbox from the bell.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("announcementBell")));
  ASSERT_NO_FATAL_FAILURE(check("announcementsPage", "inbox"));
  ASSERT_NO_FATAL_FAILURE(home("pageBack"));

  // The assistant's panel takes what is typed at once, and Esc in its
  // message field closes it.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("qelTrigger")));
  ASSERT_TRUE(ui.waitSettled("qel-chat-panel")) << shown();
  ASSERT_TRUE(x.type("slow"));
  ASSERT_TRUE(ui.settledWhen([](const std::vector<UiItem>& items) {
    for (const UiItem& item : items)
      if (item.name == "qel-input") return item.text == "slow";
    return false;
  })) << "what was typed as the assistant opened never reached its field";
  ASSERT_NO_FATAL_FAILURE(check("qel-chat-panel", "assistant"));
  ASSERT_TRUE(x.key("Escape"));
  ASSERT_TRUE(ui.waitGone("qel-chat-panel")) << "Esc in the message field kept the panel";

  // Home's connection check once it has a verdict.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("homeConnectionCheck")));
  ASSERT_TRUE(ui.waitSettled("connection-check-verdict")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("ConnectionCheckPage", "connection_check"));
  ASSERT_TRUE(reach("connection-check-repeat", "ConnectionCheckPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("ConnectionCheckPage", "connection_check_end"));
  ASSERT_NO_FATAL_FAILURE(home("connection-check-back"));

  // Change location's best-location test, then the order of a country.
  ASSERT_NO_FATAL_FAILURE(open("add_new_server", "homeLocations", "changeLocationPage"));
  ASSERT_NO_FATAL_FAILURE(open("find-best-location", "changeLocationPage", "bestLocationPage"));
  ASSERT_NO_FATAL_FAILURE(check("bestLocationPage", "best_location"));
  ASSERT_TRUE(reach("best-location-start", "bestLocationPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("bestLocationPage", "best_location_end"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("best-location-back")));
  ASSERT_TRUE(ui.waitSettled("changeLocationPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(reach("country-7", "changeLocationPage")));
  ASSERT_NO_FATAL_FAILURE(open("change-location-main", "changeLocationPage", "subscriptionPage"));
  ASSERT_NO_FATAL_FAILURE(check("subscriptionPage", "subscription"));
  ASSERT_TRUE(reach("web-pay", "subscriptionPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("subscriptionPage", "subscription_end"));
}

// The gifts, and the purchase form from its top to its end.
TEST_F(PageLayoutRoad, TheGiftsAndTheirPurchaseForm) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("home-gift-button")));
  ASSERT_NO_FATAL_FAILURE(check("gift-hub-buy", "gifts"));
  ASSERT_TRUE(test::clickUntil(
      x, [&] { return ui.waitSettled("gift-hub-buy"); },
      [&] { return ui.settled("gift-purchase-page", 15000).has_value(); }))
      << shown();
  ASSERT_NO_FATAL_FAILURE(check("gift-purchase-page", "gift_purchase"));
  for (const char* part : {"gift-card-language", "gift-delivery-switch", "gift-pay"}) {
    ASSERT_TRUE(reach(part, "gift-purchase-page")) << part << ": " << shown();
    ASSERT_NO_FATAL_FAILURE(check("gift-purchase-page", std::string("gift_purchase_") + part));
  }
}

// A paid gift: its row on the hub, and its page from there; then the
// company pages from the account card of the settings hub. Esc leaves each.
TEST_F(PageLayoutRoad, APaidGiftsPageAndTheCompanyPages) {
  backend->patchAccount(
      {{"business",
        {{"organizations",
          Json::array({{{"id", "org-7"}, {"name", "Acme Works"}, {"role", "member"}}})}}},
       {"vpn_grants",
        Json::array({{{"organization_id", "org-7"},
                      {"company_name", "Acme Works"},
                      {"vpn", {{"data", {{"service_id", 204}, {"name", "Acme"}}}}}}})}});
  const std::string bearer = "Bearer " + backend->session()["access_token"].get<std::string>();
  const auto created = backend->request("POST", "/gifts",
                                        {{"billing", "once"},
                                         {"term_months", 3},
                                         {"payment_method", "paypal"},
                                         {"recipient_name", "Anna"},
                                         {"sender_name", "Ben"},
                                         {"message", "Enjoy!"},
                                         {"lang", "en"},
                                         {"design", "party"}},
                                        {{"Authorization", bearer}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const std::int64_t gift = created.body["data"].value("gift_id", std::int64_t(0));
  backend->call("POST", "/_testbed/gifts/pay", {{"id", gift}});
  const QString row = QString("gift-row-open-%1").arg(gift);
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("home-gift-button")));
  ASSERT_TRUE(ui.waitSettled("gift-hub-buy")) << shown();
  ASSERT_TRUE(reach(row, "gifts-page")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("gifts-page", "gifts_paid"));
  ASSERT_NO_FATAL_FAILURE(open(row, "gifts-page", "gift-ready-page"));
  ASSERT_NO_FATAL_FAILURE(check("gift-ready-page", "gift_ready"));
  ASSERT_TRUE(reach("gift-refund", "gift-ready-page")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("gift-ready-page", "gift_ready_end"));
  ASSERT_TRUE(x.key("Escape"));
  ASSERT_TRUE(ui.waitGone("gift-ready-page")) << "Esc kept the gift's page";
  ASSERT_NO_FATAL_FAILURE(home("gift-app-bar-back"));

  ASSERT_NO_FATAL_FAILURE(openHub());
  ASSERT_NO_FATAL_FAILURE(open("accounts-companies", "settingsPage", "businessPage"));
  ASSERT_TRUE(ui.waitSettled("businessOrganization-0")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("businessPage", "business"));
  ASSERT_NO_FATAL_FAILURE(open("businessOrganization-0", "businessPage", "companyDetailsPage"));
  ASSERT_NO_FATAL_FAILURE(check("companyDetailsPage", "company_details"));
  ASSERT_TRUE(reach("businessReportSend", "companyDetailsPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("companyDetailsPage", "company_details_end"));
  ASSERT_TRUE(x.key("Escape"));
  ASSERT_TRUE(ui.waitGone("companyDetailsPage")) << "Esc kept the company's page";
  ASSERT_TRUE(ui.waitSettled("businessPage")) << shown();
  ASSERT_TRUE(x.key("Escape"));
  ASSERT_TRUE(ui.waitGone("businessPage")) << "Esc kept the accounts page";
}

// Home with only the saved free route, and its free VPN page.
TEST_F(PageLayoutRoad, TheFreeRoutesHomeAndPage) {
  backend->patchAccount(savedFreeRouteOnly());
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(ui.waitSettled("vpn-subscription-free")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("homeLocations", "home_free"));
  // Found again for each click: a click that only stopped a slide leaves
  // the button elsewhere.
  ASSERT_TRUE(test::clickUntil(
      x,
      [&] {
        return wheelTo(ui, x, "location-tile-trailing", "homePage",
                       {.top = 595, .bottom = 715, .at = {200, 690}});
      },
      [&] { return ui.settled("freeVpnPage", 15000).has_value(); }))
      << shown();
  ASSERT_NO_FATAL_FAILURE(check("freeVpnPage", "free_vpn"));
  ASSERT_TRUE(reach("free-vpn-delete-button", "freeVpnPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("freeVpnPage", "free_vpn_end"));
}

// A new account that may test the VPN: home offers the trial.
TEST_F(PageLayoutRoad, TheTrialsOffer) {
  backend->patchAccount(
      {{"services", Json::array()},
       {"trial_offers",
        {{"default", {{"eligible", true}, {"price", "4.99"}, {"months", 1}, {"days", 7}}}}},
       {"nopay_need_key", false},
       {"nopay_audience", "signed_in_no_service"},
       {"nopay_minutes", 1},
       {"nopay_allowed_s", 60}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(ui.waitSettled("trialWelcomeBanner", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(check("trialWelcomeBanner", "trial_welcome"));
  ASSERT_TRUE(reach("trial-offer-defer", "trialWelcomeBanner")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("trialWelcomeBanner", "trial_welcome_end"));
}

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

// The ports page's sheets: a slot's port sheet, whose field takes the
// focus, and the review of the pending change; Esc closes each sheet and
// leaves its page.
TEST_F(PageLayoutRoad, TheProtocolPortsSheets) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(test::clickUntil(
      x,
      [&] {
        return wheelTo(ui, x, "location-tile-trailing", "homePage",
                       {.top = 595, .bottom = 715, .at = {200, 690}});
      },
      [&] { return ui.settled("serverSettingsPage", 15000).has_value(); }))
      << shown();
  ASSERT_NO_FATAL_FAILURE(
      open("protocolPortsEntrySlot", "serverSettingsPage", "protocolPortsPage"));
  ASSERT_NO_FATAL_FAILURE(open("proto-vless", "protocolPortsPage", "protocolDetailPage"));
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

  ASSERT_TRUE(
      ui.open("import QtQuick\nimport Tolvan.Pages\n"
              "SplitTunnelingPage { model: SplitTunnelingPageModel {} }\n"));
  ASSERT_TRUE(ui.waitSettled("split-tunnel-rule-r1")) << shown();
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

}  // namespace
}  // namespace tolvan::test
