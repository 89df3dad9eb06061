// Flow A's trial card by stage, its detail line, the home rows and the
// protocol pill's width, from home views.

#include <gtest/gtest.h>

#include "app/features/nopay/home/nopay_card_content.h"
#include "app/features/nopay/home/nopay_home_rows.h"
#include "app/features/nopay/home/nopay_trial_card.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/translations.h"
#include "app/utils/tv_device.h"
#include "platform/async/wait.h"

namespace tolvan::nopay {
namespace {

using Stage = NopayHomeStage;

// Fills in just the fields that several expectations rely on: ten minutes, which appear in the
// offer caption and the picking row, and the exit place behind "Germany · Frankfurt". Everything
// else keeps the record's defaults, so a test has to set the seconds left, chips or entry place
// itself.
NopayHomeView viewAt(Stage stage) {
  NopayHomeView v;
  v.stage = stage;
  v.minutes = 10;
  v.exitPlace = {"DE", "Germany", "Frankfurt"};
  return v;
}

// Pairs states with categories purely by position in nopayChipOrder(false), so the place in the
// list decides which check a state belongs to: {ok, failed, ok, ok} fails the video check. That
// order has four entries and the index is not checked, so pass four states at most. A shorter list
// gives fewer chips.
std::vector<NopayChip> chips(std::vector<NopayChipState> states) {
  std::vector<NopayChip> out;
  const auto order = nopayChipOrder(false);
  for (size_t i = 0; i < states.size(); ++i) out.push_back({order[i], states[i]});
  return out;
}

// Loads the English texts before each test, because cards, rows and expectations all get their
// words from the same translations. Loading is asynchronous and has to finish before the locale is
// chosen.
class NopayHomeCard : public ::testing::Test {
 protected:
  void SetUp() override {
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
  }
};

// Each row changes a fresh view and lists the card expected from it. Expected texts are looked up
// by key, so rewording a translation breaks nothing, while a wrong key or parameter fails the row.
TEST_F(NopayHomeCard, ContentByStage) {
  using S = NopayChipState;
  struct Case {
    const char* name;
    // Receives a view in the hidden stage, so each row must set its own stage as well as the
    // fields it is about.
    std::function<void(NopayHomeView&)> set;
    QString icon, title, status;
    QRgb accent, statusColor;
    bool busy;
    // An unset detail differs from an empty one: the comparison is between optionals, so a row
    // expecting QString() fails if the card has no detail at all.
    std::optional<QString> detail, action;
  };
  const QString left = npCountdown(300);
  const Case cases[] = {
      {"checking", [](NopayHomeView& v) { v.stage = Stage::running; v.secondsLeft = 300;
         // One ok chip among four gives "1 of 4", and the pending ones keep the status at
         // checking, in blue.
         v.chips = chips({S::ok, S::pending, S::pending, S::pending}); },
       "timer_outlined", npTr("card_free_left", {{"time", left}}),
       npTr("compact_checking", {{"done", "1"}, {"total", "4"}}), NopayColors::blue,
       NopayColors::blue, false, std::nullopt, npTr("cta_keep")},
      {"all ok", [](NopayHomeView& v) { v.stage = Stage::running; v.secondsLeft = 300;
         // Applied counts as a success and unverified does not, hence 3 of 4. With nothing pending
         // or failed, the status still turns green.
         v.chips = chips({S::ok, S::applied, S::ok, S::unverified}); },
       "timer_outlined", npTr("card_free_left", {{"time", left}}),
       npTr("compact_ok", {{"done", "3"}, {"total", "4"}}), NopayColors::blue,
       NopayColors::green, false, std::nullopt, npTr("cta_keep")},
      {"failed chip", [](NopayHomeView& v) { v.stage = Stage::running; v.secondsLeft = 300;
         // One failure replaces the count with the name of the failed category. Only the status
         // turns red; the card's accent stays blue.
         v.chips = chips({S::ok, S::failed, S::ok, S::ok}); },
       "timer_outlined", npTr("card_free_left", {{"time", left}}),
       npTr("status_check_failed", {{"category", npCheckName(NopayCheckCategory::video, "")}}),
       NopayColors::blue, NopayColors::red, false, std::nullopt, npTr("cta_keep")},
      {"signed in, no chips", [](NopayHomeView& v) { v.stage = Stage::running; v.signedIn = true;
         v.secondsLeft = 300; },
       "timer_outlined", npTr("signed_title", {{"time", left}}), npTr("status_works"),
       NopayColors::blue, NopayColors::green, false, std::nullopt, npTr("cta_keep")},
      {"pair near", [](NopayHomeView& v) { v.stage = Stage::running; v.secondsLeft = 300;
         // The entry place has a city name, which is what makes the view a pair. No chips are set,
         // so the pair text takes the status line.
         v.entryPlace = NopayPlace{"FI", "Finland", "Helsinki"}; },
       "timer_outlined", npTr("card_free_left", {{"time", left}}), npTr("status_pair_near"),
       NopayColors::blue, NopayColors::green, false, std::nullopt, npTr("cta_keep")},
      // 120 s left is the last two minutes, even signed in and with a failed chip.
      {"last 120 s", [](NopayHomeView& v) { v.stage = Stage::running; v.secondsLeft = 120;
         v.signedIn = true; v.chips = chips({S::failed}); },
       "timer_outlined", npTr("card_free_left", {{"time", npCountdown(120)}}),
       npTr("status_soon"), NopayColors::orange, NopayColors::orange, false, std::nullopt,
       npTr("cta_keep")},
      {"switching", [](NopayHomeView& v) { v.stage = Stage::running; v.secondsLeft = 300;
         // The failed chip is there to show that a switch in progress outranks it: the status is
         // the switching text in blue, and the card is busy with an empty icon.
         v.switchingTo = NopayPlace{"NL", "Netherlands", ""}; v.chips = chips({S::failed}); },
       "", npTr("card_free_left", {{"time", left}}), npTr("status_switching"), NopayColors::blue,
       NopayColors::blue, true, std::nullopt, npTr("cta_keep")},
      {"vpnOff", [](NopayHomeView& v) { v.stage = Stage::vpnOff; v.secondsLeft = 300; },
       "power_settings_new_rounded", npTr("vpn_off_title", {{"time", left}}),
       npTr("vpn_off_status"), NopayColors::blue, NopayColors::blue, false, std::nullopt,
       npTr("cta_turn_on")},
      {"failed single", [](NopayHomeView& v) { v.stage = Stage::failed; },
       "wifi_tethering_error", npTr("failed_title"), "", NopayColors::red, NopayColors::red,
       false, npTr("failed_detail_single", {{"n", "0"}}), npTr("cta_retry")},
      {"failed pair", [](NopayHomeView& v) { v.stage = Stage::failed; v.pairTried = true;
         // The number in the detail comes from singlesProbed, here 3. The single case above leaves
         // it alone and expects 0.
         v.entryAtHome = true; v.singlesProbed = 3; },
       "wifi_tethering_error", npTr("failed_title"), "", NopayColors::red, NopayColors::red,
       false, npTr("failed_detail_pair", {{"n", "3"}}), npTr("cta_retry")},
      {"offline", [](NopayHomeView& v) { v.stage = Stage::offline; },
       "wifi_off_rounded", npTr("offline_title"), "", NopayColors::blue, NopayColors::blue, false,
       npTr("offline_detail"), npTr("cta_repeat")},
      {"apiDown", [](NopayHomeView& v) { v.stage = Stage::apiDown; },
       "cloud_off_rounded", npTr("api_title"), "", NopayColors::blue, NopayColors::blue, false,
       npTr("api_detail"), npTr("cta_repeat")},
      {"return window", [](NopayHomeView& v) { v.stage = Stage::returnWindow; v.usedS = 125;
         v.bonusAvailable = true; },
       "history_rounded", npTr("return_title", {{"place", "Germany · Frankfurt"}}),
       npTr("return_status", {{"used", npDuration(125)}}), NopayColors::blue, NopayColors::blue,
       false, npTr("return_bonus"), npTr("cta_keep")},
      {"return window, nothing to add", [](NopayHomeView& v) { v.stage = Stage::returnWindow;
         // The bonus is on offer here too, but being signed in drops its text and leaves the
         // detail present and empty. With no used time set, the status is empty as well.
         v.signedIn = true; v.bonusAvailable = true; },
       "history_rounded", npTr("return_title", {{"place", "Germany · Frankfurt"}}), "",
       NopayColors::blue, NopayColors::blue, false, QString(), npTr("cta_keep")},
      {"picking", [](NopayHomeView& v) { v.stage = Stage::picking;
         // Probe "a" carries a result and probe "b" leaves its last two fields empty, so the
         // status reads 1 done of 2.
         v.pick.probes = {{"a", {{}, "single", true, 40}}, {"b", {{}, "single", {}, {}}}}; },
       "", npTr("card_pick_title"), npTr("card_pick_status", {{"done", "1"}, {"total", "2"}}),
       NopayColors::blue, NopayColors::blue, true, std::nullopt, std::nullopt},
      {"offer", [](NopayHomeView& v) { v.stage = Stage::offer; v.signedIn = true; },
       "bolt_rounded", npTr("start_button"), "", NopayColors::blue, NopayColors::blue, false,
       npTr("start_caption_signed_in", {{"minutes", "10"}}), npTr("cta_try")},
      {"permission refused", [](NopayHomeView& v) { v.stage = Stage::offer; v.permissionHint = true; },
       "shield_outlined", npTr("perm_card_title"), npTr("perm_card_status"), NopayColors::orange,
       NopayColors::orange, false, npTr("perm_card_detail"), npTr("perm_allow")},
  };
  for (const Case& c : cases) {
    NopayHomeView v = viewAt(Stage::hidden);
    c.set(v);
    const NopayCardContent card = nopayCardContent(v, true);
    EXPECT_EQ(card.icon, c.icon) << c.name;
    EXPECT_EQ(card.title, c.title) << c.name;
    // A card without a status and one with an empty status both pass where the row expects "".
    EXPECT_EQ(card.status.value_or(QString()), c.status) << c.name;
    EXPECT_EQ(card.accent, c.accent) << c.name;
    // A card that sets no status colour is judged by its accent, so rows always name a concrete
    // colour.
    EXPECT_EQ(card.statusColor.value_or(card.accent), c.statusColor) << c.name;
    EXPECT_EQ(card.busy, c.busy) << c.name;
    EXPECT_EQ(card.detail, c.detail) << c.name;
    EXPECT_EQ(card.action, c.action) << c.name;
    // A missing translation would give the same raw key on both sides and pass the title
    // comparison above; the prefix check catches that.
    EXPECT_FALSE(card.title.startsWith("nopay.")) << c.name << ": a text without a translation";
  }
}

// On a television a guest keeps by signing in first, so the button says so.
TEST_F(NopayHomeCard, OnATelevisionAGuestsKeepSaysSignIn) {
  services::TvDevice::adoptLaunchArguments({"tolvan_vpn", "--television"});
  NopayHomeView v = viewAt(Stage::running);
  v.secondsLeft = 300;
  EXPECT_EQ(nopayCardContent(v, true).action, npTr("tv_keep"));
  v.signedIn = true;
  EXPECT_EQ(nopayCardContent(v, true).action, npTr("cta_keep"));
  // Undoes the television argument, which is held statically and would otherwise carry over into
  // later tests. The same guest view then gets the ordinary label, so the device alone made the
  // difference.
  services::TvDevice::adoptLaunchArguments({"tolvan_vpn"});
  v.signedIn = false;
  EXPECT_EQ(nopayCardContent(v, true).action, npTr("cta_keep"));
}

TEST_F(NopayHomeCard, DetailLineAndWholeCardTap) {
  // Running: no detail line, yet a failed chip sends the whole card to the change of country.
  NopayHomeView running = viewAt(Stage::running);
  running.secondsLeft = 400;
  running.chips = chips({NopayChipState::failed});
  const QVariantMap model = NopayTrialCard{running}.model();
  EXPECT_FALSE(model.contains("detail"));
  EXPECT_TRUE(model["failedTap"].toBool());
  EXPECT_EQ(model["key"], "nopay-trial-card");

  NopayHomeView perm = viewAt(Stage::offer);
  perm.permissionHint = true;
  auto line = nopayDetailLine(nopayCardContent(perm, true), perm.stage);
  // Stops the test here if there is no line, since the checks below dereference it.
  ASSERT_TRUE(line);
  EXPECT_EQ(line->kind, NopayDetailLine::Kind::link);
  EXPECT_EQ(line->linkLabel, npTr("perm_open_settings"));

  // Another system-extension code: the location texts, without a link.
  NopayHomeView sysext = viewAt(Stage::offer);
  sysext.sysext = QStringLiteral("sysext_location");
  const NopayCardContent located = nopayCardContent(sysext, true);
  EXPECT_EQ(located.title, npTr("sysext_location_title"));
  EXPECT_EQ(nopayDetailLine(located, sysext.stage)->kind, NopayDetailLine::Kind::text);
  sysext.sysext = QStringLiteral("sysext_approval");
  EXPECT_EQ(nopayDetailLine(nopayCardContent(sysext, true), sysext.stage)->kind,
            NopayDetailLine::Kind::link);

  // A link without a label of its own names the change of country.
  NopayCardContent bare;
  // A card built by hand tests nopayDetailLine apart from nopayCardContent. The detail is empty
  // but set, and the link flag alone has to produce the label.
  bare.detailLink = true;
  bare.detail = QString();
  EXPECT_EQ(nopayDetailLine(bare, Stage::vpnOff)->linkLabel, npTr("change_country_link"));
  // Naming a country to leave turns the same card into a country switch even though the link flag
  // is still set. No destination was given, so "to" comes out empty.
  bare.fromCountry = "Germany";
  EXPECT_EQ(nopayDetailLine(bare, Stage::vpnOff)->kind, NopayDetailLine::Kind::countrySwitch);
  EXPECT_EQ(nopayDetailLine(bare, Stage::vpnOff)->to, "");
}

TEST_F(NopayHomeCard, FlowsBAndCComeFirst) {
  NopayHomeView b = viewAt(Stage::running);
  b.flow = NopayFlow::b;
  // The flow B part is optional and must exist before its fields are set; the flow is recorded
  // both on the view and inside that part.
  b.bc = NopayBcView{};
  b.bc->flow = NopayFlow::b;
  b.secondsLeft = 300;
  EXPECT_EQ(nopayCardContent(b, true).title, npTr("card_free_left", {{"time", npCountdown(300)}}))
      << "flow B running unpaused shows flow A's card";
  // Pausing is the only change from the check above, so it alone moves the card from flow A's
  // content to flow B's.
  b.bc->paused = true;
  EXPECT_EQ(nopayCardContent(b, true).icon, "pause_circle_outline_rounded");
}

TEST_F(NopayHomeCard, RowsAndPill) {
  NopayHomeView v = viewAt(Stage::running);
  v.entryPlace = NopayPlace{"FI", "Finland", "Helsinki"};
  v.directRouting = true;
  v.localEnd = QDateTime(QDate(2026, 1, 2), QTime(14, 5));
  QVariantMap row = NopayTrialLocationRow{v}.model();
  EXPECT_EQ(row["key"], "nopay-trial-row");
  EXPECT_EQ(row["title"], "Germany");
  EXPECT_EQ(row["subtitle"], "Frankfurt");
  EXPECT_EQ(row["details"], npTr("row_entry", {{"city", "Helsinki"}}));
  EXPECT_EQ(row["trailing"], npTr("row_until", {{"time", "14:05"}}));
  // The flag name is the two-letter country code in lower case: "DE" becomes "de".
  EXPECT_EQ(row["flag"], "de");
  EXPECT_TRUE(row["split"].toBool());
  const QVariantMap heading = nopaySignedInHeading(v);
  EXPECT_EQ(heading["line"], "Frankfurt · " + npTr("row_entry", {{"city", "Helsinki"}}));

  // While picking the pick's exit stands in; a three-letter code gives no flag.
  NopayHomeView picking = viewAt(Stage::picking);
  // Clears the exit that viewAt filled in, so the row has only the pick's place to draw on.
  picking.exitPlace = {};
  picking.pick.exitPlace = NopayPlace{"DEU", "", ""};
  row = NopayTrialLocationRow{picking}.model();
  EXPECT_EQ(row["title"], npTr("row_picking_title"));
  EXPECT_EQ(row["flag"], "");
  EXPECT_EQ(row["trailing"], npTr("row_minutes", {{"minutes", "10"}}));

  const QVariantMap start = NopayStartRow{7, {}, {}, {}, {}}.model();
  EXPECT_EQ(start["title"], npTr("start_button"));
  EXPECT_EQ(start["caption"], npTr("start_caption", {{"minutes", "7"}}));
  EXPECT_EQ(start["icon"], "bolt_rounded");

  // The fixed parts add up to 106, so the content needs 100 + 60 + 106 = 266, which is raised to
  // the minimum.
  EXPECT_EQ(NopayProtocolPill::width(100, 60, 800), 284) << "at least 284";
  // The sum is 386, between the minimum of 284 and the screen limit of 768, so it is used
  // unchanged.
  EXPECT_EQ(NopayProtocolPill::width(200, 80, 800), 200 + 34 + 12 + 14 + 80 + 8 + 22 + 16);
  // The limit is 300 - 32 = 268. It must be applied after the minimum: 266 is first raised to 284,
  // then cut to 268. In the other order the result would be 284, too wide for this screen.
  EXPECT_EQ(NopayProtocolPill::width(100, 60, 300), 268) << "never wider than the screen less 32";
}

}  // namespace
}  // namespace tolvan::nopay
