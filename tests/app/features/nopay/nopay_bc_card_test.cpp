// Flows B and C on the home page: the card content, the start row, the row
// tail, the stage's screen events and the chip looks, from home views.

#include <gtest/gtest.h>

#include <QColor>

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_bc_card.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/translations.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"

namespace tolvan::nopay {
namespace {

using Stage = NopayHomeStage;

// Minimal engine for the logging tests. Only sink() matters: it hands out `recorded`, whose events
// the tests read back after calling nopayBcLogStage. The remaining overrides return default
// results so that the type can be instantiated.
struct RecordingEngine : NopayEngine {
  fakes::RecordingSink recorded;
  NopayHomeView view() override { return {}; }
  NopayEventSink& sink() override { return recorded; }
  async::Task<NopayStartResult> start(QString, bool) override { co_return NopayStartResult{}; }
  async::Task<> refresh(bool) override { co_return; }
  async::Task<bool> turnOn() override { co_return false; }
  async::Task<> turnOff() override { co_return; }
  std::vector<NopayLocationOption> locationOptions() override { return {}; }
};

// Builds the smallest view that both flows accept. The flow is written to the view and to its `bc`
// part, so the two agree. The 7 minutes and the Frankfurt exit are relied on further down: flow
// B's caption prints the 7, and one picking case falls back to "Germany".
NopayHomeView bcView(NopayFlow flow, Stage stage) {
  NopayHomeView v;
  v.flow = flow;
  v.stage = stage;
  v.bc = NopayBcView{};
  v.bc->flow = flow;
  v.minutes = 7;
  v.exitPlace = {"DE", "Germany", "Frankfurt"};
  return v;
}

class NopayBcCard : public ::testing::Test {
 protected:
  // Loads the translations and pins English before each test, because some expectations compare
  // literal English text rather than looking up a key.
  void SetUp() override {
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
  }
};

TEST_F(NopayBcCard, FlowAOrNoBcViewGiveNothing) {
  RecordingEngine engine;
  NopayHomeView a = bcView(NopayFlow::a, Stage::offer);
  NopayHomeView noBc = bcView(NopayFlow::b, Stage::offer);
  // This view keeps flow b and loses only its `bc` part, while `a` keeps `bc` and has the wrong
  // flow. Each view therefore tests one reason for an empty result.
  noBc.bc.reset();
  for (const NopayHomeView& v : {a, noBc}) {
    EXPECT_FALSE(nopayBcCardContent(v, true));
    EXPECT_FALSE(nopayBcStartTitle(v));
    EXPECT_FALSE(nopayBcStartCaption(v));
    EXPECT_FALSE(nopayBcRowTail(v));
    EXPECT_FALSE(nopayBcLogStage(engine, v, true));
  }
  // The engine is shared by both views, so one check after the loop proves that neither recorded
  // an event, on top of the false return values.
  EXPECT_TRUE(engine.recorded.events.empty());
}

TEST_F(NopayBcCard, OfferCardsAndStartRows) {
  NopayHomeView b = bcView(NopayFlow::b, Stage::offer);
  auto card = nopayBcCardContent(b, true);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, npBcTr("b_start_title"));
  EXPECT_EQ(card->detail, npBcTr("b_start_caption", {{"minutes", "7"}}));
  EXPECT_EQ(card->action, npBcTr("b_cta_start"));
  EXPECT_EQ(card->icon, "tune_rounded");
  EXPECT_EQ(card->accent, NopayColors::blue);
  // Comparing with npBcTr alone would still pass if the text had lost its {minutes} placeholder,
  // since both sides would lack the number. This check makes sure the 7 really reaches the user.
  EXPECT_TRUE(card->detail->contains("7"));
  // A pair offered with its entry in the user's own country.
  b.bc->pairOffered = true;
  b.entryAtHome = true;
  EXPECT_EQ(nopayBcStartCaption(b), npBcTr("b_start_caption_entry", {{"minutes", "7"}}));
  EXPECT_EQ(nopayBcCardContent(b, true)->detail, nopayBcStartCaption(b));
  EXPECT_EQ(nopayBcStartTitle(b), npBcTr("b_start_title"));

  NopayHomeView c = bcView(NopayFlow::c, Stage::offer);
  // The view's own `minutes` is still 7 here, so a caption showing 5 proves that flow C reads its
  // minutes from `bc`, unlike flow B above.
  c.bc->minutes = 5;
  c.bc->bonusMinutes = 25;
  card = nopayBcCardContent(c, true);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, npBcTr("c_start_title"));
  EXPECT_EQ(card->detail, npBcTr("c_start_caption", {{"m1", "5"}, {"m2", "25"}}));
  EXPECT_EQ(card->detail, "5 minutes now, 25 more after signing in");
  EXPECT_EQ(card->action, npBcTr("c_cta_start"));
  EXPECT_EQ(card->icon, "alt_route_rounded");
  // Flow C tells two pair captions apart. With entryAtHome still false the "near" text is
  // expected; setting the flag switches to the plain pair text.
  c.bc->pairOffered = true;
  EXPECT_EQ(nopayBcStartCaption(c), npBcTr("c_start_caption_pair_near", {{"m1", "5"}, {"m2", "25"}}));
  c.entryAtHome = true;
  EXPECT_EQ(nopayBcStartCaption(c), npBcTr("c_start_caption_pair", {{"m1", "5"}, {"m2", "25"}}));
}

// Checks how the status line of the picking card is chosen from the quiz answer, the pick and the
// pair flags. The title and the busy state must stay the same in every case.
TEST_F(NopayBcCard, FlowBPickingStatus) {
  const NopayPlace exitPlace{"NL", "Netherlands", "Amsterdam"};
  struct Case {
    const char* name;
    NopayQuizEntry entry;
    bool pickPair, turnedPair, entryAtHome;
    // An empty pickExit or pickEntry means the pick names no such place. An empty status or color
    // means the card must carry none, not an empty text.
    std::optional<NopayPlace> pickExit, pickEntry;
    std::optional<QString> status;
    std::optional<QRgb> color;
  };
  // In the second case the pick has no exit, so the country comes from the view's Germany, and the
  // entry has no city, so "Russia" stands in for it. The fourth case also has no picked exit, yet
  // expects no status: a single location does not borrow the view's exit place.
  const Case cases[] = {
      {"entry yes, pair picked", NopayQuizEntry::yes, true, false, true, exitPlace,
       NopayPlace{"RU", "Russia", "Moscow"},
       npBcTr("b7_pair_chosen", {{"entry", "Moscow"}, {"country", "Netherlands"}}),
       NopayColors::blue},
      {"entry yes, turned pair without pick view, entry by country", NopayQuizEntry::yes, false,
       true, true, std::nullopt, NopayPlace{"RU", "Russia", ""},
       npBcTr("b7_pair_chosen", {{"entry", "Russia"}, {"country", "Germany"}}),
       NopayColors::blue},
      {"single with a place", NopayQuizEntry::no, false, false, false, exitPlace, std::nullopt,
       "Netherlands · Amsterdam", NopayColors::blue},
      {"single without a place", NopayQuizEntry::skipped, false, false, false, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"pair not chosen", NopayQuizEntry::no, true, false, false, exitPlace, std::nullopt,
       npBcTr("b7_fallback", {{"country", "Netherlands"}}), NopayColors::orange},
  };
  for (const Case& c : cases) {
    NopayHomeView v = bcView(NopayFlow::b, Stage::picking);
    v.bc->answers = NopayQuizAnswers{};
    v.bc->answers->entry = c.entry;
    v.bc->pickTurnedPair = c.turnedPair;
    v.pick.pair = c.pickPair;
    v.pick.exitPlace = c.pickExit;
    v.pick.entryPlace = c.pickEntry;
    v.entryAtHome = c.entryAtHome;
    const auto card = nopayBcCardContent(v, true);
    ASSERT_TRUE(card) << c.name;
    EXPECT_EQ(card->title, npBcTr("b7_title")) << c.name;
    EXPECT_TRUE(card->busy) << c.name;
    EXPECT_EQ(card->status, c.status) << c.name;
    EXPECT_EQ(card->statusColor, c.color) << c.name;
  }
  // A pair that came unasked with no country name at all: the trial's pair title.
  NopayHomeView v = bcView(NopayFlow::b, Stage::picking);
  // bcView leaves `pick` unfilled, so clearing the view's exit place removes the last source of a
  // country name.
  v.exitPlace = {};
  v.bc->pickTurnedPair = true;
  v.entryAtHome = true;
  EXPECT_EQ(nopayBcCardContent(v, true)->status, npTr("card_pair_title"));
  v.entryAtHome = false;
  EXPECT_EQ(nopayBcCardContent(v, true)->status, npTr("card_pair_title_near"));
  EXPECT_EQ(nopayBcCardContent(v, true)->statusColor, NopayColors::orange);
}

TEST_F(NopayBcCard, RunningAndReturnWindow) {
  NopayHomeView b = bcView(NopayFlow::b, Stage::running);
  // 125 seconds is 2 minutes and 5 seconds, hence the "02:05" expected in the paused title.
  b.secondsLeft = 125;
  EXPECT_FALSE(nopayBcCardContent(b, true));  // flow A's card shows
  EXPECT_FALSE(nopayBcRowTail(b));
  b.bc->paused = true;
  b.bc->pauseCause = NopayPauseCause::signin;
  auto card = nopayBcCardContent(b, true);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, npBcTr("b8_paused_title", {{"time", "02:05"}}));
  EXPECT_EQ(card->status, npBcTr("b8_paused_signin"));
  EXPECT_EQ(card->statusColor, NopayColors::green);
  EXPECT_EQ(card->action, npTr("cta_keep"));
  EXPECT_EQ(card->icon, "pause_circle_outline_rounded");
  EXPECT_EQ(nopayBcRowTail(b), npBcTr("b8_row_paused"));
  b.bc->pauseCause = NopayPauseCause::checkout;
  // With no remaining time known, the title must fall back to "00:00" and the card must still
  // appear.
  b.secondsLeft.reset();
  EXPECT_EQ(nopayBcCardContent(b, true)->status, npBcTr("b8_paused_checkout"));
  EXPECT_EQ(nopayBcCardContent(b, true)->title, npBcTr("b8_paused_title", {{"time", "00:00"}}));

  NopayHomeView c = bcView(NopayFlow::c, Stage::running);
  // The same flag that brings up flow B's card has no effect on flow C while it is running.
  c.bc->paused = true;
  EXPECT_FALSE(nopayBcCardContent(c, true));
  EXPECT_FALSE(nopayBcRowTail(c));
  c.stage = Stage::returnWindow;
  EXPECT_FALSE(nopayBcCardContent(c, true));  // the second segment is closed
  c.bc->stage2Offer = true;
  c.bc->bonusMinutes = 20;
  card = nopayBcCardContent(c, true);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, npBcTr("c_paused_title"));
  EXPECT_EQ(card->detail, npBcTr("c_paused_detail", {{"m", "20"}}));
  EXPECT_EQ(card->action, npBcTr("c_paused_cta"));
  EXPECT_EQ(card->icon, "pause_rounded");
  // stage2Offer is still true, so it is the sign-in alone that removes the card.
  c.signedIn = true;
  EXPECT_FALSE(nopayBcCardContent(c, true));
}

// Runs each flow and stage pair through nopayBcLogStage and compares the return value and the
// exact list of events. Stages without a B or C screen must record nothing and return false.
TEST_F(NopayBcCard, StageLoggingByFlowAndStage) {
  struct Case {
    NopayFlow flow;
    Stage stage;
    bool signedIn, turnedPair, paused, stage2Offer;
    std::vector<std::string> events;  // empty: returns false
  };
  const auto b = NopayFlow::b, c = NopayFlow::c;
  // An offer logs two events, and the vector comparison fixes their order: the button first, then
  // the screen. The flow matters as well as the flags: flow b in returnWindow stays silent even
  // with stage2Offer set.
  const Case cases[] = {
      {b, Stage::offer, false, false, false, false,
       {R"(nopay_cta_shown {"placement":"home_card"})",
        R"(nopay_screen_shown {"screen":"B1","state":"guest"})"}},
      {c, Stage::offer, true, false, false, false,
       {R"(nopay_cta_shown {"placement":"home_card"})",
        R"(nopay_screen_shown {"screen":"C1","state":"signed_in"})"}},
      {b, Stage::picking, false, true, false, false,
       {R"(nopay_screen_shown {"screen":"B7","state":"pair"})"}},
      {b, Stage::picking, false, false, false, false,
       {R"(nopay_screen_shown {"screen":"B7","state":"single"})"}},
      {c, Stage::picking, false, false, false, false, {}},
      {b, Stage::running, false, false, true, false,
       {R"(nopay_screen_shown {"screen":"B8","state":"paused","compact":true})"}},
      {b, Stage::running, false, false, false, false,
       {R"(nopay_screen_shown {"screen":"B8","compact":true})"}},
      {c, Stage::running, false, false, false, false, {}},
      {c, Stage::returnWindow, false, false, false, true,
       {R"(nopay_screen_shown {"screen":"C1","state":"paused"})"}},
      {c, Stage::returnWindow, false, false, false, false, {}},
      {b, Stage::returnWindow, false, false, false, true, {}},
      {b, Stage::hidden, false, false, false, false, {}},
      {c, Stage::vpnOff, false, false, false, false, {}},
      {b, Stage::failed, false, false, false, false, {}},
      {c, Stage::offline, false, false, false, false, {}},
      {b, Stage::apiDown, false, false, false, false, {}},
  };
  for (const Case& k : cases) {
    // A new engine for each case keeps events from an earlier case out of the comparison.
    RecordingEngine engine;
    NopayHomeView v = bcView(k.flow, k.stage);
    v.signedIn = k.signedIn;
    v.bc->pickTurnedPair = k.turnedPair;
    v.bc->paused = k.paused;
    v.bc->stage2Offer = k.stage2Offer;
    const std::string label = memberName(k.stage).toStdString();
    EXPECT_EQ(nopayBcLogStage(engine, v, true), !k.events.empty()) << label;
    std::vector<std::string> seen;
    // Each event is flattened to its name, a space and the dumped JSON. Key order is thus part of
    // the check: the expected strings put "screen" before "state" and "state" before "compact".
    for (const auto& [name, props] : engine.recorded.events)
      seen.push_back(name.toStdString() + " " + props.dump());
    EXPECT_EQ(seen, k.events) << label;
  }
}

TEST_F(NopayBcCard, ChipLooksByState) {
  using S = NopayChipState;
  struct Case {
    S state;
    bool quiet;
    QRgb color;
    const char* mark;
    bool dimmed;
  };
  // Only the pending state is tried with both values of `quiet`: the quiet form loses the spinner
  // mark but keeps its color and stays dimmed.
  const Case cases[] = {
      {S::ok, false, NopayColors::green, "check", false},
      {S::applied, false, NopayColors::green, "check", false},
      {S::failed, false, NopayColors::red, "cross", false},
      {S::unverified, false, NopayColors::greyBlue, "help", false},
      {S::pending, false, NopayColors::greyBlue, "spinner", true},
      {S::pending, true, NopayColors::greyBlue, "", true},
  };
  for (const Case& c : cases) {
    const QVariantMap look =
        nopayCheckChipLook({NopayCheckCategory::localDirect, c.state}, "Russia", c.quiet);
    EXPECT_EQ(look["label"].toString(), npCheckName(NopayCheckCategory::localDirect, "Russia"));
    EXPECT_TRUE(look["label"].toString().contains("Russia"));
    // The map holds a QColor while the table holds a QRgb, so the color is converted with rgba(),
    // which compares alpha too.
    EXPECT_EQ(look["color"].value<QColor>().rgba(), c.color) << c.mark;
    EXPECT_EQ(look["mark"].toString(), c.mark);
    EXPECT_EQ(look["dimmed"].toBool(), c.dimmed) << c.mark;
    // Only an unverified check explains itself in a tooltip. For the other states a missing key
    // and an empty text both pass, since either reads back as an empty string.
    EXPECT_EQ(look["tooltip"].toString(),
              c.state == S::unverified ? npTr("check_unverified") : QString())
        << c.mark;
  }
}

}  // namespace
}  // namespace tolvan::nopay
