// The trial's texts and formats over the real translation assets, and the
// analytics recorders: event names, property order, the optional keys left
// out, the cuts, the sheet timing on a moved stopwatch and a failing sink.

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/offer/nopay_offer_service.h"
#include "app/features/nopay/price/nopay_price.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/features/nopay/ui/nopay_ui_events.h"
#include "app/localization/app_language.h"
#include "app/localization/translations.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"

namespace tolvan::nopay {
namespace {

using fakes::RecordingSink;
using namespace std::chrono_literals;

// Checks the trial's texts against the real translation assets, then the events its recorders
// send. The language guard here switches the shared translations for one scope and puts the
// previous language back at its end, so a case does not leak its language into the next. Two cases
// read the program's sources for text keys and look each key up in every supported language. The
// event cases run the recorders over a sink in memory and compare the name and the JSON of the
// newest event, with a stopwatch the test moves by hand.
struct InLanguage {
  // The old language is read in the initializer, before the body switches. A language that cannot
  // be loaded fails the case here.
  explicit InLanguage(const QString& code) : before(app::Translations::instance().locale()) {
    EXPECT_TRUE(app::Translations::instance().useLocale(code));
  }
  ~InLanguage() {
    // An empty name means that no language was set before, so there is nothing to go back to.
    if (!before.isEmpty()) app::Translations::instance().useLocale(before);
  }
  QString before;
};

TEST(NopayTexts, CountdownAndDuration) {
  // Negative time shows as zero, and minutes do not roll over into hours: 6000 seconds are 100:00.
  const std::vector<std::pair<std::int64_t, QString>> countdowns{
      {-5, "00:00"},   {0, "00:00"},    {59, "00:59"},   {60, "01:00"},
      {3599, "59:59"}, {3600, "60:00"}, {6000, "100:00"}};
  for (const auto& [seconds, text] : countdowns) EXPECT_EQ(npCountdown(seconds), text) << seconds;

  // The duration has translated units, so it needs a language; the countdown above is digits only.
  InLanguage en("en");
  EXPECT_EQ(npDuration(-1), "0 min 0 s");
  EXPECT_EQ(npDuration(61), "1 min 1 s");
  EXPECT_EQ(npDuration(600), "10 min 0 s");
}

TEST(NopayTexts, ClockIsLocalHourAndMinute) {
  const QByteArray tz = qgetenv("TZ");
  qputenv("TZ", "UTC-3");  // POSIX sign: three hours ahead of UTC
  // The C library keeps the zone it has read, so it has to be told to read TZ again, here and
  // after the restore below.
  tzset();
  // 09:05 UTC plus three hours is 12:05. The next check passes a time that is already local, which
  // must not be shifted again.
  EXPECT_EQ(npClock(QDateTime(QDate(2026, 3, 1), QTime(9, 5), Qt::UTC)), "12:05");
  EXPECT_EQ(npClock(QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::LocalTime)), "00:00");
  // qgetenv gives an empty result both for an unset variable and for an empty one, so either is
  // restored as unset.
  if (tz.isEmpty())
    qunsetenv("TZ");
  else
    qputenv("TZ", tz);
  tzset();
}

TEST(NopayTexts, KeysFallBackOnlyWhereTheyShould) {
  InLanguage de("de");
  EXPECT_EQ(npTr("check_speed"), "Geschwindigkeit");
  EXPECT_EQ(npTr("tray_status", {{"minutes", "7"}}), "Test: noch 7 Min.");
  // A missing text shows its full key. The prefix tells which of the two lookups was asked,
  // nopay.a here and nopay.a2c below.
  EXPECT_EQ(npTr("no_such_text"), "nopay.a.no_such_text");
  EXPECT_EQ(npBcTr("no_such_text"), "nopay.a2c.no_such_text");
  // An empty country still names the direct check.
  EXPECT_EQ(npCheckName(NopayCheckCategory::localDirect, {}), "Websites aus  direkt");
  EXPECT_EQ(npCheckName(NopayCheckCategory::localDirect, "Russland"),
            "Websites aus Russland direkt");
  // Only the direct check uses the country; the video check ignores it.
  EXPECT_EQ(npCheckName(NopayCheckCategory::video, "Russland"), "Videos");

  // A price key without a translation shows its Russian text; a placeholder
  // with no argument stays as it is.
  const NopayPriceLine missing{
      "nopay.a1.no_such_line", "{price} в месяц, {store}", {{"price", "5 USD"}}};
  // The price argument is filled in, while the store placeholder has no argument and stays in
  // braces.
  EXPECT_EQ(npPrice(missing), "5 USD в месяц, {store}");
}

// Every key the trial's sources name literally through npTr or npBcTr has a
// text in every language.
TEST(NopayTexts, EveryNamedKeyHasATextInEveryLanguage) {
  // The first capture tells npBcTr from npTr, the second is the key. A key held in a variable is
  // not seen. A literal joined to something else with a plus sign would be taken as a whole key
  // and then be reported as lacking its text.
  static const QRegularExpression call(
      R"re(\bnp(Bc)?Tr\(\s*(?:QStringLiteral\(\s*)?"([a-z][a-z0-9_]*)")re");
  std::map<QString, QString> keys;
  // The sources are read when the test runs, so the source tree has to be present at the path
  // built into the test.
  QDirIterator it(QStringLiteral(TOLVAN_SOURCE_DIR "/app/features/nopay"), {"*.cpp", "*.h"},
                  QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    for (auto m = call.globalMatch(text); m.hasNext();) {
      const auto match = m.next();
      const QString prefix = match.captured(1).isEmpty() ? "nopay.a." : "nopay.a2c.";
      // emplace keeps the first file that names a key; the path serves only the failure message.
      keys.emplace(prefix + match.captured(2), path);
    }
  }
  // Guards against an empty pass: if the folder moved or the pattern stopped matching, the loops
  // below would have nothing to check.
  ASSERT_GE(keys.size(), 10u);
  for (const QString& code : app::appSupportedLocales()) {
    // The asset is read directly because npTr returns the key for a missing text, and that would
    // never look empty.
    const QVariantMap texts = app::Translations::loadAsset(code);
    for (const auto& [key, file] : keys)
      EXPECT_FALSE(texts.value(key).toString().trimmed().isEmpty())
          << code.toStdString() << " lacks " << key.toStdString() << " (" << file.toStdString()
          << ")";
  }
}

// Every price line the price strings build has a text in every language,
// with the same placeholders as its Russian text; the home forms have their
// "_near" twins.
TEST(NopayTexts, EveryPriceLineHasATextInEveryLanguage) {
  QFile file(QStringLiteral(TOLVAN_SOURCE_DIR "/app/features/nopay/price/nopay_price.cpp"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString source = QString::fromUtf8(file.readAll());
  // Finds the keys given to line and homeForm in the price source. It relies on their being
  // written as a QStringLiteral in the first argument, so a call in another form would go
  // unchecked.
  static const QRegularExpression call(
      R"re(\b(line|homeForm)\(\s*QStringLiteral\(\s*"(nopay\.a1\.[a-z0-9_]+)")re");
  QStringList keys;
  for (auto m = call.globalMatch(source); m.hasNext();) {
    const auto match = m.next();
    keys << match.captured(2);
    // One homeForm call stands for two keys, the one it names and the same with _near added.
    if (match.captured(1) == "homeForm") keys << match.captured(2) + "_near";
  }
  // The list keeps repeats, so this counts calls and twins rather than distinct keys.
  ASSERT_GE(keys.size(), 20);
  static const QRegularExpression placeholder(R"(\{([a-z]+)\})");
  // Sorted, because languages may put the placeholders in another order. Repeats are kept, so a
  // text that uses {price} twice does not match one that uses it once.
  const auto names = [](const QString& text) {
    QStringList out;
    for (auto m = placeholder.globalMatch(text); m.hasNext();) out << m.next().captured(1);
    out.sort();
    return out;
  };
  // Russian is the reference. Compared with itself it cannot differ, so for Russian only the check
  // for an empty text has force.
  const QVariantMap ru = app::Translations::loadAsset("ru");
  for (const QString& code : app::appSupportedLocales()) {
    const QVariantMap texts = app::Translations::loadAsset(code);
    for (const QString& key : keys) {
      const QString text = texts.value(key).toString();
      EXPECT_FALSE(text.trimmed().isEmpty()) << code.toStdString() << " lacks " << key.toStdString();
      EXPECT_EQ(names(text), names(ru.value(key).toString()))
          << code.toStdString() << " " << key.toStdString();
    }
  }
}

// Fails on every event, to show that the recorders keep a sink's exception from their caller.
struct ThrowingSink : NopayEventSink {
  void log(const QString&, const Json&) override { throw std::runtime_error("sink down"); }
};

struct UiEvents : ::testing::Test {
  RecordingSink sink;
  // The stopwatch the recorder reads through the lambda below; it moves only when a case changes
  // it. It and the sink are declared before the recorders that use them.
  Micros now{5'000'000};
  NopayUiEvents ui{sink, [this] { return now; }};
  NopayBcEvents bc{sink};

  // The last event as "name {props}", keys in their sent order.
  std::string last() const {
    // Lets a case in which nothing was sent fail on a readable text instead of reading the back of
    // an empty list.
    if (sink.events.empty()) return "none";
    return sink.events.back().first.toStdString() + " " + sink.events.back().second.dump();
  }
};

TEST_F(UiEvents, NamesPropertiesOrderAndCuts) {
  // Both are longer than their limits: an error code is cut to 40 characters and a quiz answer to
  // 24.
  const QString long50(50, QLatin1Char('e'));
  const QString long30(30, QLatin1Char('a'));
  // The lambdas only run in the loop below, in this order and on the same recorders. A value that
  // does not qualify drops its key rather than being sent: the three-letter DEU and NLD leave no
  // country, and an empty reason or price leaves no property.
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { ui.screen(NpScreen::a4c2, "x"); },
       R"(nopay_screen_shown {"screen":"A4c2","state":"x"})"},
      {[&] { ui.screen(NpScreen::a13, std::nullopt, true); },
       R"(nopay_screen_shown {"screen":"A13","compact":true})"},
      {[&] { ui.tap(NpTarget::trialRowGear, 42); },
       R"(nopay_tap {"target":"trial_row_gear","left_sec":42})"},
      {[&] { ui.tap(NpTarget::bestApply); }, R"(nopay_tap {"target":"best_apply"})"},
      {[&] { ui.ipv6(true, long50, false, true); },
       R"(nopay_ipv6_toggled {"on":true,"available":true,"ok":false,"err_code":")" +
           std::string(40, 'e') + R"(","place":"test_settings"})"},
      {[&] { ui.ipv6(false, {}, true, false); },
       R"(nopay_ipv6_toggled {"on":false,"available":false,"ok":true,"place":"test_settings"})"},
      {[&] { ui.pairToggled("DEU", {}, false, true, true); },
       R"(nopay_pair_toggled {"on":true,"ok":true,"home":false,"place":"test_settings"})"},
      {[&] { ui.pairToggled("DE", "busy", true, false, true); },
       R"(nopay_pair_toggled {"on":true,"ok":false,"entry_country":"DE","home":true,"err_code":"busy","place":"test_settings"})"},
      {[&] { ui.ruDirect("RU", false, "checkout"); },
       R"(nopay_ru_direct_toggled {"on":false,"direct_country":"RU","place":"checkout"})"},
      {[&] { ui.timerWarning("sheet"); },
       R"(nopay_timer_warning_shown {"left_sec":"60","where":"sheet"})"},
      {[&] { ui.notificationTapped("warn", -5s); },
       R"(nopay_notification_tapped {"kind":"warn","delay_sec":0})"},
      {[&] { ui.notificationShown("end_keep", 2900ms); },
       R"(nopay_notification_shown {"kind":"end_keep","delay_sec":2})"},
      {[&] { ui.authResult(std::nullopt, "google", true); },
       R"(nopay_auth_result {"ok":true,"method":"google"})"},
      {[&] { ui.stopTapped(std::nullopt); }, R"(nopay_stop_tapped {})"},
      {[&] { ui.unavailable(NpUnavailable::apiUnreachable); },
       R"(nopay_unavailable_shown {"reason":"api_unreachable"})"},
      {[&] { ui.endAction(NpEndAction::cardTrial); },
       R"(nopay_end_action {"action":"card_trial"})"},
      {[&] { ui.keepResult("refused", "busy", QString()); },
       R"(nopay_keep_result {"result":"refused","reason":"busy"})"},
      {[&] { ui.checkoutShown("pair", "external", "gateway", 2, "7.99 USD"); },
       R"(nopay_checkout_shown {"mode":"pair","slots":2,"route":"gateway","open_mode":"external","price_shown":"7.99 USD"})"},
      {[&] { ui.checkoutStep("method_selected", QString(30, QLatin1Char('m')), 0); },
       R"(nopay_checkout_step {"step":"method_selected","method":")" + std::string(24, 'm') +
           R"("})"},
      {[&] { ui.serviceSwitched("tunnel", 812, false); },
       R"(nopay_service_switched {"kind":"paid","ok":false,"ms":812,"err_code":"tunnel"})"},
      {[&] { ui.disclosureShown(); }, R"(nopay_disclosure_shown {"price_state":"missing"})"},
      {[&] {
         // Properties that are given take the place of the missing price state sent in the row
         // before, and keep their own order.
         ui.disclosureShown(Json{{"price_state", "fresh"}, {"wait_ms", 3}});
       },
       R"(nopay_disclosure_shown {"price_state":"fresh","wait_ms":3})"},
      {[&] { ui.disclosureAccepted(); }, R"(nopay_disclosure_accepted {"read_ms":0})"},
      {[&] { bc.screen("B8", "paused", false, "bonus"); },
       R"(nopay_screen_shown {"screen":"B8","state":"paused","compact":false,"variant":"bonus"})"},
      {[&] { bc.quizAnswered(1, long30, 950); },
       R"(nopay_quiz_answered {"q":1,"answer":")" + std::string(24, 'a') + R"(","ms":950})"},
      {[&] { bc.countryChosen("DE", QString("NLD")); },
       R"(nopay_order_country_chosen {"country":"DE","place":"quiz"})"},
      {[&] { bc.countryChosen("", QString("NL")); },
       R"(nopay_order_country_chosen {"test_exit":"NL","place":"quiz"})"},
      {[&] { bc.entryInQuiz("TR", false, true); },
       R"(nopay_pair_toggled {"on":true,"ok":true,"entry_country":"TR","home":false,"place":"quiz"})"},
      {[&] { bc.planChosen(true, false); },
       R"(nopay_plan_chosen {"mode":"pair","recommended":false})"},
      {[&] { bc.gateShown(); }, R"(nopay_gate_shown {})"},
      {[&] { bc.registerGate(); }, R"(nopay_register_shown {"reason":"gate"})"},
      {[&] { bc.stage2Snackbar(); }, R"(nopay_snackbar_shown {"kind":"stage2"})"},
  };
  // Each event is compared right after it is recorded, as last sees only the newest. The stopwatch
  // stands still throughout, which is why accepting the disclosure after showing it gives a
  // read_ms of 0.
  for (const auto& [record, expected] : cases) {
    record();
    EXPECT_EQ(last(), expected);
  }
}

TEST_F(UiEvents, DisclosurePropsCutThePrice) {
  NopayDisclosure d;
  d.priceState = NopayPriceState::cached;
  d.priceAgeH = 5;
  d.priceCurrency = "USD";
  // Twenty characters, of which the event keeps the first sixteen.
  d.priceOne = QString(20, QLatin1Char('9'));
  d.pairShown = true;
  // The wait and the trial flag are not set here, yet they are sent with their defaults, 0 and
  // false.
  EXPECT_EQ(d.eventProps().dump(),
            R"({"price_state":"cached","price_age_h":5,"wait_ms":0,"price_currency":"USD",)"
            R"("price_one":"9999999999999999","trial_available":false,"pair_shown":true})");
  d.priceOne.clear();
  // An empty price is sent as empty text. Had the key been left out, the lookup would give null
  // and the comparison would fail.
  EXPECT_EQ(d.eventProps()["price_one"], "");
}

TEST_F(UiEvents, SheetTimingOnTheMonotonicStopwatch) {
  ui.sheetOpened(NpSheet::lastMinute);
  EXPECT_EQ(last(), R"(nopay_sheet_opened {"sheet":"last_minute"})");
  // 1500300 microseconds are 1500.3 ms; the event carries whole milliseconds, 1500.
  now += 1'500'300us;
  ui.sheetClosed(NpSheet::lastMinute, "keep");
  EXPECT_EQ(last(), R"(nopay_sheet_closed {"sheet":"last_minute","action":"keep","open_ms":1500})");
  // The first close used up the opening time, so a second one sends no open_ms at all instead of a
  // false duration.
  ui.sheetClosed(NpSheet::lastMinute, "later");
  EXPECT_EQ(last(), R"(nopay_sheet_closed {"sheet":"last_minute","action":"later"})");

  // The other-VPN sheet times itself apart; a reopening restarts the time.
  ui.sheetOpened(NpSheet::otherVpn);
  now += 4s;
  // Opening again without a close replaces the start, so the result is 250 and not 4250.
  ui.sheetOpened(NpSheet::otherVpn);
  now += 250ms;
  ui.sheetClosed(NpSheet::otherVpn, "retry");
  EXPECT_EQ(sink.events.back().second["open_ms"], 250);
}

TEST(UiEventsSink, AThrowingSinkLeavesTheCallerUnaffected) {
  ThrowingSink sink;
  // Made without a stopwatch argument, so the recorder uses its default one.
  NopayUiEvents ui{sink};
  NopayBcEvents bc{sink};
  // Takes in both recorders, and closes a sheet whose opening event already failed in the sink.
  EXPECT_NO_THROW({
    ui.sheetOpened(NpSheet::signin);
    ui.sheetClosed(NpSheet::signin, "dismissed");
    ui.error("stage2", "tunnel_start");
    bc.quizSkipped(0);
  });
}

// memberName gives the type and the enumerator as the code spells them, while wireWord gives what
// the events carry. Most wire words here are in snake case, but screens keep their capital, as in
// A1b.
TEST(UiEventsNames, MemberNamesAndWireWords) {
  EXPECT_EQ(memberName(NpSheet::lastMinute), "NpSheet.lastMinute");
  EXPECT_EQ(wireWord(NpSheet::stopPickDialog), "stop_pick_dialog");
  EXPECT_EQ(wireWord(NpScreen::a1b), "A1b");
  EXPECT_EQ(wireWord(NpTarget::changeCountryLink), "change_country_link");
  EXPECT_EQ(wireWord(NpRegisterReason::bonus), "bonus");
  EXPECT_EQ(memberName(NpEndAction::cardTrial), "NpEndAction.cardTrial");
}

}  // namespace
}  // namespace tolvan::nopay
