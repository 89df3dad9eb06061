// The free test's picking page, ended page and sheets in a real offscreen
// window over an engine whose view each test sets, with a screenshot of each
// state. Every choice, dismissal and close is checked with the events it logs.

#include <QQmlContext>
#include <QQuickItem>
#include <QTest>

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/home/nopay_end_notices.h"
#include "app/features/nopay/home/nopay_trial_card.h"
#include "app/features/nopay/screens/nopay_ended_page.h"
#include "app/features/nopay/screens/nopay_last_minute.h"
#include "app/features/nopay/screens/nopay_other_account.h"
#include "app/features/nopay/screens/nopay_picking_page.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/nopay_unavailable.h"
#include "app/features/nopay/screens/signin_sheet.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/utils/qml_urls.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"
#include "tests/app/support/accessible_walk.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::nopay {
namespace {

// Serves as the ceiling for each QTest::qWaitFor in these tests. The wait returns as soon as its
// condition holds, so a passing run doesn't pay for the large value.
constexpr int kPageWait = 30'000;  // only a fault waits this long
const QString kPageShots = QStringLiteral(NOPAY_SCREENSHOT_DIR);

using PagesEngine = fakes::ViewEngine;

NopayPlace pagePlace(const char* code, const char* country, const char* city = "") {
  return {code, country, city};
}
// An answer has three states: true for a place that answered, false for one that did not, and
// nullopt while it is still open. The time is a separate optional because a row can have answered
// without one, as Finland does in the ordering test.
NopayProbeRow probeAt(NopayPlace where, std::optional<bool> answer, std::optional<std::int64_t> ms,
                  const char* kind = "single") {
  return {std::move(where), kind, answer, ms};
}
// Takes the rows by value so each can be moved into the pick next to its label. The label is built
// from r.place before the pair's constructor moves the row out, because std::move by itself is
// only a cast.
NopayPickView pickOf(std::vector<NopayProbeRow> rows) {
  NopayPickView pick;
  for (NopayProbeRow& r : rows) pick.probes.emplace_back(nopayPlaceLabel(r.place), std::move(r));
  pick.countryCode = "RU";
  pick.countryName = "Russia";
  return pick;
}

// Shared ground for the window tests. The QML page gets a pointer to engine, and a test drives the
// page by changing the engine's view. What the page does comes back in two places: logged events
// in engine.recorded and requested closes in pops.
class NopayPages : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
    // The base is a process-wide setting reached by reference. It has to be read before the next
    // line overwrites it, or TearDown would restore the test's own directory.
    savedBase_ = app::appQmlBase();
    app::appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    // Closing a page is only recorded here, so the page stays loaded and clickable after it asks
    // to close. Several tests depend on that to press a second button. The lambda holds this
    // fixture's pointer, so TearDown must put the real function back.
    NopayRoutes::pop = [this](QQuickItem*, QVariant result) { pops.push_back(result); };
  }
  // The base fixture is torn down first, while the test's QML base and hooks are still in place.
  // The hooks are static and outlive the test. The stop hook in particular may refer to a test's
  // local vector, so leaving it set would give a later test a dangling reference.
  void TearDown() override {
    QmlViewFixture::TearDown();
    app::appQmlBase() = savedBase_;
    NopayRoutes::pop = nopayPopOwnRoute;
    NopayPickingPageState::confirmStop = nullptr;
  }
  // The path is appended straight to the directory macro, so the macro must end in a slash and
  // file must not start with one. The window size is a parameter because the sheets, the ended
  // page and the card need different heights.
  void open(const QString& file, QVariantMap properties = {}, QSize size = {420, 900}) {
    show(QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR) + file), size,
         [&](QQmlEngine& engine) {
           app::installPages(engine);
           // Initial properties are applied when the root object is created, so they are set in
           // this callback and not after show returns. Set later, they would not reach the page
           // that is already built.
           view_->setInitialProperties(properties);
         });
    settle();
  }
  void openHost() { open(QStringLiteral("../tests/app/features/nopay/qml/nopay_bare.qml")); }
  // The pointer is stored as a plain QObject*, the type a QML object property accepts. The variant
  // does not own the engine; the fixture member does.
  QVariantMap withEngine() { return {{"engine", QVariant::fromValue<QObject*>(&engine)}}; }
  // One pass of the event loop delivers pending changes, then grabbing the window forces a
  // rendered frame, which also runs the pending layout. The image is discarded. Without the frame,
  // sizes and visibility could still be those from before the last change.
  void settle() {
    QCoreApplication::processEvents();
    (void)view_->grabWindow();
  }
  void shot(const QString& name) {
    settle();
    shoot(kPageShots, name);
  }
  // Being visible is not enough, since an item can exist with zero height before it is laid out.
  // The final settle lets the caller click or measure at once. A timeout returns false, so callers
  // wrap this in ASSERT_TRUE to stop before they touch a missing item.
  bool waitShown(const QString& name) {
    const bool shown = QTest::qWaitFor(
        [&] {
          QQuickItem* item = find(name);
          return item && item->isVisible() && item->height() > 0;
        },
        kPageWait);
    settle();
    return shown;
  }
  // The visible item of that name: a closed sheet's items may linger until deleted.
  QQuickItem* findShown(const QString& name) const {
    QQuickItem* found = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      // QQuickItem::isVisible takes the ancestors into account, so a hidden item's whole subtree
      // can be skipped. The check on found ends the remaining recursion after the first match,
      // which makes the result the first one in depth-first order.
      if (found || !item || !item->isVisible()) return;
      if (item->objectName() == name) found = item;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(view_->contentItem());
    return found;
  }
  bool shown(const QString& name) const { return findShown(name) != nullptr; }
  // A missing or hidden item reads as an empty string, so comparing with a non-empty text also
  // fails when the item isn't shown at all.
  QString text(const QString& name) const {
    QQuickItem* item = findShown(name);
    return item ? item->property("text").toString() : QString();
  }
  void tapOutside() { QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, {8, 8}); }
  // Returns the properties of the events with this name as JSON strings, in the order they were
  // logged. Tests can then count them, take the latest with back(), search for a substring or
  // parse them.
  std::vector<std::string> named(const char* name) const {
    std::vector<std::string> out;
    for (const auto& [n, props] : engine.recorded.events)
      if (n == name) out.push_back(props.dump());
    return out;
  }
  QStringList visibleButtons(const QString& prefix) const {
    QStringList out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item || !item->isVisible()) return;
      // The type check keeps out titles, texts and containers that share the prefix, so the result
      // can be compared with the number of buttons a sheet should offer.
      if (item->objectName().startsWith(prefix) && item->inherits("QQuickAbstractButton"))
        out << item->objectName();
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(view_->contentItem());
    return out;
  }

  PagesEngine engine;
  std::vector<QVariant> pops;
  QString savedBase_;
};

// ---- Picking page ------------------------------------------------------------

TEST(NopayPickingModel, RowsOrderByAnswerThenTimeWithAMissingTimeLast) {
  // The answer outranks the time. PL (40 ms) and SE (240 ms) come first, then FI, which answered
  // without a time. The open rows NL and LV follow, again with the timed one first. DE comes last
  // with its 10 ms because its answer is false.
  const auto ordered = nopayOrderedProbes({
      probeAt(pagePlace("DE", "Germany"), false, 10),
      probeAt(pagePlace("FI", "Finland"), true, std::nullopt),
      probeAt(pagePlace("NL", "Netherlands"), std::nullopt, 5),
      probeAt(pagePlace("SE", "Sweden"), true, 240),
      probeAt(pagePlace("PL", "Poland"), true, 40),
      probeAt(pagePlace("LV", "Latvia"), std::nullopt, std::nullopt),
  });
  QStringList codes;
  for (const auto& r : ordered) codes << r.place.countryCode;
  EXPECT_EQ(codes, (QStringList{"PL", "SE", "FI", "NL", "LV", "DE"}));
}

TEST(NopayPickingModel, MeasuredAnswersShowTheExitAndThreeMoreThenTheWholeCount) {
  // These model tests don't use the window fixture, so the language is set here rather than
  // inherited from whatever ran before. The locale is shared by the whole process.
  app::Translations::instance().useLocale("en");
  struct Case {
    const char* name;
    std::vector<NopayProbeRow> rows;
    std::optional<NopayPlace> exit;
    // Milliseconds, shown as seconds with one decimal: 1260 gives 1.3 and 120 gives 0.1. With no
    // value the badge uses the text without seconds.
    std::optional<std::int64_t> slowest;
    QString badge;
    QStringList shown;  // labels, the chosen one marked with "*"
    bool showAll;
  };
  const NopayPlace de = pagePlace("DE", "Germany"), fi = pagePlace("FI", "Finland"),
                   se = pagePlace("SE", "Sweden"), pl = pagePlace("PL", "Poland"),
                   nl = pagePlace("NL", "Netherlands");
  // In the first case the entry row is left out of the count, so six rows give a total of 5, of
  // which 4 answered. Sweden leads as the exit despite being slowest, then Finland at 30, Poland
  // at 60 and Germany at 90 ms. The unanswered Netherlands row is left to the full list. In the
  // second case the exit is shown although it did not answer. In the last, both rows already fit,
  // so there is no link to more.
  const Case cases[] = {
      {"exit and three answered of five",
       {probeAt(de, true, 90), probeAt(fi, true, 30), probeAt(se, true, 150), probeAt(pl, true, 60),
        probeAt(nl, false, std::nullopt), probeAt(pagePlace("EE", "Estonia"), std::nullopt, std::nullopt, "entry")},
       se, 1260,
       npTr("pick_answered", {{"ok", "4"}, {"total", "5"}, {"sec", "1.3"}}),
       {"*Sweden", "Finland", "Poland", "Germany"}, true},
      {"none answering: only the exit row",
       {probeAt(de, false, std::nullopt), probeAt(fi, false, std::nullopt)}, de, std::nullopt,
       npTr("pick_none_answered", {{"ok", "0"}, {"total", "2"}}), {"*Germany"}, true},
      {"moved on before every answer: no seconds",
       {probeAt(de, true, 80), probeAt(fi, std::nullopt, std::nullopt)}, std::nullopt, std::nullopt,
       npTr("pick_none_answered", {{"ok", "1"}, {"total", "2"}}), {"Germany"}, true},
      {"an exit no row names: nothing chosen",
       {probeAt(de, true, 80), probeAt(fi, true, 120)}, nl, 120,
       npTr("pick_answered", {{"ok", "2"}, {"total", "2"}, {"sec", "0.1"}}),
       {"Germany", "Finland"}, false},
  };
  for (const Case& c : cases) {
    NopayHomeView view;
    view.pick = pickOf(c.rows);
    view.pick.measured = true;
    view.pick.exitPlace = c.exit;
    view.pick.slowestProbe = c.slowest;
    const QVariantMap probes = nopayPickingModel(view).value("probes").toMap();
    EXPECT_EQ(probes.value("badge").toString(), c.badge) << c.name;
    QStringList shown;
    for (const QVariant& r : probes.value("rows").toList()) {
      const QVariantMap m = r.toMap();
      // The parentheses make the star a prefix of the label, so one string list checks the order,
      // the labels and the chosen row together.
      shown << (m.value("chosen").toBool() ? "*" : "") + m.value("label").toString();
    }
    EXPECT_EQ(shown, c.shown) << c.name;
    // When nothing is left out the key is absent from the map, not present and empty, so the test
    // asks for the key itself.
    EXPECT_EQ(probes.contains("showAll"), c.showAll) << c.name;
    if (c.showAll) {
      // The expected number comes from the model's own full list, which ties the link's text to
      // the number of rows in that list rather than to the badge's total.
      EXPECT_EQ(probes.value("showAll").toString(),
                npTr("pick_show_all", {{"n", QString::number(probes.value("all").toList().size())}}))
          << c.name;
    }
  }
  // The seconds take the language's decimal point.
  app::Translations::instance().useLocale("ru");
  NopayHomeView view;
  view.pick = pickOf({probeAt(de, true, 80)});
  view.pick.measured = true;
  // 2340 ms rounds to 2.3 seconds, which Russian writes with a comma. The search for "2,3" leaves
  // the rest of the translated sentence free to change.
  view.pick.slowestProbe = 2340;
  const QString badge = nopayPickingModel(view).value("probes").toMap().value("badge").toString();
  EXPECT_TRUE(badge.contains(QStringLiteral("2,3"))) << badge.toStdString();
  // Back to English for the tests that follow. The check above is an EXPECT and not an ASSERT, so
  // this line is reached even when that check fails.
  app::Translations::instance().useLocale("en");
}

// A single exit has four steps and a pair has five. In each case there is exactly one active step,
// with done steps before it and waiting ones after it.
TEST(NopayPickingModel, StepsFollowThePickFromSearchToChecks) {
  struct Case {
    const char* name;
    bool measured, pair, connected, exitKnown, entryRtt;
    std::vector<std::string> states;
  };
  // Measuring finishes the first step. The second is finished by a known exit, or by the turn to a
  // pair even while the exit is unknown. For a single exit, being connected finishes the third.
  // For a pair, the entry time and the connection together leave just the fifth step active. The
  // last step is never done here, because the checks are what is still running.
  const Case cases[] = {
      {"searching", false, false, false, false, false,
       {"active", "waiting", "waiting", "waiting"}},
      {"measured, no exit yet", true, false, false, false, false,
       {"done", "active", "waiting", "waiting"}},
      {"single exit connecting", true, false, false, true, false,
       {"done", "done", "active", "waiting"}},
      {"single connected", true, false, true, true, false, {"done", "done", "done", "active"}},
      {"pair, entry measuring", true, true, false, false, false,
       {"done", "done", "active", "waiting", "waiting"}},
      {"pair connected", true, true, true, true, true,
       {"done", "done", "done", "done", "active"}},
  };
  for (const Case& c : cases) {
    NopayHomeView view;
    view.pick = pickOf({probeAt(pagePlace("DE", "Germany"), true, 50)});
    view.pick.measured = c.measured;
    view.pick.pair = c.pair;
    view.pick.connected = c.connected;
    if (c.exitKnown) view.pick.exitPlace = pagePlace("DE", "Germany", "Frankfurt");
    if (c.pair) view.pick.entryPlace = pagePlace("RU", "Russia", "Moscow");
    if (c.entryRtt) view.pick.entryRtt = 12;
    std::vector<std::string> states;
    for (const QVariant& s : nopayPickingModel(view).value("steps").toList())
      states.push_back(s.toMap().value("state").toString().toStdString());
    EXPECT_EQ(states, c.states) << c.name;
  }
}

TEST_F(NopayPages, PickingPageFollowsThePickAndLogsItsScreensOncePerPage) {
  NopayHomeView view;
  view.stage = NopayHomeStage::picking;
  // One answer of three is in and two are still open, which is where the progress text's 1 and 3
  // come from.
  view.pick = pickOf({probeAt(pagePlace("DE", "Germany"), true, 60), probeAt(pagePlace("FI", "Finland"), std::nullopt, std::nullopt),
                        probeAt(pagePlace("SE", "Sweden"), std::nullopt, std::nullopt)});
  view.chips = {{NopayCheckCategory::foreign, NopayChipState::pending},
                {NopayCheckCategory::video, NopayChipState::pending}};
  engine.set(view);
  open("features/nopay/screens/NopayPickingPage.qml", withEngine());
  ASSERT_TRUE(waitShown("nopay-picking-page"));
  ASSERT_TRUE(waitShown("nopay-pick-progress"));
  EXPECT_EQ(text("nopay-pick-progress"), npTr("pick_progress", {{"done", "1"}, {"total", "3"}}));
  EXPECT_EQ(text("nopay-pick-title"), npTr("pick_title"));
  shot("picking_measuring");

  // The answers come in and the pick turns to a pair: A3b once, whatever the rebuilds.
  view.pick = pickOf({probeAt(pagePlace("DE", "Germany"), true, 60), probeAt(pagePlace("FI", "Finland"), true, 140),
                        probeAt(pagePlace("SE", "Sweden"), false, std::nullopt)});
  view.pick.measured = true;
  view.pick.slowestProbe = 140;
  view.pick.pair = true;
  view.pick.entryPlace = pagePlace("RU", "Russia", "Moscow");
  view.entryAtHome = true;
  engine.set(view);
  engine.set(view);
  ASSERT_TRUE(waitShown("nopay-pick-badge"));
  EXPECT_EQ(text("nopay-pick-title"), npTr("pick_pair_title"));
  shot("picking_pair_route");
  view.pick.exitPlace = pagePlace("DE", "Germany", "Frankfurt");
  view.pick.entryRtt = 18;
  view.pick.connected = true;
  // The chip results are here for the screenshot. What this third change of the view tests is that
  // another update logs no further screen event.
  view.chips = {{NopayCheckCategory::foreign, NopayChipState::ok},
                {NopayCheckCategory::video, NopayChipState::failed}};
  engine.set(view);
  settle();
  shot("picking_measured");
  std::vector<std::string> screens;
  for (const auto& e : named("nopay_screen_shown")) screens.push_back(e);
  // Four views were set in total, the pair one twice in a row, yet two events are expected: one
  // for the page as opened and one for its turn to a pair.
  ASSERT_EQ(screens.size(), 2u) << ::testing::PrintToString(engine.recorded.events.size());
  // The quotes are part of the search. A bare A3 would also match A3b, and the two screens could
  // not be told apart.
  EXPECT_NE(screens[0].find("\"A3\""), std::string::npos) << screens[0];
  EXPECT_NE(screens[1].find("\"A3b\""), std::string::npos) << screens[1];

  // The full list shows this build's rows in a tall sheet.
  ASSERT_TRUE(waitShown("nopay-pick-show-all"));
  click("nopay-pick-show-all");
  ASSERT_TRUE(waitShown("nopay-pick-all"));
  // Counts direct visual children by name. All three places are expected, including Sweden, which
  // did not answer, because the full list does not filter by answer.
  int cards = 0;
  for (QQuickItem* item : find("nopay-pick-all")->childItems())
    if (item->objectName() == "nopay-pick-all-row") ++cards;
  EXPECT_EQ(cards, 3);
  shot("picking_full_list");
}

TEST_F(NopayPages, PickingStopAsksAndOnlyAConfirmCancelsAndCloses) {
  std::vector<std::shared_ptr<async::Completer<bool>>> asked;
  // Stands in for the confirmation sheet and leaves each question open until the test completes
  // it. The local copy of the completer stays in the coroutine's frame while it is suspended, so
  // it does not depend on the vector, which may move its elements when the next question is added.
  NopayPickingPageState::confirmStop = [&](QQuickItem*, NopayUiEvents&) -> async::Task<bool> {
    asked.push_back(async::Completer<bool>::create());
    auto answer = asked.back();
    co_return co_await *answer;
  };
  NopayHomeView view;
  view.stage = NopayHomeStage::picking;
  engine.set(view);
  open("features/nopay/screens/NopayPickingPage.qml", withEngine());
  ASSERT_TRUE(waitShown("nopay-picking-stop"));
  auto* st = find("nopay-picking-page")->findChild<NopayPickingPageState*>();
  ASSERT_NE(st, nullptr);

  st->stop();
  st->stop();  // ignored while the first one asks
  // Checked without a wait: stop() reaches the question before it returns, so a second question
  // would already be in the vector.
  ASSERT_EQ(asked.size(), 1u);
  asked[0]->complete(false);
  // The coroutine may resume through the event loop, so the test waits for the stopping flag to
  // clear. Checking for no close and no tap any earlier would prove nothing, as the refusal might
  // not have been handled yet.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !st->stopping(); }, kPageWait));
  EXPECT_TRUE(pops.empty());
  EXPECT_TRUE(named("nopay_tap").empty());

  // Asking again also shows that the refusal released the guard that made the second call above do
  // nothing.
  st->stop();
  ASSERT_EQ(asked.size(), 2u);
  asked[1]->complete(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !pops.empty(); }, kPageWait));
  EXPECT_EQ(pops.size(), 1u);
  ASSERT_EQ(named("nopay_tap").size(), 1u);
  EXPECT_NE(named("nopay_tap")[0].find("stop"), std::string::npos);

  // Minimize closes with the collapse tap; the pick is not touched.
  click("nopay-picking-close");
  // The list still holds the close from the confirmed stop, so the collapse brings it to two. The
  // page can still be clicked because the fixture's pop records the close without removing the
  // page.
  ASSERT_TRUE(QTest::qWaitFor([&] { return pops.size() == 2; }, kPageWait));
  EXPECT_NE(named("nopay_tap").back().find("collapse"), std::string::npos);
}

// ---- Unavailable and other-account sheets --------------------------------------

TEST(NopayUnavailable, ErrorActionsPickTheirKind) {
  const std::pair<NopayErrorAction, std::optional<NopayUnavailableKind>> expected[] = {
      {NopayErrorAction::showUsed, NopayUnavailableKind::used},
      {NopayErrorAction::showBusy, NopayUnavailableKind::busy},
      {NopayErrorAction::showIpLimit, NopayUnavailableKind::ipLimit},
      {NopayErrorAction::showAttemptsExhausted, NopayUnavailableKind::attemptsExhausted},
      {NopayErrorAction::showHosting, NopayUnavailableKind::hosting},
  };
  int seen = 0;
  // Walks the error codes by number, which needs them to be contiguous and unknown to be the last.
  // A code placed after unknown would not be covered.
  for (int c = 0; c <= static_cast<int>(NopayErrorCode::unknown); ++c) {
    const NopayError error(static_cast<NopayErrorCode>(c));
    // Stays empty for a code whose action is not in the table, and the function must then return
    // no kind, so the codes that have no sheet are checked too.
    std::optional<NopayUnavailableKind> want;
    for (const auto& [action, kind] : expected)
      if (error.action() == action) want = kind;
    if (want) ++seen;
    EXPECT_EQ(nopayUnavailableFor(error), want) << c;
  }
  // Every one of the five actions has a code that reaches it.
  EXPECT_GE(seen, 5);
}

TEST_F(NopayPages, UnavailableSheetsOfferTheirWaysOutAndLogEveryClose) {
  using K = NopayUnavailableKind;
  struct Case {
    K kind;
    bool signedIn;
    QStringList actions;
    const char* reason;
  };
  // The actions are listed in button order and may repeat: a signed-in user whose test is used
  // gets two buttons that both answer dismissed. Kinds can also share a logged reason.
  // attemptsExhausted is logged as ip_limit, and later is logged as busy.
  const Case cases[] = {
      {K::used, false, {"signin", "signup", "dismissed"}, "used"},
      {K::used, true, {"dismissed", "dismissed"}, "used"},
      {K::otherVpn, false, {"retry", "dismissed"}, "other_vpn"},
      {K::hosting, true, {"retry", "dismissed"}, "hosting"},
      {K::busy, false, {"dismissed", "signin"}, "busy"},
      {K::busy, true, {"dismissed"}, "busy"},
      {K::ipLimit, false, {"signin", "signup", "dismissed"}, "ip_limit"},
      {K::attemptsExhausted, true, {"dismissed", "dismissed"}, "ip_limit"},
      {K::later, false, {"dismissed", "signin"}, "busy"},
      {K::later, true, {"dismissed"}, "busy"},
  };
  openHost();
  for (const Case& c : cases) {
    const QString label = memberName(c.kind) + (c.signedIn ? "/signed_in" : "/guest");
    const NopayChoiceBody body = nopayUnavailableBody(c.kind, c.signedIn, false);
    QStringList actions;
    for (const auto& b : body.buttons) actions << b.action;
    EXPECT_EQ(actions, c.actions) << label.toStdString();
    EXPECT_EQ(nopayUnavailableReason(c.kind) == NpUnavailable::busy, QString(c.reason) == "busy");

    // Cleared for each case, so the counts of exactly one opened, closed and shown event below
    // belong to this sheet alone.
    engine.recorded.events.clear();
    engine.v.signedIn = c.signedIn;
    // The task is kept and not awaited here, because it finishes when the sheet closes. The test
    // has to find the sheet and tap outside it first.
    auto showing = showNopayUnavailable(root(), engine, c.kind);
    const QString key = "nopay-unavailable-" + memberName(c.kind);
    ASSERT_TRUE(waitShown(key)) << label.toStdString();
    // The host page is bare, so counting every visible button with the common prefix counts the
    // sheet's own and would also reveal an extra one.
    EXPECT_EQ(visibleButtons("nopay-").size(), c.actions.size()) << label.toStdString();
    // replace changes the string in place, so it works on a copy and leaves label intact for the
    // messages. A slash left in the name would be read as a directory.
    shot("unavailable_" + QString(label).replace('/', '_'));
    // The last button is the way out of every kind; a tap outside dismisses as well.
    tapOutside();
    EXPECT_EQ(async::waitFor(std::move(showing)), NopayUnavailableAction::dismissed);
    // The answer can arrive before the sheet has left the window. Waiting for it to go keeps its
    // items and buttons out of the next case, which may show the same kind.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown(key); }, kPageWait));
    ASSERT_EQ(named("nopay_sheet_opened").size(), 1u);
    ASSERT_EQ(named("nopay_sheet_closed").size(), 1u);
    const Json closed = Json::parse(named("nopay_sheet_closed")[0]);
    EXPECT_EQ(closed.value("action", ""), "dismissed");
    EXPECT_TRUE(closed.contains("open_ms"));
    EXPECT_EQ(closed.value("sheet", ""), c.kind == K::otherVpn ? "other_vpn" : "unavailable");
    ASSERT_EQ(named("nopay_unavailable_shown").size(), 1u);
    EXPECT_NE(named("nopay_unavailable_shown")[0].find(c.reason), std::string::npos)
        << named("nopay_unavailable_shown")[0];
  }
  // A button answers its action.
  engine.v.signedIn = false;
  // The last argument selects the week wording of the used text, which the next check reads from
  // the sheet. The button's name ends in sign_up, while the logged action is signup.
  auto signing = showNopayUnavailable(root(), engine, K::used, true);
  ASSERT_TRUE(waitShown("nopay-unavailable-used-sign_up"));
  EXPECT_EQ(text("nopay-sheet-text"), npTr("used_text_week"));
  click("nopay-unavailable-used-sign_up");
  EXPECT_EQ(async::waitFor(std::move(signing)), NopayUnavailableAction::signup);
  EXPECT_NE(named("nopay_sheet_closed").back().find("signup"), std::string::npos);
}

// The texts in English, whatever an earlier suite loaded or reset.
class NopayOtherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
  }
};

TEST_F(NopayOtherAccount, TheTextNamesOnlyAMaskedHintOrAPrivateRelay) {
  const QString relay = npTr("other_account_apple_private");
  struct Case {
    std::optional<QString> hint, kind;
    QString text;
  };
  // The hint is trimmed and shown only when masked, so a full address such as the fourth one falls
  // back to the text without a name. The private relay kind wins over a hint and needs none. A
  // hint of blanks counts as no hint.
  const Case cases[] = {
      {"  a***@mail.test ", std::nullopt, npTr("other_account_text_named", {{"account", "a***@mail.test"}})},
      {"a***@mail.test", "apple_private", npTr("other_account_text_named", {{"account", relay}})},
      {std::nullopt, "apple_private", npTr("other_account_text_named", {{"account", relay}})},
      {"anna@mail.test", std::nullopt, npTr("other_account_text")},
      {"   ", "email", npTr("other_account_text")},
      {std::nullopt, std::nullopt, npTr("other_account_text")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nopayOtherAccountText(c.hint, c.kind), c.text)
        << c.hint.value_or("-").toStdString() << "/" << c.kind.value_or("-").toStdString();
  // Both sides of the table go through the same lookup, so if it fell back to the key they would
  // still agree. This check makes sure a real text was loaded.
  EXPECT_NE(npTr("other_account_text_named"), QStringLiteral("nopay.a.other_account_text_named"));
}

TEST_F(NopayPages, OtherAccountSheetAnswersSigninOrDismissed) {
  openHost();
  auto signing = showNopayOtherAccount(root(), engine);
  ASSERT_TRUE(waitShown("nopay-other-account-signin"));
  EXPECT_EQ(text("nopay-sheet-text"), npTr("other_account_text"));
  shot("other_account");
  click("nopay-other-account-signin");
  EXPECT_EQ(async::waitFor(std::move(signing)), NopayOtherAccountAction::signin);
  // Both sheets use the same object names. Without this wait the next waitShown could find the
  // first sheet on its way out, and the Escape key would go to the wrong one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown("nopay-other-account"); }, kPageWait));
  auto leaving = showNopayOtherAccount(root(), engine);
  ASSERT_TRUE(waitShown("nopay-other-account"));
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  EXPECT_EQ(async::waitFor(std::move(leaving)), NopayOtherAccountAction::dismissed);
  std::vector<std::string> actions;
  for (const auto& e : named("nopay_sheet_closed")) actions.push_back(Json::parse(e).value("action", ""));
  EXPECT_EQ(actions, (std::vector<std::string>{"signin", "dismissed"}));
  EXPECT_EQ(named("nopay_sheet_opened").size(), 2u);
}

TEST(NopayEndNotice, TextsFollowExtendAndThePrice) {
  // With a price and no extension, the price replaces the body of both notices, while the titles
  // and the kind still come from the fixed texts.
  const auto priced = nopayEndNoticeTexts(false, QString("990 ₽ a month"));
  EXPECT_EQ(priced.warnBody, "990 ₽ a month");
  EXPECT_EQ(priced.endBody, "990 ₽ a month");
  EXPECT_EQ(priced.endTitle, npTr("notify_end_keep_title"));
  EXPECT_EQ(priced.endKind, "end_keep");
  // With an extension the price stays in the warning, but the end notice switches its title, body
  // and kind to the extend variant.
  const auto extend = nopayEndNoticeTexts(true, QString("990 ₽ a month"));
  EXPECT_EQ(extend.warnBody, "990 ₽ a month");
  EXPECT_EQ(extend.endBody, npTr("notify_end_extend_body"));
  EXPECT_EQ(extend.endTitle, npTr("notify_end_extend_title"));
  EXPECT_EQ(extend.endKind, "end_extend");
  // A null price counts as no price, so both bodies fall back to their translated texts and no
  // notice is left with an empty body.
  const auto empty = nopayEndNoticeTexts(false, QString());
  EXPECT_EQ(empty.warnBody, npTr("notify_warn_body"));
  EXPECT_EQ(empty.endBody, npTr("notify_end_body"));
  EXPECT_EQ(empty.warnTitle, npTr("notify_warn_title"));
}

// ---- Last-minute and sign-in sheets --------------------------------------------

TEST_F(NopayPages, LastMinuteCountsDownAndClosesItselfWhenTheTestEnds) {
  NopayHomeView view;
  view.stage = NopayHomeStage::running;
  view.secondsLeft = 59;
  view.exitPlace = pagePlace("DE", "Germany", "Frankfurt");
  view.entryPlace = pagePlace("RU", "Russia", "Moscow");
  view.directRouting = true;
  view.directCountryName = "Russia";
  engine.set(view);
  openHost();
  auto showing = showNopayLastMinute(root(), engine);
  ASSERT_TRUE(waitShown("nopay-last-minute"));
  EXPECT_EQ(text("nopay-sheet-trailing"), "00:59");
  EXPECT_EQ(text("nopay-last-detail"),
            npTr("row_entry", {{"city", "Moscow"}}) + " · " +
                npTr("check_direct", {{"country", "Russia"}}));
  EXPECT_TRUE(shown("nopay-last-flag"));
  EXPECT_FALSE(shown("nopay-last-price"));  // prices not loaded
  EXPECT_TRUE(shown("nopay-last-signin"));
  shot("last_minute");
  // The tunnel switched off: the sheet stays and keeps counting.
  view.stage = NopayHomeStage::vpnOff;
  view.secondsLeft = 41;
  engine.set(view);
  settle();
  EXPECT_EQ(text("nopay-sheet-trailing"), "00:41");
  EXPECT_TRUE(shown("nopay-last-minute"));
  // The next notice after the end closes it with "later".
  view.stage = NopayHomeStage::returnWindow;
  view.secondsLeft.reset();
  engine.set(view);
  // Nothing is clicked here. The wait ends because the sheet sees the new stage and closes itself,
  // and it answers with the same choice as a deliberate "later".
  EXPECT_EQ(async::waitFor(std::move(showing)), NopayLastMinuteChoice::later);
  ASSERT_EQ(named("nopay_sheet_closed").size(), 1u);
  const Json closed = Json::parse(named("nopay_sheet_closed")[0]);
  EXPECT_EQ(closed.value("action", ""), "later");
  EXPECT_TRUE(closed.contains("open_ms"));
  // The view changed twice while the sheet was up, yet the warning is logged once, for the opening
  // and not for each tick.
  ASSERT_EQ(named("nopay_timer_warning_shown").size(), 1u);

  // Signed in, an exit code that is no country: no flag, no sign-in; keep answers keep.
  view.stage = NopayHomeStage::running;
  view.secondsLeft = 30;
  view.signedIn = true;
  view.entryPlace.reset();
  // A three-letter code cannot be a two-letter country code, so the flag has to be left out rather
  // than drawn from a bad code.
  view.exitPlace = pagePlace("XYZ", "Somewhere");
  engine.set(view);
  auto keeping = showNopayLastMinute(root(), engine);
  ASSERT_TRUE(waitShown("nopay-last-keep"));
  EXPECT_FALSE(shown("nopay-last-flag"));
  EXPECT_FALSE(shown("nopay-last-signin"));
  click("nopay-last-keep");
  EXPECT_EQ(async::waitFor(std::move(keeping)), NopayLastMinuteChoice::keep);
}

TEST_F(NopayPages, SigninSheetTurnsFromRunningToEndingAndLogsTheChoice) {
  NopayHomeView view;
  view.stage = NopayHomeStage::running;
  view.secondsLeft = 95;
  engine.set(view);
  openHost();
  // With no copy passed in, the sheet uses its own texts and the running countdown: 95 seconds
  // appear as 01:35.
  auto choosing = showNopaySignin(root(), engine, std::nullopt, NpRegisterReason::keep);
  ASSERT_TRUE(waitShown("nopay-signin-chip-text"));
  EXPECT_EQ(text("nopay-signin-chip-text"), npTr("signin_running", {{"time", "01:35"}}));
  shot("signin_running");
  // Zero, and not an empty value, is what turns the open sheet to its ending texts. The sheet
  // stays up and can still be answered.
  view.secondsLeft = 0;
  engine.set(view);
  settle();
  EXPECT_EQ(text("nopay-signin-chip-text"), npTr("notify_end_title"));
  EXPECT_EQ(text("nopay-signin-text"), npTr("end_text"));
  shot("signin_ending");
  click("nopay-signin-login");
  EXPECT_EQ(async::waitFor(std::move(choosing)), NopaySigninChoice::login);
  ASSERT_EQ(named("nopay_sheet_closed").size(), 1u);
  EXPECT_EQ(Json::parse(named("nopay_sheet_closed")[0]).value("action", ""), "login");
  ASSERT_EQ(named("nopay_auth_attempt").size(), 1u);
  EXPECT_NE(named("nopay_auth_attempt")[0].find("email_login"), std::string::npos);

  // Flow B's copy while paused; a dismissal answers none and logs no attempt.
  view.stage = NopayHomeStage::vpnOff;
  view.secondsLeft = 300;
  engine.set(view);
  // The second sheet reuses the first one's names, so the first must be gone before the chip and
  // text below can be read as the second's.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown("nopay-signin"); }, kPageWait));
  auto dismissing = showNopaySignin(root(), engine, NopaySigninCopy{"Copy text", "Paused"},
                                    NpRegisterReason::bonus);
  ASSERT_TRUE(waitShown("nopay-signin-chip-text"));
  EXPECT_EQ(text("nopay-signin-chip-text"), "Paused");
  EXPECT_EQ(text("nopay-signin-text"), "Copy text");
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  // A dismissal comes back as an empty optional, while the closed event still carries the action
  // "dismissed".
  EXPECT_EQ(async::waitFor(std::move(dismissing)), std::nullopt);
  EXPECT_EQ(Json::parse(named("nopay_sheet_closed").back()).value("action", ""), "dismissed");
  // The events were not cleared between the two sheets, so the count staying at one shows that the
  // dismissal added no attempt.
  EXPECT_EQ(named("nopay_auth_attempt").size(), 1u);
}

// ---- Ended page ----------------------------------------------------------------

TEST(NopayEndedModel, CheckedLinesAndPriceLines) {
  NopayHomeView view;
  view.exitPlace = pagePlace("DE", "Germany", "Frankfurt");
  view.chips = {{NopayCheckCategory::foreign, NopayChipState::ok},
                {NopayCheckCategory::video, NopayChipState::ok},
                {NopayCheckCategory::social, NopayChipState::ok},
                {NopayCheckCategory::messenger, NopayChipState::ok},
                {NopayCheckCategory::localDirect, NopayChipState::failed},
                {NopayCheckCategory::speed, NopayChipState::failed}};
  NopayEndInfo end{"expired", false, std::nullopt, 300};
  QStringList lines = nopayEndedModel(view, end).value("checked").toStringList();
  // Local direct and speed both failed, yet the line still says that everything opened: these two
  // don't count against it. There is no direct line either, because direct routing is off in this
  // view.
  EXPECT_EQ(lines, (QStringList{"Germany · Frankfurt", npTr("end_in_vpn", {{"dur", npDuration(300)}}),
                                npTr("end_all_opened")}));
  // Some opened, speed among them; local direct and the pair add their lines.
  view.chips = {{NopayCheckCategory::foreign, NopayChipState::ok},
                {NopayCheckCategory::video, NopayChipState::failed},
                {NopayCheckCategory::speed, NopayChipState::ok}};
  view.directRouting = true;
  view.directCountryName = "Russia";
  view.entryPlace = pagePlace("RU", "Russia", "Moscow");
  lines = nopayEndedModel(view, {"stopped", false, std::nullopt, std::nullopt}).value("checked").toStringList();
  // Without a duration the time line is dropped. Video failed, so the opened checks are named one
  // by one, and speed is among them now that it passed. Direct routing and the entry place each
  // add a line, in that order.
  EXPECT_EQ(lines, (QStringList{"Germany · Frankfurt",
                                npTr("end_opened", {{"list", npCheckName(NopayCheckCategory::foreign, "") +
                                                                 ", " + npCheckName(NopayCheckCategory::speed, "")}}),
                                npTr("check_direct", {{"country", "Russia"}}),
                                npTr("end_via_entry", {{"place", "Russia · Moscow"}})}));
  // The text: the cap first, then an unseen end with its time, else the plain one.
  const QDateTime at = QDateTime::currentDateTime();
  EXPECT_EQ(nopayEndedModel(view, {"traffic_cap", true, at, {}}).value("text"), npTr("end_cap_text"));
  EXPECT_EQ(nopayEndedModel(view, {"expired", true, at, {}}).value("text"),
            npTr("end_away_text", {{"time", npClock(at)}}));
  // An end the user did not see needs its time for the away text. With the flag set but no time,
  // the plain text is used rather than a sentence with a gap.
  EXPECT_EQ(nopayEndedModel(view, {"expired", true, std::nullopt, {}}).value("text"), npTr("end_text"));
  // No prices: no keep line, no card trial; a signed-in user never sees the bonus.
  view.bonusAvailable = true;
  // The bonus is available in this view, so it is the signed-in state that hides it in the check
  // below.
  view.signedIn = true;
  const QVariantMap bare = nopayEndedModel(view, end);
  EXPECT_EQ(bare.value("keepLine").toString(), "");
  EXPECT_FALSE(bare.value("cardTrialShown").toBool());
  EXPECT_FALSE(bare.value("bonusShown").toBool());
  // The hidden view: no chips, places or bonus, at most the time in the VPN.
  EXPECT_EQ(nopayEndedModel(NopayHomeView::hidden(), end).value("checked").toStringList(),
            QStringList{npTr("end_in_vpn", {{"dur", npDuration(300)}})});
}

TEST_F(NopayPages, EndedPageClosesOnceWithItsActionAndBackMeansLater) {
  NopayHomeView view;
  view.exitPlace = pagePlace("DE", "Germany", "Frankfurt");
  view.bonusAvailable = true;
  view.chips = {{NopayCheckCategory::foreign, NopayChipState::ok}};
  engine.set(view);
  const NopayEndInfo unseen{"traffic_cap", true, QDateTime::currentDateTime(), 540};
  QVariantMap props = withEngine();
  props.insert("end", nopayEndInfoVariant(unseen));
  open("features/nopay/screens/NopayEndedPage.qml", props, {420, 1000});
  ASSERT_TRUE(waitShown("nopay-ended-keep"));
  EXPECT_TRUE(shown("nopay-ended-away"));
  EXPECT_EQ(text("nopay-ended-text"), npTr("end_cap_text"));
  EXPECT_TRUE(shown("nopay-ended-bonus"));
  EXPECT_FALSE(shown("nopay-ended-card-trial"));
  EXPECT_FALSE(shown("nopay-ended-keep-line"));
  shot("ended_traffic_cap_no_prices");
  // Every way out is a named Tab stop wearing its ring, the close among them.
  const auto walk = tolvan::testing::keyboardWalk(*view_);
  for (const std::string& missed : walk.unreached) ADD_FAILURE() << "Tab never reaches " << missed;
  for (const std::string& unnamed : tolvan::testing::unnamedFocusableControls(*view_))
    ADD_FAILURE() << "unnamed: " << unnamed;
  bool close = false;
  for (const auto& stop : walk.stops) {
    EXPECT_TRUE(stop.ring) << stop.name;
    // rfind with position 0 matches only at the start, so this is a prefix test and the stop's
    // name may carry more text after it.
    close = close || stop.name.rfind("nopay-ended-close", 0) == 0;
  }
  EXPECT_TRUE(close);
  ASSERT_EQ(named("nopay_end_shown").size(), 1u);
  EXPECT_EQ(Json::parse(named("nopay_end_shown")[0]).value("reason", ""), "traffic_cap");
  click("nopay-ended-keep");
  click("nopay-ended-later");  // the page is leaving: no second close
  // Both clicks reach a live page, because the fixture's pop leaves it in place. The single close
  // and the single logged action therefore come from the page ignoring everything after its first
  // answer.
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0].toString(), "keep");
  ASSERT_EQ(named("nopay_end_action").size(), 1u);

  // A back key on another page closes it with "later".
  pops.clear();
  engine.recorded.events.clear();
  open("features/nopay/screens/NopayEndedPage.qml", props, {420, 1000});
  ASSERT_TRUE(waitShown("nopay-ended-page"));
  shot("ended_unseen");
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0].toString(), "later");
  ASSERT_EQ(named("nopay_end_action").size(), 1u);
  EXPECT_NE(named("nopay_end_action")[0].find("later"), std::string::npos);
}

// The home page's trial card by stage in a real window, a screenshot of each.
TEST_F(NopayPages, TrialCardByStage) {
  // Fills in an exit and 300 seconds first and runs the case's own changes last, so a case can
  // override the defaults, as the one with 95 seconds left does.
  const auto at = [](NopayHomeStage stage, std::function<void(NopayHomeView&)> set) {
    NopayHomeView v;
    v.stage = stage;
    v.exitPlace = pagePlace("DE", "Germany", "Frankfurt");
    v.secondsLeft = 300;
    set(v);
    return v;
  };
  // States are matched to categories by position in the chip order. The index is not checked, so a
  // case must not pass more states than that order has entries.
  const auto chipsOf = [](std::vector<NopayChipState> states) {
    std::vector<NopayChip> out;
    const auto order = nopayChipOrder(false);
    for (size_t i = 0; i < states.size(); ++i) out.push_back({order[i], states[i]});
    return out;
  };
  using S = NopayChipState;
  struct Case {
    const char* shot;
    NopayHomeView view;
    bool spinner, action, link;
  };
  // Picking is the one stage with a spinner and no button, as there is nothing to press while it
  // works. The country link appears in the permission case alone, where the hint is set on the
  // offer stage.
  const Case cases[] = {
      {"home_card_checking", at(NopayHomeStage::running, [&](NopayHomeView& v) {
         v.chips = chipsOf({S::ok, S::pending, S::pending, S::pending}); }), false, true, false},
      {"home_card_all_ok", at(NopayHomeStage::running, [&](NopayHomeView& v) {
         v.chips = chipsOf({S::ok, S::ok, S::ok, S::ok}); }), false, true, false},
      {"home_card_failed_chip", at(NopayHomeStage::running, [&](NopayHomeView& v) {
         v.chips = chipsOf({S::ok, S::failed, S::ok, S::ok}); }), false, true, false},
      {"home_card_last_120s", at(NopayHomeStage::running, [](NopayHomeView& v) {
         v.secondsLeft = 95; }), false, true, false},
      {"home_card_vpn_off", at(NopayHomeStage::vpnOff, [](NopayHomeView&) {}), false, true, false},
      {"home_card_failed", at(NopayHomeStage::failed, [](NopayHomeView& v) {
         v.singlesProbed = 4; }), false, true, false},
      {"home_card_offline", at(NopayHomeStage::offline, [](NopayHomeView&) {}), false, true, false},
      {"home_card_api_down", at(NopayHomeStage::apiDown, [](NopayHomeView&) {}), false, true, false},
      {"home_card_return_window", at(NopayHomeStage::returnWindow, [](NopayHomeView& v) {
         v.usedS = 600; v.bonusAvailable = true; }), false, true, false},
      {"home_card_picking", at(NopayHomeStage::picking, [](NopayHomeView&) {}), true, false, false},
      {"home_card_permission", at(NopayHomeStage::offer, [](NopayHomeView& v) {
         v.permissionHint = true; }), false, true, true},
  };
  for (const Case& c : cases) {
    // The model is built in C++ and handed to the QML card, and the checks compare the card with
    // that same model. They test how the card draws the title and status, not the wording chosen
    // for each stage.
    const QVariantMap model = NopayTrialCard{c.view}.model();
    open(QStringLiteral("features/nopay/home/NopayTrialCard.qml"), {{"model", model}}, {420, 220});
    ASSERT_TRUE(waitShown("nopay-trial-card")) << c.shot;
    EXPECT_EQ(text("nopay-trial-card-title"), model["title"].toString()) << c.shot;
    // The status item must be hidden when its text is empty, and not just blank, so the expected
    // visibility is taken from the model.
    EXPECT_EQ(shown("nopay-trial-card-status"), !model["status"].toString().isEmpty()) << c.shot;
    EXPECT_EQ(shown("nopay-trial-card-spinner"), c.spinner) << c.shot;
    EXPECT_EQ(shown("nopay-trial-card-action"), c.action) << c.shot;
    EXPECT_EQ(shown("nopay-change-country-link"), c.link) << c.shot;
    // waitShown accepts any height above zero. This stricter limit catches a card that has
    // collapsed to a thin strip while its items still count as visible.
    EXPECT_GT(find("nopay-trial-card")->height(), 40) << c.shot;
    shot(QString::fromLatin1(c.shot));
  }
}

}  // namespace
}  // namespace tolvan::nopay
