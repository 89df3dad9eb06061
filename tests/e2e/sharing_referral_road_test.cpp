// VPN sharing and the referral programme in the real program under Xvfb, in
// the bed of app_bed.h, driven by the names of their controls, which the map
// probe reads off the window. From home: the settings page opens the
// sharing page with the account's shares; the share load strip opens the
// server settings with the load card, its share entry the share VPN page
// with a link made on open, and that page the sharing page. The app
// bar's referral button opens the referral page with its cards; its QR
// sheet, and the payout sheet refusing a payout the balance does not
// cover, keep what was typed. Each state is kept as a screenshot.

#include <QDir>
#include <QProcess>

#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_road.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class SharingReferralRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "sr7"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  size_t requests(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const auto& entry : backend->log())
      n += entry["method"] == method && entry["path"] == path;
    return n;
  }
  Json loggedBody(const std::string& method, const std::string& path) const {
    Json last;
    for (const auto& entry : backend->log())
      if (entry["method"] == method && entry["path"] == path)
        last = Json::parse(entry.value("body", std::string()), nullptr, false);
    return last;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/sharing_referral";
  RoadScreen screen{x, kShots};
};

TEST_F(SharingReferralRoad, TheLoadStripLeadsThroughTheShareVpnPageToTheSharingPage) {
  Json services = account()["services"];
  services[0]["share_load"] = {{"guests", 3},
                               {"guests_today", 5},
                               {"measured", true},
                               {"now_pct", 72},
                               {"peak_24h_pct", 91},
                               {"hourly", {10, 30, 55, 62, 70, 90, 40, 12, 5, 20, 35, 72}}};
  const Json shares = {
      {"shares",
       {{{"id", 11},
         {"scope", "service"},
         {"service_id", kService},
         {"service_location", "Frankfurt"},
         {"grantee_email_masked", "a***@example.test"},
         {"status", "active"}}}},
      {"invites",
       {{{"id", 21},
         {"scope", "account"},
         {"invited_email_masked", "b***@example.test"},
         {"expires_at", "2030-01-01T00:00:00Z"}}}}};
  backend->patchAccount({{"services", services}, {"answers", {{"shares", shares}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  // The settings page opens the sharing page with the account's shares.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("homeSettingsButton")));
  // The account card comes in above the tiles once the account is read, a
  // row lower than the loading line: a tile's place is read after it.
  ASSERT_TRUE(ui.waitFor("settings-account-email")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("settings-sharing")));
  ASSERT_TRUE(ui.waitSettled("sharing-card-11")) << shown();
  screen.shot("sharing_page_from_settings");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("pageBack")));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("settingsBack")));

  // Home's load strip: the server settings, the share VPN page, the sharing page.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("share-load-strip")));
  ASSERT_TRUE(ui.waitSettled("serverSettingsPage")) << shown();
  ASSERT_TRUE(ui.waitFor("share-load-card")) << "the load card of the shared VPN";
  screen.shot("server_settings_load_card");

  ASSERT_NO_FATAL_FAILURE(click(reach("open-share-vpn", "serverSettingsPage")));
  ASSERT_TRUE(ui.waitSettled("share-qr")) << shown();
  const auto url = ui.waitFor("share-url");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->text.startsWith("tolvan.example/share/invite-")) << url->text.toStdString();
  EXPECT_EQ(requests("POST", "/shares/invites"), 1u) << "one link, made as the page opened";
  screen.shot("share_vpn_page");

  ASSERT_NO_FATAL_FAILURE(click(reach("share-open-manage", "share-vpn-page")));
  ASSERT_TRUE(ui.waitSettled("sharing-page")) << shown();
  ASSERT_TRUE(ui.waitFor("sharing-card-11")) << shown();
  screen.shot("sharing_page");
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/")) << "no QML warning\n" << output.toStdString();
}

TEST_F(SharingReferralRoad, TheReferralButtonOpensTheProgrammeWithItsSheets) {
  backend->patchAccount(
      {{"referral",
        {{"code", "MIRA42"},
         {"link", "https://tolvan.example/r/MIRA42"},
         {"tier", 2},
         {"rate_bps", 1000},
         {"first_payment_rate_bps", 2000},
         {"next_tier", 3},
         {"next_tier_at", 4},
         {"next_tier_rate", 1500},
         {"invited", 9},
         {"active", 4},
         {"earned", 42.5},
         {"balance", 20},
         {"pending", 6},
         {"hold_days", 14},
         {"min_payout", 10},
         {"can_spend", true},
         {"invite_plan", "personal"},
         {"invite_plans", {{{"plan", "personal"}, {"available", true}},
                           {{"plan", "shared"}, {"available", false}, {"reason", "sold_out"}}}},
         {"invitee_promo", {{"enabled", true}, {"code", "MIRA20"}, {"percent", 20}, {"available", true}}},
         {"weekly_payout", {{"threshold", 25}}},
         {"payout_wallet", {{"set", true}, {"address", "TX9abcdefghijklmn"}}},
         {"tiers", {{{"level", 1}, {"min_count", 0}, {"rate_bps", 1000}},
                    {{"level", 2}, {"min_count", 3}, {"rate_bps", 1200}},
                    {{"level", 3}, {"min_count", 8}, {"rate_bps", 1500}}}}}},
       {"referral_balance", 5},
       {"referral_people",
        {{{"email_masked", "p***@example.test"}, {"purchases", 2}, {"earned", 4},
          {"joined_at", "2026-11-01T10:00:00Z"}}}},
       {"referral_payouts",
        {{{"id", 5}, {"amount", 12}, {"status", "paid"}, {"destination", "card 4242"},
          {"requested_at", "2026-11-20T10:00:00Z"}}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());

  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("referralButton")));
  ASSERT_TRUE(ui.waitSettled("referral-tier-card")) << shown();
  const auto badge = ui.waitFor("referral-tier-badge");
  ASSERT_TRUE(badge);
  EXPECT_FALSE(badge->text.isEmpty());
  screen.shot("referral_page");
  const auto link = reach("referralLink", "referralPage");
  ASSERT_TRUE(link) << shown();
  EXPECT_EQ(link->text, "tolvan.example/r/MIRA42");
  screen.shotWhenStill("referral_invitation_card");

  ASSERT_NO_FATAL_FAILURE(click(reach("referral-qr-button", "referralPage")));
  ASSERT_TRUE(ui.waitSettled("referral-qr")) << shown();
  screen.shot("referral_qr_sheet");
  // A tap beside the sheet closes it.
  ASSERT_TRUE(x.click(200, 8));
  ASSERT_TRUE(ui.waitGone("referral-qr"));

  // Share opens the share sheet; its copy puts the invitation on the clipboard.
  ASSERT_NO_FATAL_FAILURE(click(reach("referral-share", "referralPage")));
  ASSERT_TRUE(ui.waitSettled("share-sheet-copy", 30000)) << shown() << output.toStdString();
  screen.shot("referral_share_sheet");
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("share-sheet-copy")));
  ASSERT_TRUE(ui.waitGone("share-sheet-copy")) << shown();
  EXPECT_FALSE(ui.find("referralBanner")) << "no share failure: " << shown();
  // The copy says what it did.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const auto bar = ui.find("snackBarText");
        return bar && bar->text == QStringLiteral("Copied. Paste it wherever you like.");
      },
      30000))
      << shown();
  screen.shot("referral_share_copied");

  // The balance here covers less than the payout: the server refuses it.
  ASSERT_NO_FATAL_FAILURE(click(reach("referral-payout-request", "referralPage")));
  const auto amount = ui.waitSettled("referral-payout-amount");
  ASSERT_NO_FATAL_FAILURE(click(amount));
  ASSERT_TRUE(x.key("ctrl+a"));
  ASSERT_TRUE(x.type("12,5"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("referral-payout-method-crypto")));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("referral-payout-destination")));
  ASSERT_TRUE(x.type("TX9abcdefghijklmn"));
  ASSERT_NO_FATAL_FAILURE(click(ui.waitFor("referral-payout-submit")));
  const auto error = ui.waitFor("referral-payout-error");
  ASSERT_TRUE(error) << shown();
  EXPECT_FALSE(error->text.isEmpty());
  const Json body = loggedBody("POST", "/referral/payouts");
  EXPECT_EQ(body.value("amount", 0.0), 12.5) << body.dump();
  EXPECT_EQ(body.value("method", ""), "crypto");
  EXPECT_EQ(body.value("destination", ""), "TX9abcdefghijklmn");
  EXPECT_TRUE(ui.find("referral-payout-sheet") || ui.find("referral-payout-amount"))
      << "the sheet stays open";
  screen.shotWhenStill("referral_payout_refused");
  ASSERT_TRUE(x.click(200, 8));
  ASSERT_TRUE(ui.waitGone("referral-payout-amount"));
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
