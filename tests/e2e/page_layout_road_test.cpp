// Every page as a picture, in the real program under Xvfb, in the bed of
// app_bed.h, driven by the names of its controls: home, each destination of
// the settings hub, the support desk before and after its text area takes
// focus, change location with and without search results, the inbox, the
// connection check, the assistant, an order's recovery view, the gifts
// with a paid gift's page, its delivery's pickers and a monthly gift's
// payment, the company pages, and the free route's comparison and its page
// once the free period is over,
// each held to the layout check of ui_layout_check.h as it shows and at the
// window's smallest size, and walked with Tab and Shift+Tab
// (page_layout_road.h); page_layout_sheets_road_test.cpp walks the rest.

#include <QDir>
#include <QProcess>
#include <QTest>

#include "testbed/backend/backend.h"
#include "tests/e2e/page_layout_road.h"

namespace tolvan::test {
namespace {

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
  // The about page down to its review card, whose button opens the review site.
  ASSERT_NO_FATAL_FAILURE(open("settings-about", "settingsPage", "aboutPage"));
  ASSERT_NO_FATAL_FAILURE(check("aboutPage", "about"));
  ASSERT_TRUE(reach("trustpilotOpen", "aboutPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("aboutPage", "about_review"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("aboutPage"));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
  // The core's sheets, closed by Esc back onto the hub.
  ASSERT_NO_FATAL_FAILURE(open("settings-battery-saver", "settingsPage", "battery-saver-sheet"));
  ASSERT_NO_FATAL_FAILURE(check("battery-saver-sheet", "battery_saver"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("battery-saver-sheet"));
  ASSERT_NO_FATAL_FAILURE(
      open("settings-orvix-diagnostics", "settingsPage", "orvix-diagnostics-sheet"));
  ASSERT_NO_FATAL_FAILURE(check("orvix-diagnostics-sheet", "orvix_diagnostics"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("orvix-diagnostics-sheet"));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();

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
  // On the first look the start stands whole in the window, even at its
  // smallest, not cut by its edge.
  const auto smallest = readLayout(ui, kSmallestWindow);
  ASSERT_TRUE(smallest) << "the probe gave no layout at the smallest window";
  const auto start =
      std::find_if(smallest->items.begin(), smallest->items.end(),
                   [](const LayoutItem& i) { return i.name == "best-location-start"; });
  ASSERT_NE(start, smallest->items.end()) << shown();
  EXPECT_TRUE(QRectF(QPointF(0, 0), QSizeF(smallest->size)).contains(start->rect))
      << "START THE TEST at " << start->rect.top() << ".." << start->rect.bottom()
      << " of a window " << smallest->size.height() << " high";
  smallest->image.save(shots + "/best_location_start_smallest.png");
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

// The change-location list's badges are pills, each its text inside its
// own rounded box: Germany recommended, Austria warned of from Russia,
// Finland working from there.
TEST_F(PageLayoutRoad, TheLocationListsBadgesArePills) {
  const auto place = [](const char* id, const char* flag, const char* name, const char* city,
                        const char* cityName) {
    const Json names = Json::array({{{"lang", "en"}, {"name", cityName}}});
    return Json{{"id", id},
                {"flag", flag},
                {"mobile_price_group", "standard"},
                {"names", Json::array({{{"lang", "en"}, {"name", name}}})},
                {"recommended", false},
                {"packages", Json::array({{{"id", std::string("p") + id},
                                           {"names", names},
                                           {"location", std::string(city) + ".probe.invalid"},
                                           {"city_id", city},
                                           {"city_names", names},
                                           {"ready", 1},
                                           {"pricing", Json::array({{{"id", std::string("pr") + id},
                                                                     {"price", "5.00"},
                                                                     {"currency", "USD"},
                                                                     {"term", "1"},
                                                                     {"period", "month"}}})}}})}};
  };
  Json germany = place("7", "de", "Germany", "fra", "Frankfurt");
  germany["recommended"] = true;
  Json austria = place("8", "at", "Austria", "vie", "Vienna");
  austria["ru_warning"] = true;
  Json finland = place("9", "fi", "Finland", "hel", "Helsinki");
  finland["ru_reach"] = "ok";
  backend->patchAccount(
      {{"answers", {{"packages/full-list", Json::array({germany, austria, finland})}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(open("add_new_server", "homeLocations", "changeLocationPage"));
  ASSERT_TRUE(ui.waitSettled("location-ru-ok")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("changeLocationPage", "change_location_badges"));
  const struct {
    const char* name;
    const char* text;
  } badges[] = {{"location-recommended", "\u2605 Recommended"},
                {"location-ru-warning", "May not work from Russia"},
                {"location-ru-ok", "\u2713 Works from Russia"}};
  for (const auto& badge : badges) {
    SCOPED_TRACE(badge.name);
    const auto pill = ui.find(badge.name);
    const auto text = ui.find(QString(badge.name) + "-text");
    ASSERT_TRUE(pill && text) << shown();
    EXPECT_EQ(text->text.toStdString(), badge.text);
    // The text sits inside the pill, clear of its rounded ends.
    EXPECT_GE(text->rect.left() - pill->rect.left(), 4);
    EXPECT_GE(pill->rect.right() - text->rect.right(), 4);
    EXPECT_GE(text->rect.top(), pill->rect.top());
    EXPECT_LE(text->rect.bottom(), pill->rect.bottom());
    EXPECT_GT(pill->rect.height(), 14);
  }
}

// An order the shop answers "still processing" (an order and its three
// resends, a second apart) holds the page on its recovery view, which
// offers the way back once it found no unpaid order; Esc leaves the page.
TEST_F(PageLayoutRoad, AnOrderStillProcessingHoldsThePageOnItsRecoveryView) {
  backend->fault({{"route", "POST /orders/create"},
                  {"status", 409},
                  {"times", 4},
                  {"headers", {{"Retry-After", "1"}}},
                  {"body",
                   {{"status", "error"},
                    {"error_code", "checkout_processing"},
                    {"message", "The order is still being processed"}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(open("add_new_server", "homeLocations", "changeLocationPage"));
  ASSERT_NO_FATAL_FAILURE(click(reach("country-7", "changeLocationPage")));
  ASSERT_NO_FATAL_FAILURE(open("change-location-main", "changeLocationPage", "subscriptionPage"));
  ASSERT_NO_FATAL_FAILURE(click(reach("web-pay", "subscriptionPage")));
  ASSERT_TRUE(ui.waitSettled("checkout-recovery-back", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(check("checkout-recovery", "checkout_recovery"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("subscriptionPage"));
  ASSERT_TRUE(ui.waitSettled("changeLocationPage")) << shown();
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
  const std::int64_t gift = backend->orderGift();
  ASSERT_GT(gift, 0);
  backend->call("POST", "/_testbed/gifts/pay", {{"id", gift}});
  const QString row = QString("gift-row-open-%1").arg(gift);
  // A monthly gift beside it, whose row and page show its recurring payment.
  const std::int64_t monthly = backend->orderGift("subscription", "stripe_card");
  ASSERT_GT(monthly, 0);
  backend->call("POST", "/_testbed/gifts/pay", {{"id", monthly}});
  const QString monthlyRow = QString("gift-row-open-%1").arg(monthly);
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("home-gift-button")));
  ASSERT_TRUE(ui.waitSettled("gift-hub-buy")) << shown();
  ASSERT_TRUE(reach(QString("gift-row-recurring-cancel-%1").arg(monthly), "gifts-page"))
      << shown();
  ASSERT_NO_FATAL_FAILURE(check("gifts-page", "gifts_recurring"));
  ASSERT_NO_FATAL_FAILURE(open(monthlyRow, "gifts-page", "gift-ready-page"));
  ASSERT_TRUE(reach("gift-recurring-cancel", "gift-ready-page")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("gift-ready-page", "gift_ready_recurring"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("gift-ready-page"));
  ASSERT_TRUE(reach(row, "gifts-page")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("gifts-page", "gifts_paid"));
  ASSERT_NO_FATAL_FAILURE(open(row, "gifts-page", "gift-ready-page"));
  ASSERT_NO_FATAL_FAILURE(check("gift-ready-page", "gift_ready"));
  ASSERT_TRUE(reach("gift-refund", "gift-ready-page")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("gift-ready-page", "gift_ready_end"));
  // Its QR sheet, then its e-mail delivery, which takes the address at once;
  // Esc closes each, from the address field too, and leaves the page.
  ASSERT_NO_FATAL_FAILURE(click(reach("gift-share-qr", "gift-ready-page")));
  ASSERT_NO_FATAL_FAILURE(check("gift-qr-sheet", "gift_qr"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("gift-qr-sheet"));
  ASSERT_NO_FATAL_FAILURE(click(reach("gift-delivery-schedule", "gift-ready-page")));
  ASSERT_TRUE(ui.waitSettled("gift-delivery-dialog")) << shown();
  ASSERT_NO_FATAL_FAILURE(expectFocusIn("gift-delivery-dialog-email"));
  ASSERT_NO_FATAL_FAILURE(check("gift-delivery-dialog", "gift_delivery"));
  // Its day and then its hour, each in a picker of its own over the dialog.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("gift-delivery-dialog-date")));
  ASSERT_NO_FATAL_FAILURE(check("gift-date-picker", "gift_date_picker"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("gift-date-picker"));
  EXPECT_TRUE(ui.find("gift-delivery-dialog")) << "Esc in the day's picker closed the dialog too";
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("gift-delivery-dialog-date")));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("gift-date-ok")));
  ASSERT_NO_FATAL_FAILURE(check("gift-time-picker", "gift_time_picker"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("gift-time-picker"));
  EXPECT_TRUE(ui.find("gift-delivery-dialog")) << "Esc in the hour's picker closed the dialog too";
  // The keyboard turns the hour's wheel: Tab onto it, Down from 09 to 10.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("gift-delivery-dialog-date")));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("gift-date-ok")));
  ASSERT_TRUE(ui.waitSettled("gift-time-ok")) << shown();
  const auto onHours = [](const std::optional<UiItem>& item) {
    return item && (item->name == "gift-time-hours" || item->name.startsWith("gift-time-hours > "));
  };
  std::optional<UiItem> focused = ui.focus();
  for (int tab = 0; tab < 6 && !onHours(focused); ++tab) {
    const QString before = focused ? focused->name : QString();
    ASSERT_TRUE(x.key("Tab"));
    // The map tells of the new focus a moment after the key.
    (void)QTest::qWaitFor(
        [&] { return (focused = ui.focus()) && focused->name != before; }, 10000);
  }
  ASSERT_TRUE(onHours(focused)) << "Tab never reached the hour's wheel; it is on "
                                << (focused ? focused->name.toStdString() : "nothing");
  ASSERT_TRUE(x.key("Down"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("gift-time-ok")));
  ASSERT_TRUE(ui.waitGone("gift-time-picker")) << shown();
  std::optional<UiItem> chip;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return (chip = ui.find("gift-delivery-dialog-date")) && chip->text.endsWith("10:00"); },
      20000))
      << (chip ? chip->text.toStdString() : "no date chip");
  ASSERT_NO_FATAL_FAILURE(escapeCloses("gift-delivery-dialog"));
  ASSERT_TRUE(ui.waitSettled("gift-ready-page")) << shown();
  ASSERT_NO_FATAL_FAILURE(escapeCloses("gift-ready-page"));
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

// Home with only the saved free route, and its free VPN page while the
// period runs and once it is over; then a free service's comparison of plans.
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
  ASSERT_NO_FATAL_FAILURE(escapeCloses("freeVpnPage"));

  // Once the free period is over, the page says so and offers the paid plans.
  Json caps = testbed::Backend::freeCapabilities("2030-01-01");
  caps["available"] = false;
  caps["blocked_reason"] = "free_period_expired";
  Json answers = backend->account().value("answers", Json::object());
  answers["free-vpn/capabilities"] = caps;
  backend->patchAccount({{"answers", answers}});
  ASSERT_TRUE(test::clickUntil(
      x,
      [&] {
        return wheelTo(ui, x, "location-tile-trailing", "homePage",
                       {.top = 595, .bottom = 715, .at = {200, 690}});
      },
      [&] { return ui.settled("freeVpnPage", 15000).has_value(); }))
      << shown();
  ASSERT_TRUE(ui.waitSettled("free-unavailable", 30000)) << shown();
  ASSERT_NO_FATAL_FAILURE(check("freeVpnPage", "free_vpn_unavailable"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("freeVpnPage"));
  ASSERT_TRUE(ui.waitSettled("homeLocations")) << shown();

  // A free service, once home reads the list again: the card under it compares
  // the free plan with the paid ones in a dialog of its own.
  Json service = account()["services"][0];
  service["service_tier"] = "free";
  caps["available"] = true;
  caps.erase("blocked_reason");
  answers["free-vpn/capabilities"] = caps;
  backend->patchAccount({{"services", Json::array({service})}, {"answers", answers}});
  ASSERT_NO_FATAL_FAILURE(click(reach("free-upsell-compare", "homePage")));
  ASSERT_NO_FATAL_FAILURE(check("free-compare-plans-dialog", "free_compare_plans"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("free-compare-plans-dialog"));
  ASSERT_TRUE(ui.waitSettled("homeLocations")) << shown();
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

}  // namespace
}  // namespace tolvan::test
