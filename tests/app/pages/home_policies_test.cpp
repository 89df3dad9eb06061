// The home page's small policies on a hand-set clock: the poll's provisioning
// window and suspended spacing, the health watchdog's decisions and
// inspection, and the offline spare clock.

#include <gtest/gtest.h>

#include <stdexcept>

#include <QCoreApplication>

#include "app/features/checkout/trial_welcome.h"
#include "app/features/nopay/nopay_home_hooks.h"
#include "app/localization/translations.h"
#include "app/pages/home/home_page_internal.h"
#include "app/pages/home/home_poll_policy.h"
#include "app/pages/home/mac_sysext_actions.h"
#include "app/pages/home/offline_spare_clock.h"
#include "app/services/quality/tunnel_health_watchdog.h"
#include "platform/async/completer.h"

namespace tolvan::app {
namespace {

using services::TunnelHealth;
using services::TunnelHealthAction;
using services::TunnelHealthWatchdog;

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// A set's window runs 180 s from the first call that names it, with the start included and the end
// excluded: {"a"} first seen at 1'000 is fast at 180'999 and no longer at 181'000, since 1'000 +
// 180'000 = 181'000.
TEST(HomePollPolicy, ProvisioningWindowOpensPerSetOfUnconfiguredServices) {
  HomePollPolicy policy;
  EXPECT_FALSE(policy.provisioningFast({}, 0ms));
  EXPECT_TRUE(policy.provisioningFast({"a"}, 1'000ms));
  EXPECT_TRUE(policy.provisioningFast({"a"}, 180'999ms));
  EXPECT_FALSE(policy.provisioningFast({"a"}, 181'000ms));
  // Another set opens a fresh window; so does one after an empty set.
  EXPECT_TRUE(policy.provisioningFast({"a", "b"}, 200'000ms));
  EXPECT_FALSE(policy.provisioningFast({"a", "b"}, 380'000ms));
  // Besides returning false, the empty set makes the policy forget {"a", "b"}, whose window ran
  // from 200'000 to 380'000. Without this call the next one would still find that window spent and
  // return false.
  EXPECT_FALSE(policy.provisioningFast({}, 390'000ms));
  EXPECT_TRUE(policy.provisioningFast({"a", "b"}, 400'000ms));
}

TEST(HomePollPolicy, SuspendedDueAtMostOncePer300Seconds) {
  HomePollPolicy policy;
  // With no earlier check on record the first call is due, and returning true records 10'000 as
  // the mark, which is why the same instant is refused on the next line.
  EXPECT_TRUE(policy.suspendedDue(10'000ms));
  EXPECT_FALSE(policy.suspendedDue(10'000ms));
  // A refused call must not move the mark. If 309'999 were recorded, the next call would come 1 ms
  // later and be refused, although 310'000 is exactly 300 s after the accepted check at 10'000.
  EXPECT_FALSE(policy.suspendedDue(309'999ms));
  EXPECT_TRUE(policy.suspendedDue(310'000ms));
  // The reset makes a check due only 1 s after the last one. That check sets a new mark, so
  // 312'000 is refused again.
  policy.resetSuspendedCheck();
  EXPECT_TRUE(policy.suspendedDue(311'000ms));
  EXPECT_FALSE(policy.suspendedDue(312'000ms));
}

// The callbacks built by make() capture the fixture, so a test steers a live watchdog by assigning
// these fields between calls. A watchdog from make() must therefore not outlive the fixture.
class Watchdog : public ::testing::Test {
 protected:
  TunnelHealthWatchdog make() {
    TunnelHealthWatchdog::Settings s;
    s.now = [this] { return now; };
    // Finishes without waiting, so inspect() can run to its verdict inside the call, with no event
    // loop turning.
    s.sleep = [](Ms) -> async::Task<> { co_return; };
    s.isConnected = [] { return true; };
    s.busy = [] { return false; };
    s.probe = [this]() -> async::Task<bool> {
      ++probes;
      co_return traffic;
    };
    s.hasNetwork = [this]() -> async::Task<bool> {
      // A question that fails is kept apart from a plain "no network" answer, because the
      // inspection reaches a different verdict for each.
      if (networkFails) throw std::runtime_error("no answer");
      co_return network;
    };
    return TunnelHealthWatchdog(std::move(s));
  }
  Ms now{0};
  int probes = 0;
  bool traffic = false;
  bool network = true;
  bool networkFails = false;
};

// Each deadline counts from the decision that sets it: 10'000 + 120'000 = 130'000, then +300'000 =
// 430'000, +900'000 = 1'330'000 and +1'800'000 = 3'130'000. The last spacing repeats, giving
// 4'930'000.
TEST_F(Watchdog, DeadReconnectsOnceThenBacksOff120_300_900_1800) {
  using A = TunnelHealthAction;
  auto w = make();
  w.sessionStarted();
  struct Step {
    Ms at;
    A action;
    // A giveUp leaves the trigger of the last reconnect in place, so 200'000 still reads
    // "backoff".
    const char* trigger;
    std::optional<Ms> nextRetry;
  };
  // The rows share one watchdog and depend on their order. The one at 129'000 shows that a
  // repeated giveUp does not push the deadline back; it stays 130'000.
  const std::vector<Step> steps{
      {0ms, A::reconnect, "dead", std::nullopt},
      {10'000ms, A::giveUp, "dead", 130'000ms},
      {129'000ms, A::giveUp, "dead", 130'000ms},
      {130'000ms, A::reconnect, "backoff", 430'000ms},
      {200'000ms, A::giveUp, "backoff", 430'000ms},
      {430'000ms, A::reconnect, "backoff", 1'330'000ms},
      {1'330'000ms, A::reconnect, "backoff", 3'130'000ms},
      {3'130'000ms, A::reconnect, "backoff", 4'930'000ms},
  };
  for (const Step& s : steps) {
    // The watchdog reads the time through its callback, so the clock has to be set before
    // decide().
    now = s.at;
    EXPECT_EQ(w.decide(TunnelHealth::dead), s.action) << s.at.count();
    EXPECT_EQ(w.trigger(), s.trigger) << s.at.count();
    EXPECT_EQ(w.nextRetryAt(), s.nextRetry) << s.at.count();
  }
  // Traffic again clears the backoff; unknown never acts.
  EXPECT_EQ(w.decide(TunnelHealth::unknown), A::none);
  // The clock still stands at 3'130'000 here, with the next retry at 4'930'000. Only because alive
  // drops that deadline can the following dead verdict reconnect at once.
  EXPECT_EQ(w.decide(TunnelHealth::alive), A::none);
  EXPECT_EQ(w.nextRetryAt(), std::nullopt);
  EXPECT_EQ(w.decide(TunnelHealth::dead), A::reconnect);
}

TEST_F(Watchdog, RecoveryKeepsTheBudgetAndTheBudgetEnds) {
  auto w = make();
  w.sessionStarted();
  EXPECT_EQ(w.decide(TunnelHealth::dead), TunnelHealthAction::reconnect);
  // beginRecovery() marks the next sessionStarted() as the watchdog's own reconnect, so the spent
  // budget carries over and dead gives up. Without the mark, sessionStarted() begins with a full
  // budget, as it does further down.
  w.beginRecovery();
  w.sessionStarted();
  EXPECT_EQ(w.decide(TunnelHealth::dead), TunnelHealthAction::giveUp);
  // A new session by the user starts over.
  w.userConnected();
  EXPECT_EQ(w.decide(TunnelHealth::dead), TunnelHealthAction::reconnect);
  // Six reconnects per session at most, alive verdicts in between.
  w.sessionStarted();
  // Each alive verdict gives back the single reconnect, so only the session's cap can stop the
  // loop. The clock stays at 0 throughout, which keeps backoff retries out of the count. The
  // reconnect made before the last sessionStarted() is not counted, or the sixth round would
  // already give up.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(w.decide(TunnelHealth::dead), TunnelHealthAction::reconnect) << i;
    EXPECT_EQ(w.decide(TunnelHealth::alive), TunnelHealthAction::none);
  }
  // An alive verdict came just before, so this giveUp comes from the cap of six and not from the
  // single-reconnect budget.
  EXPECT_EQ(w.decide(TunnelHealth::dead), TunnelHealthAction::giveUp);
}

// One good probe settles alive. After two bad ones the network decides: present means dead, absent
// means unknown, since the tunnel can't be blamed. A network question that throws also counts as
// dead.
TEST_F(Watchdog, InspectionProbesTwiceThenAsksTheNetwork) {
  struct Case {
    bool traffic;
    bool network;
    TunnelHealth verdict;
    int probes;
    bool networkFails = false;
  };
  for (const Case c :
       {Case{true, true, TunnelHealth::alive, 1}, Case{false, true, TunnelHealth::dead, 2},
        Case{false, false, TunnelHealth::unknown, 2},
        Case{false, false, TunnelHealth::dead, 2, true}}) {
    // A new watchdog for each case keeps verdicts from leaking into the next, but the probe
    // counter belongs to the fixture and has to be zeroed by hand.
    auto w = make();
    w.sessionStarted();
    traffic = c.traffic;
    network = c.network;
    networkFails = c.networkFails;
    probes = 0;
    auto task = w.inspect();
    // Holds because no callback waits. If one did, the assertion would stop the test before
    // result() is taken from an unfinished task.
    ASSERT_TRUE(task.isReady());
    EXPECT_EQ(std::move(task).result(), c.verdict);
    EXPECT_EQ(probes, c.probes);
  }
}

// A wake or network change buys one reconnect past the spent budget, and
// no second one within 600 s of the recovery it led to, either way round.
TEST_F(Watchdog, ANetworkChangeBuysOneReconnectOncePer600Seconds) {
  using A = TunnelHealthAction;
  auto w = make();
  w.sessionStarted();
  EXPECT_EQ(w.decide(TunnelHealth::dead), A::reconnect);
  EXPECT_EQ(w.decide(TunnelHealth::dead), A::giveUp);
  now = 10'000ms;
  EXPECT_TRUE(w.networkChanged("wake"));
  EXPECT_FALSE(w.networkChanged("network_change")) << "one is pending";
  // The backoff alone would hold until 120'000, so at 10'000 this reconnect comes from the
  // accepted change. The trigger is the name that change was given, not that of the refused one.
  EXPECT_EQ(w.decide(TunnelHealth::dead), A::reconnect);
  EXPECT_EQ(w.trigger(), "wake");
  now = 300'000ms;
  EXPECT_FALSE(w.networkChanged("network_change"));
  now = 0ms;  // the clock set back
  // The clock is now 10 s before the recovery at 10'000. The distance counts in both directions,
  // so a clock set back does not open the gate.
  EXPECT_FALSE(w.networkChanged("network_change"));
  now = 610'000ms;
  // 10'000 + 600'000 = 610'000, and the end of the spacing is already free.
  EXPECT_TRUE(w.networkChanged("network_change"));
  // An accepted change that an alive verdict answers leaves nothing pending.
  EXPECT_EQ(w.decide(TunnelHealth::alive), A::none);
  // Accepted again at the same instant: alive removed the pending change, and as no reconnect came
  // of it the spacing still counts from 10'000.
  EXPECT_TRUE(w.networkChanged("network_change"));
}

TEST_F(Watchdog, InspectionOutlivingItsWatchdogEndsWithoutTouchingIt) {
  auto wake = async::Completer<>::create();
  TunnelHealthWatchdog::Settings s;
  s.now = [this] { return now; };
  // Holds the inspection in its wait until the test completes the shared completer, which gives
  // the test time to destroy the watchdog in between.
  s.sleep = [wake](Ms) -> async::Task<> { co_await *wake; };
  s.isConnected = [] { return true; };
  s.busy = [] { return false; };
  // The count is shared with the probe callback, so the test can still read it after the watchdog
  // and its settings are gone.
  auto probed = std::make_shared<int>(0);
  s.probe = [probed]() -> async::Task<bool> {
    ++*probed;
    co_return true;
  };
  s.hasNetwork = []() -> async::Task<bool> { co_return true; };
  auto w = std::make_unique<TunnelHealthWatchdog>(std::move(s));
  w->sessionStarted();
  auto task = w->inspect();
  // Makes sure the inspection really is suspended; otherwise the reset below would prove nothing.
  ASSERT_FALSE(task.isReady());
  w.reset();
  wake->complete();
  // The resumption may need turns of the event loop. The limit of ten lets a stuck task fail the
  // next assertion instead of hanging the run.
  for (int i = 0; i < 10 && !task.isReady(); ++i) QCoreApplication::processEvents();
  ASSERT_TRUE(task.isReady());
  EXPECT_EQ(std::move(task).result(), TunnelHealth::unknown);
  // The probe would have answered true and led to alive, so zero calls together with unknown show
  // that the inspection stopped right after its wait.
  EXPECT_EQ(*probed, 0);
}

// The device reading gives only "online" or "no address"; the window for a
// network without internet is never reached from the home page.
TEST(OfflineSpareClock, SparesADeviceWithoutAddressAndReportsOncePerStretch) {
  Ms now{0};
  OfflineSpareClock clock(360'000ms, [&] { return now; });
  using D = DeviceNetwork;
  struct Step {
    Ms at;
    D kind;
    std::optional<std::string> key;
    bool spare;
    bool report;
  };
  // The online reading at 2'000 ends the stretch, so the row at 3'000 reports again, while the one
  // at 1'000 is spared silently. All rows lie far below the 360'000 window, which therefore
  // decides nothing here.
  const std::vector<Step> steps{
      {0ms, D::noAddress, "", true, true},
      {1'000ms, D::noAddress, "", true, false},
      {2'000ms, D::online, "k", false, false},
      {3'000ms, D::noAddress, "", true, true},
  };
  for (const Step& s : steps) {
    now = s.at;
    const auto v = clock.judge(s.kind, s.key);
    EXPECT_EQ(v.spare, s.spare) << s.at.count();
    EXPECT_EQ(v.report, s.report) << s.at.count();
  }
}

// The gateway's offer as the welcome reads it: only an eligible object with
// a price; the window is off only for false, 0, "false" and "0".
TEST(GatewayTrialOfferRead, EligibilityDefaultsAndTheWindow) {
  using J = models::Json;
  EXPECT_FALSE(GatewayTrialOffer::fromJson(J::array()));
  EXPECT_FALSE(GatewayTrialOffer::fromJson(J{{"eligible", false}, {"price", "4.99"}}));
  // Eligibility must be a real JSON true; the text "true" does not count, unlike the window flag,
  // where the text "false" is understood.
  EXPECT_FALSE(GatewayTrialOffer::fromJson(J{{"eligible", "true"}, {"price", "4.99"}}));
  EXPECT_FALSE(GatewayTrialOffer::fromJson(J{{"eligible", true}, {"price", ""}}));
  // A numeric price is accepted and turned into text. The checks below pin the defaults for the
  // fields this object leaves out.
  const auto plain = GatewayTrialOffer::fromJson(J{{"eligible", true}, {"price", 4.99}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->price, "4.99");
  EXPECT_EQ(plain->days, 7);
  EXPECT_EQ(plain->currency, "USD");
  EXPECT_EQ(plain->months, 1);
  EXPECT_EQ(plain->maxQuantity, 2);
  EXPECT_TRUE(plain->offerWindow);
  const auto read = GatewayTrialOffer::fromJson(
      J{{"eligible", true}, {"price", "9"}, {"days", "14"}, {"months", 12}, {"days_x", 1}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->days, 14) << "a text of digits is an integer";
  struct Case {
    // Held as JSON so that each case keeps its own type: false, 0, "0" and null reach fromJson()
    // as different values.
    J window;
    bool on;
  };
  for (const Case& c : {Case{false, false}, Case{0, false}, Case{"false", false}, Case{"0", false},
                        Case{true, true}, Case{"no", true}, Case{1, true}, Case{nullptr, true}}) {
    const auto offer = GatewayTrialOffer::fromJson(
        J{{"eligible", true}, {"price", "1"}, {"offer_window", c.window}});
    // Switching the window off must not discard the offer itself.
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->offerWindow, c.on) << c.window.dump();
  }
}

TEST(GatewayTrialOfferRead, DerivedTextsAndCryptoOnlyCountries) {
  GatewayTrialOffer offer;
  offer.price = QStringLiteral("4.99");
  offer.months = 12;
  offer.firstCharge = QStringLiteral("2027-01-10");
  // The country is matched after trimming and without regard to case, so " ir " counts as
  // crypto-only. The currency was left unset and falls back to USD in the price text.
  const TrialOffer trial{offer, QStringLiteral(" ir ")};
  EXPECT_EQ(trial.productId(), "gateway.subscription.12m");
  EXPECT_EQ(trial.period(), "P12M");
  EXPECT_EQ(trial.price(), "4.99 USD");
  // Joins the months, the price with its currency and the first charge date, so a change in any of
  // these gives another fingerprint.
  EXPECT_EQ(trial.fingerprint(), "gateway|12|4.99 USD|2027-01-10");
  EXPECT_TRUE(trial.cryptoOnly());
  EXPECT_FALSE(isCryptoOnlyCheckoutCountry(QString()));
  EXPECT_FALSE(isCryptoOnlyCheckoutCountry(QStringLiteral("IQ")));
}

// The cancel note and the terms line in every language the app ships: with
// the offer's first charge date, and as whole sentences when it has none.
TEST(TrialOfferTexts, NameTheDateOrReadWholeWithoutOne) {
  GatewayTrialOffer dated;
  dated.price = QStringLiteral("4.99");
  dated.months = 1;
  dated.firstCharge = QStringLiteral("2027-01-10");
  GatewayTrialOffer undated = dated;
  // A blank date has to count as no date; otherwise the texts would be built around a space.
  undated.firstCharge = QStringLiteral(" ");
  for (const char* code : {"ar", "de", "en", "es", "fr", "id", "it", "pt", "ru", "tr", "ur", "zh"}) {
    SCOPED_TRACE(code);
    // The language is shared state that the text functions read, so it must be switched before
    // they are called. If the switch failed, the checks would run on the previous language's
    // texts.
    ASSERT_TRUE(Translations::instance().useLocale(QString::fromLatin1(code)));
    EXPECT_TRUE(trialCancelText(TrialOffer{dated, {}}).contains("2027-01-10"));
    EXPECT_TRUE(trialTermsText(TrialOffer{dated, {}}).contains("2027-01-10"));
    for (const QString& text :
         {trialCancelText(TrialOffer{undated, {}}), trialTermsText(TrialOffer{undated, {}})}) {
      EXPECT_FALSE(text.endsWith("_undated")) << "no text in this language";
      // A brace would be a placeholder left unfilled, and a double space the gap left by an empty
      // date.
      EXPECT_FALSE(text.contains("{") || text.contains("  ")) << text.toStdString();
      EXPECT_EQ(text, text.trimmed()) << text.toStdString();
    }
    EXPECT_TRUE(trialTermsText(TrialOffer{undated, {}}).contains("4.99 USD"));
  }
  // The loop ends on "zh", so English has to be selected again before the exact sentences are
  // compared.
  ASSERT_TRUE(Translations::instance().useLocale(QStringLiteral("en")));
  EXPECT_EQ(trialCancelText(TrialOffer{undated, {}}),
            "Cancel before the trial ends and you pay nothing.");
  EXPECT_EQ(trialTermsText(TrialOffer{undated, {}}), "Then 4.99 USD per month");
}

// The trial's hooks: which stages hide the banners, when the busy line under
// the ring may show, and the look the trial gives the ring.
TEST(NopayHooks, StagesLineAndRingLook) {
  int rebuilds = 0;
  NopayHomeHooks hooks({}, [&] { ++rebuilds; });
  EXPECT_TRUE(hooks.connectingLine(std::nullopt));
  EXPECT_FALSE(hooks.ringLook());
  NopayHomeView view;
  view.offerLoading = true;
  // Before attach() the view is stored and already shapes the answers below; only the rebuild
  // callback is held back.
  hooks.setView(view);
  EXPECT_EQ(rebuilds, 0) << "no rebuild before the page attaches";
  // A space of 300 would be ample, so it is the loading offer that hides the line.
  EXPECT_FALSE(hooks.connectingLine(300)) << "an offer loading outside a trial";
  EXPECT_EQ(hooks.ringLook(), "connecting");
  hooks.attach();
  view.offerLoading = false;
  view.stage = NopayHomeStage::running;
  hooks.setView(view);
  // One rebuild in total: attach() adds none for the view set earlier.
  EXPECT_EQ(rebuilds, 1);
  EXPECT_TRUE(hooks.active());
  EXPECT_EQ(hooks.ringLook(), "idle");
  // The limit is exclusive, so 120 hides the line and 121 shows it. With no measured space the
  // line is allowed.
  EXPECT_FALSE(hooks.connectingLine(120)) << "a card and a ring space of 120";
  EXPECT_TRUE(hooks.connectingLine(121));
  EXPECT_TRUE(hooks.connectingLine(std::nullopt));
  for (const NopayHomeStage stage : {NopayHomeStage::hidden, NopayHomeStage::offer, NopayHomeStage::returnWindow,
                                 NopayHomeStage::failed, NopayHomeStage::offline, NopayHomeStage::apiDown}) {
    view.stage = stage;
    hooks.setView(view);
    EXPECT_FALSE(hooks.active()) << int(stage);
  }
}

// System-extension details: the issue in its order, the key it gives the
// home error, and `failed` counting as no issue.
TEST(ConnectFailureKeys, SystemExtensionIssuesComeFirst) {
  // One detail feeds both functions, and the two may disagree: with a permission denial beside a
  // general extension error the issue is `failed`, yet the key comes from the permission.
  struct Case {
    const char* detail;
    std::optional<MacSysextIssue> issue;
    const char* key;
  };
  // Rows with two markers fix the precedence: location wins over blocked, and blocked over the
  // permission denial. The last rows show that an unknown extension code, or the restart wording
  // without the error code, is no issue at all.
  const Case cases[] = {
      {"SYSTEM_EXTENSION_APPROVAL_REQUIRED", MacSysextIssue::approval,
       "macos_sysext_title_approval"},
      {"SYSTEM_EXTENSION_REBOOT_REQUIRED", MacSysextIssue::rebootRequired,
       "macos_sysext_title_reboot"},
      {"SYSTEM_EXTENSION_ERROR: available after the Mac restarts", MacSysextIssue::rebootRequired,
       "macos_sysext_title_reboot"},
      {"SYSTEM_EXTENSION_DENIED VPN_PERMISSION_DENIED", MacSysextIssue::blocked,
       "macos_sysext_title_blocked"},
      {"SYSTEM_EXTENSION_ERROR at /Applications missing", MacSysextIssue::location,
       "macos_move_to_applications"},
      {"SYSTEM_EXTENSION_APP_LOCATION SYSTEM_EXTENSION_DENIED", MacSysextIssue::location,
       "macos_move_to_applications"},
      {"SYSTEM_EXTENSION_ERROR VPN_PERMISSION_DENIED", MacSysextIssue::failed,
       "vpn_permission_denied"},
      {"SYSTEM_EXTENSION_SOMETHING", std::nullopt, "connection_error_check_internet"},
      {"available after the Mac restarts", std::nullopt, "connection_error_check_internet"},
      {"ROUTES_NOT_APPLIED", std::nullopt, "orvix_routes_not_applied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(macSysextIssueOf(c.detail), c.issue) << c.detail;
    EXPECT_EQ(connectFailureKey(c.detail), c.key) << c.detail;
  }
}

}  // namespace
}  // namespace tolvan::app
