// The sheets and dialogs over pages as pictures, in the real program under
// Xvfb (page_layout_road.h): the referral programme's QR, spending and
// payout sheets opened from its page, the free tier's and the test's sheets made
// over the window as their openers make them, the page a started trial
// shows, a renewal's sheet from the inbox, the subscription page's
// refusals of an order, and a past-due service's sheet, renewal page and
// cancel. Each is held to the layout check of
// ui_layout_check.h as it shows and at the window's smallest size, walked
// with Tab and Shift+Tab, and closed by Esc.

#include <ctime>
#include <string>
#include <vector>

#include "testbed/backend/backend.h"
#include "tests/e2e/page_layout_road.h"

namespace tolvan::test {
namespace {

// The pages' bed with a folder and pictures of its own; a due
// announcement's popup lies over home.
class SheetLayoutRoad : public PageLayoutRoad {
 protected:
  SheetLayoutRoad()
      : PageLayoutRoad("sl1", TOLVAN_ARTEFACT_DIR "/sheet_layout",
                       LayoutCheck{{{"homePage", "announcementPopup"}}}) {}
};

// The referral programme's QR sheet, the sheet that spends its balance and
// the payout request, from the programme's page, and its choice of the plan
// invited friends are offered; Esc closes each sheet.
TEST_F(SheetLayoutRoad, TheReferralsSheets) {
  backend->patchAccount({{"referral",
                          {{"code", "MIRA42"},
                           {"link", "https://tolvan.example/r/MIRA42"},
                           {"tier", 1},
                           {"rate_bps", 1000},
                           {"first_payment_rate_bps", 2000},
                           {"invited", 3},
                           {"active", 1},
                           {"earned", 20},
                           {"balance", 20},
                           {"pending", 0},
                           {"hold_days", 14},
                           {"min_payout", 10},
                           {"can_spend", true},
                           {"invite_plan", "personal"},
                           {"invite_plans",
                            {{{"plan", "personal"}, {"available", true}},
                             {{"plan", "shared"}, {"available", true}},
                             {{"plan", "choice"}, {"available", false}, {"reason", "sold_out"}}}}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("referralButton")));
  ASSERT_TRUE(ui.waitSettled("referral-tier-card")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(reach("referral-qr-button", "referralPage")));
  ASSERT_NO_FATAL_FAILURE(check("referral-qr-sheet", "referral_qr"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("referral-qr-sheet"));
  ASSERT_NO_FATAL_FAILURE(click(reach("referral-spend", "referralPage")));
  ASSERT_TRUE(ui.waitSettled(QString("referral-spend-%1").arg(kService))) << shown();
  ASSERT_NO_FATAL_FAILURE(check("referral-spend-dialog", "referral_spend"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("referral-spend-dialog"));
  // The payout request takes its amount at once.
  ASSERT_NO_FATAL_FAILURE(click(reach("referral-payout-request", "referralPage")));
  ASSERT_TRUE(ui.waitSettled("referral-payout-sheet")) << shown();
  ASSERT_NO_FATAL_FAILURE(expectFocusIn("referral-payout-amount"));
  ASSERT_NO_FATAL_FAILURE(check("referral-payout-sheet", "referral_payout"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("referral-payout-sheet"));
  ASSERT_TRUE(ui.waitSettled("referralPage")) << shown();
  // The plan invited friends are offered, one tile a plan.
  ASSERT_TRUE(reach("invite-tariff-shared", "referralPage")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("referralPage", "referral_invite_plan"));
}

// Sheets and dialogs whose openers need a free tier or test that answers
// with an error or an offer, made over the window as those openers make
// them, and the page a started trial shows; Esc closes each sheet.
TEST_F(SheetLayoutRoad, TheFreeTiersAndTheTestsSheets) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(ui.waitSettled("homeLocations")) << shown();
  struct Sheet {
    const char* name;
    const char* shot;
    QByteArray qml;
  };
  const Sheet sheets[] = {
      {"free-pre-connect-offer-dialog", "free_pre_connect_offer",
       "import QtQuick\nimport Tolvan.App\nItem { FreePreConnectOfferDialog {\n"
       "  view: ({ badge: I18n.t('free_pre_offer_badge'), title: I18n.t('free_pre_offer_title'),\n"
       "    body: I18n.t('free_pre_offer_body', { days: 30, rate: 10 }),\n"
       "    personal: I18n.t('free_pre_offer_personal_cta'),\n"
       "    shared: I18n.t('free_pre_offer_shared_cta'),\n"
       "    continueText: I18n.t('free_pre_offer_continue_free', { days: 30, rate: 10 }) })\n"
       "  Component.onCompleted: open() } }\n"},
      {"free-compare-plans-dialog", "free_compare_plans",
       "import QtQuick\nimport Tolvan.Widgets\nItem { FreeComparePlansDialog {\n"
       "  rows: [{ label: I18n.t('free_compare_speed'), free: '10 Mbit/s', shared: '400 Mbit/s',\n"
       "           personal: '1 Gbit/s' },\n"
       "         { label: I18n.t('free_compare_price'), free: I18n.t('free_no_payment'),\n"
       "           shared: '$2.99', personal: '$4.99' }]\n"
       "  Component.onCompleted: open() } }\n"},
      {"freeProblemSheet", "free_problem",
       "import QtQuick\nimport Tolvan.Widgets\nItem { FreeProblemSheet {\n"
       "  message: 'The free VPN is in use on another device.'\n"
       "  actions: ['takeover', 'compare']\n"
       "  Component.onCompleted: open() } }\n"},
      {"nopay-dialog-title", "nopay_dialog",
       "import QtQuick\nimport Tolvan.Widgets\nItem { NopayDialog {\n"
       "  dialogKey: 'nopay-road-dialog'; title: 'Stop the test?'\n"
       "  text: 'The test ends now and the VPN disconnects.'\n"
       "  buttons: [{ label: 'Stop', key: 'nopay-road-stop', result: true, filled: true },\n"
       "            { label: 'Keep testing', key: 'nopay-road-keep', result: false }]\n"
       "  Component.onCompleted: open() } }\n"},
      // Its sheet is placed in its parent, which follows the window as the
      // trial's sheets do, to the window's smallest size.
      {"nopay-sheet-text", "nopay_choice",
       "import QtQuick\nimport Tolvan.Widgets\nItem { anchors.fill: parent; NopaySheet {\n"
       "  content: 'qrc:/Tolvan/App/features/nopay/screens/NopayChoiceSheet.qml'\n"
       "  contentProperties: ({ body: { key: 'nopay-road-choice', icon: 'person',\n"
       "    accent: '#ffff9f43', title: 'Signed in elsewhere',\n"
       "    text: 'This test belongs to another account. Sign in to it to go on.',\n"
       "    buttons: [{ label: 'Sign in', key: 'nopay-road-signin', action: 'signin',\n"
       "                style: 'primary' },\n"
       "              { label: 'Cancel', key: 'nopay-road-cancel', action: 'dismissed',\n"
       "                style: 'quiet' }] } })\n"
       "  Component.onCompleted: open() } }\n"},
  };
  for (const Sheet& sheet : sheets) {
    SCOPED_TRACE(sheet.name);
    ASSERT_TRUE(ui.open(sheet.qml));
    ASSERT_NO_FATAL_FAILURE(check(sheet.name, sheet.shot));
    ASSERT_NO_FATAL_FAILURE(escapeCloses(sheet.name));
  }
  // The page a started trial shows, laid over home as its route is.
  ASSERT_TRUE(
      ui.open("import QtQuick\nimport Tolvan.Pages\n"
              "TrialActivatedPage { id: p; offer: ({ months: 1, price: '4.99', currency: 'USD' })\n"
              "  Component.onCompleted: { for (let i = 0; i < parent.children.length; ++i)\n"
              "    if (parent.children[i] !== p) parent.children[i].visible = false } }\n"));
  ASSERT_NO_FATAL_FAILURE(check("trialActivatedPage", "trial_activated"));
}

// A due announcement's popup at start; a notice of a renewal opens its
// sheet over the inbox; then Germany's order on the subscription page, from
// home through the change-location page, is refused three times: a
// location closed from Russia with another to offer, the gateway down, and
// a shared order with two seats left. Each is walked and closed by Esc,
// which leaves the page under it.
TEST_F(SheetLayoutRoad, AnAnnouncementTheRenewalSheetAndTheOrdersRefusals) {
  Json renewal = testbed::Backend::recurringAccount(std::time(nullptr))["renewal_info"]["201"];
  renewal["service_id"] = kService;
  const Json names = Json::array({{{"lang", "en"}, {"name", "Frankfurt"}}});
  const Json terms = testbed::Backend::sharedTerms("de", {1, 12});
  const Json germany = {{"id", "7"},
                        {"flag", "de"},
                        {"mobile_price_group", "standard"},
                        {"names", Json::array({{{"lang", "en"}, {"name", "Germany"}}})},
                        {"recommended", true},
                        {"packages", Json::array({{{"id", "p7"},
                                                   {"names", names},
                                                   {"location", "fra.probe.invalid"},
                                                   {"city_id", "fra"},
                                                   {"city_names", names},
                                                   {"ready", 1},
                                                   {"pricing", terms}}})}};
  const Json helsinki = {{"group_id", "8"},
                         {"package_id", "p8"},
                         {"city_id", "hel"},
                         {"flag", "fi"},
                         {"names", Json::array({{{"lang", "en"}, {"name", "Finland"}}})},
                         {"city_names", Json::array({{{"lang", "en"}, {"name", "Helsinki"}}})}};
  backend->patchAccount(
      {{"renewal_info", {{kService, renewal}}},
       {"shop", Json::object()},
       {"answers", {{"packages/full-list", Json::array({germany})}}},
       {"order_refusals",
        Json::array({{{"kind", "closed_location"}, {"alternatives", Json::array({helsinki})}},
                     "gateway",
                     {{"kind", "capacity"}, {"max_available", 2}}})}});
  backend->call("POST", "/_testbed/inbox",
                {{"notifications", Json::array({{{"id", 46},
                                                 {"service_id", kService},
                                                 {"key", "road_46"},
                                                 {"title", "Your VPN ends in three days"},
                                                 {"body", "Renew it to keep its address."},
                                                 {"payload", "service_renewal:101"},
                                                 {"category", "service"},
                                                 {"created_at", "2026-12-10T19:00:00Z"}}})},
                 {"announcements", Json::array({{{"id", 74},
                                                 {"slug", "spring-week"},
                                                 {"kind", "promo"},
                                                 {"title", "A spring week"},
                                                 {"body", "About a spring week."},
                                                 {"published_at", "2026-12-10T18:00:00Z"},
                                                 {"cta_label", "See plans"},
                                                 {"cta_url", "https://tolvan.example/spring"},
                                                 {"popup", true}}})},
                 {"omit_unread", false}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  // A due announcement shows over home at start.
  ASSERT_TRUE(ui.settled("announcementPopupMain", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(check("announcementPopup", "announcement_popup"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("announcementPopup"));
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();

  // The sheet is known by its parts: the map names no popup of the overlay.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("announcementBell")));
  ASSERT_NO_FATAL_FAILURE(open("inbox-row-push:46", "announcementsPage", "renewal-sheet-title"));
  ASSERT_NO_FATAL_FAILURE(check("renewal-sheet-title", "renewal_sheet"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("renewal-sheet-title"));
  EXPECT_TRUE(ui.find("announcementsPage")) << "Esc in the sheet closed the inbox too";
  ASSERT_NO_FATAL_FAILURE(escapeCloses("announcementsPage"));

  ASSERT_NO_FATAL_FAILURE(open("add_new_server", "homeLocations", "changeLocationPage"));
  ASSERT_NO_FATAL_FAILURE(click(reach("country-7", "changeLocationPage")));
  ASSERT_NO_FATAL_FAILURE(click(reach("change-location-main", "changeLocationPage")));
  ASSERT_TRUE(program.waitFor(running, output, "[SUBSCRIPTION] shown ", 30000))
      << output.toStdString();
  const auto pay = [&] { ASSERT_NO_FATAL_FAILURE(click(reach("web-pay", "subscriptionPage"))); };
  ASSERT_NO_FATAL_FAILURE(pay());
  ASSERT_NO_FATAL_FAILURE(check("ru-closed-dialog", "ru_closed"));
  EXPECT_TRUE(ui.find("ru-closed-alt-p8")) << shown();
  ASSERT_NO_FATAL_FAILURE(escapeCloses("ru-closed-dialog"));
  ASSERT_TRUE(ui.waitSettled("subscriptionPage")) << "Esc in the dialog closed its page too";

  ASSERT_NO_FATAL_FAILURE(pay());
  ASSERT_NO_FATAL_FAILURE(check("gateway-unavailable", "gateway_unavailable"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("gateway-unavailable"));
  ASSERT_TRUE(ui.waitSettled("subscriptionPage")) << "Esc in the sheet closed its page too";

  // The shared tab above the form, clicked until its subtitle says so, clear of the app bar.
  const auto personal = turnUpTo(x, ui, "shared-vpn-subtitle", "subscriptionPage");
  ASSERT_TRUE(personal) << shown();
  const auto bar = ui.waitSettled("tolvanAppBar");
  ASSERT_TRUE(bar) << shown();
  ASSERT_TRUE(test::clickUntil(
      x,
      [&] {
        return wheelTo(ui, x, "shared-tariff-select", "subscriptionPage",
                       {.top = bar->rect.bottom(), .up = true});
      },
      [&] {
        return QTest::qWaitFor(
            [&] {
              const auto subtitle = ui.find("shared-vpn-subtitle");
              return subtitle && subtitle->text != personal->text;
            },
            15000);
      }))
      << shown();
  ASSERT_NO_FATAL_FAILURE(pay());
  ASSERT_TRUE(ui.waitSettled("shared-capacity-take")) << shown();
  ASSERT_NO_FATAL_FAILURE(check("shared-capacity-title", "shared_capacity"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("shared-capacity-title"));
  ASSERT_TRUE(ui.waitSettled("subscriptionPage")) << "Esc in the sheet closed its page too";
}

// The testbed's recurring account: home's sheet for its past-due service,
// the renewal page of a paused one from home's notice, and the recurring
// subscriptions from the hub with the reasons asked before a cancel. Esc
// closes each sheet, dialog and page, the innermost first.
TEST_F(SheetLayoutRoad, ThePastDueSheetTheRenewalPageAndACancelsReasons) {
  // Only the past-due service on home, so that the paused VPNs' notice
  // stands on the first screen.
  backend->patchAccount(testbed::Backend::recurringPatch(std::time(nullptr)));
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  // The sheet is known by its parts: the map names no popup of the overlay.
  ASSERT_TRUE(ui.settled("pastdue-pay-once-secondary", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(check("pastdue-scroll", "pastdue_sheet"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("pastdue-scroll"));

  ASSERT_NO_FATAL_FAILURE(open("suspended-banner-renew", "homePage", "renewal-page"));
  ASSERT_TRUE(ui.settled("renewal-vpn-card", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(check("renewal-page", "renewal_page"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("renewal-page"));
  ASSERT_TRUE(ui.waitSettled("homeSettingsButton")) << shown();

  ASSERT_NO_FATAL_FAILURE(openHub());
  ASSERT_NO_FATAL_FAILURE(
      open("settings-subscriptions", "settingsPage", "recurring-subscription-page"));
  ASSERT_TRUE(ui.settled("recurring-cancel-71", 60000)) << shown();
  ASSERT_NO_FATAL_FAILURE(check("recurring-subscription-page", "recurring_subscriptions"));
  ASSERT_NO_FATAL_FAILURE(
      open("recurring-cancel-71", "recurring-subscription-page", "cancel-reason-too_expensive"));
  ASSERT_NO_FATAL_FAILURE(check("cancelReasonTitle", "cancel_reason"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("cancelReasonTitle"));
  EXPECT_TRUE(ui.find("recurring-subscription-page")) << "Esc in the dialog closed its page too";
  ASSERT_NO_FATAL_FAILURE(escapeCloses("recurring-subscription-page"));
  ASSERT_TRUE(ui.waitSettled("settingsPage")) << shown();
}

}  // namespace
}  // namespace tolvan::test
