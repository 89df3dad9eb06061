// What the update status card shows for each state of the updater.

#include "app/widgets/update/update_status_card.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/widgets/home/update_available_banner.h"
#include "app/widgets/update/update_settings_tile.h"
#include "tests/app/services/support/recorded_events.h"

namespace tolvan::app {
namespace {

// Drives the update widgets through every phase and compares what they show with expected keys and
// texts. The first tests feed a hand-made UpdateState straight into the view functions or the card
// model, with no updater behind them. The fixture tests put a banner or a settings tile on a real
// AppUpdater whose check is a fake that returns answer_. They move it either by running a check or
// by writing a state into stateNotifier, and then let the event loop settle where the reaction is
// queued. The preferences store and the recorded events are process-wide, so the fixture replaces
// or clears them before each test.
UpdateState stateOf(UpdatePhase phase) {
  UpdateState s;
  s.phase = phase;
  s.offer = services::UpdateOffer{QStringLiteral("1.4.0+58"), services::UpdateTarget::download, QUrl()};
  s.canInstallInApp = true;
  return s;
}

// Expected texts are looked up by key instead of being spelled out, so rewording a translation
// does not break these tests.
QString t(const char* key, QVariantMap args = {}) { return tr(QString::fromLatin1(key), args); }

TEST(UpdateStatusCardTest, EachPhaseShowsItsKeysTextsAndAction) {
  // A default state hides the card even though the caller passes true and so allows a close
  // button.
  EXPECT_FALSE(updateCardView(UpdateState{}, "1.4.0+57", true).shown);
  struct Case {
    UpdatePhase phase;
    const char* key;
    const char* pill;
    const char* close;
  };
  // An empty key means that the button is absent. The close button changes its meaning with the
  // phase: it dismisses a card that is merely informing, cancels a running download, and is
  // missing while checking or installing.
  const Case cases[] = {
      {UpdatePhase::checking, "update-card-checking", "", ""},
      {UpdatePhase::upToDate, "update-card-up-to-date", "", "update-card-dismiss"},
      {UpdatePhase::available, "update-card-available", "update-card-update", "update-card-dismiss"},
      {UpdatePhase::downloading, "update-card-downloading", "", "update-card-cancel"},
      {UpdatePhase::ready, "update-card-ready", "", "update-card-dismiss"},
      {UpdatePhase::installing, "update-card-installing", "", ""},
      {UpdatePhase::failed, "update-card-failed", "update-card-retry", "update-card-dismiss"},
  };
  for (const Case& c : cases) {
    const UpdateCardView v = updateCardView(stateOf(c.phase), "1.4.0+57", true);
    EXPECT_TRUE(v.shown) << c.key;
    EXPECT_EQ(v.key, c.key);
    EXPECT_EQ(v.pillKey, c.pill) << c.key;
    EXPECT_EQ(v.closeKey, c.close) << c.key;
    // Without a close callback there is no close button in any phase.
    EXPECT_TRUE(updateCardView(stateOf(c.phase), "1.4.0+57", false).closeKey.isEmpty()) << c.key;
  }
  // The version tells the builds apart; the up-to-date card words the installed one.
  EXPECT_EQ(updateCardView(stateOf(UpdatePhase::available), "1.4.0+57", true).title,
            t("update_available_title", {{"version", "1.4.0 (58)"}}));
  // stateOf() puts the offer 1.4.0+58 into this state too, so reading 57 here proves that the
  // subtitle takes the installed version from the second argument and not the offer.
  EXPECT_EQ(updateCardView(stateOf(UpdatePhase::upToDate), "1.4.0+57", true).subtitle,
            t("update_up_to_date_detail", {{"version", "1.4.0 (57)"}}));
  // The ready card offers the restart with or without the VPN; only the warning differs.
  UpdateState ready = stateOf(UpdatePhase::ready);
  // The ready phase has no pill in the table above; its restart is offered through the action row
  // instead.
  EXPECT_TRUE(updateCardView(ready, "", true).actionRow);
  EXPECT_FALSE(updateCardView(ready, "", true).vpnWarning);
  ready.vpnConnected = true;
  EXPECT_TRUE(updateCardView(ready, "", true).vpnWarning);
  EXPECT_EQ(updateCardView(ready, "", true).vpnWarningText, t("update_ready_vpn"));
}

TEST(UpdateStatusCardTest, ProgressAndFailures) {
  UpdateState s = stateOf(UpdatePhase::downloading);
  UpdateCardView v = updateCardView(s, "", true);
  // No byte counts are set yet. The bar is drawn without a value, which is why progress is empty
  // while progressBar is true.
  EXPECT_EQ(v.subtitle, t("update_downloading_starting"));
  EXPECT_TRUE(v.progressBar);
  EXPECT_FALSE(v.progress);
  // 52428800 bytes are 50 MB of 1048576 bytes each, and 104857600 are 100 MB, so the share is 50
  // percent. The smaller amount keeps one decimal and the larger one has none.
  s.received = 52428800;
  s.total = 104857600;
  v = updateCardView(s, "", true);
  EXPECT_EQ(v.subtitle, t("update_downloading_progress", {{"percent", 50},
                                                          {"done", t("update_mb", {{"value", "50.0"}})},
                                                          {"total", t("update_mb", {{"value", "100"}})}}));
  // Dereferencing progress is valid here because both counts are set by now; with the state from
  // the start of this test it would be empty.
  EXPECT_DOUBLE_EQ(*v.progress, 0.5);
  // 999 of 1000 is 99.9 percent, and the result is cut down to 99 rather than rounded, so an
  // unfinished download does not read as 100.
  s.received = 999;
  s.total = 1000;
  EXPECT_EQ(updatePercent(s), 99);
  EXPECT_EQ(updateMb(5242880), t("update_mb", {{"value", "5.0"}}));
  EXPECT_EQ(updateMb(157286400), t("update_mb", {{"value", "150"}}));

  struct Case {
    const char* step;
    UpdateFailure failure;
    const char* title;
    const char* text;
  };
  // The text function receives just the failure, so the step can influence the title alone. Within
  // one kind the detail string may pick a text of its own: uac_declined has one, while
  // setup_timeout falls back to the general install text, which then equals the title.
  const Case cases[] = {
      {"install", {UpdateFailureKind::install, "uac_declined"}, "update_error_install", "update_error_uac"},
      {"install", {UpdateFailureKind::install, "setup_timeout"}, "update_error_install", "update_error_install"},
      {"check", {UpdateFailureKind::network, "check"}, "update_error_check", "update_error_network"},
      {"check", {UpdateFailureKind::network, "no_release"}, "update_error_check", "update_error_no_release"},
      {"download", {UpdateFailureKind::integrity, "sha256"}, "update_error_download", "update_error_integrity"},
      {"download", {UpdateFailureKind::disk, "write"}, "update_error_download", "update_error_disk"},
  };
  for (const Case& c : cases) {
    UpdateState f = stateOf(UpdatePhase::failed);
    f.failure = c.failure;
    f.failedStep = QString::fromLatin1(c.step);
    EXPECT_EQ(updateFailureTitle(f), c.title);
    EXPECT_EQ(updateFailureText(f.failure), c.text);
  }
  // A failed state may carry no failure at all; the network text is the fallback.
  EXPECT_EQ(updateFailureText(std::nullopt), "update_error_network");
}

TEST(UpdateStatusCardTest, TapsReachTheOwnersCallbacks) {
  UpdateStatusCardModel card;
  std::vector<std::string> calls;
  card.onUpdate = [&] { calls.push_back("update"); };
  card.onCancel = [&] { calls.push_back("cancel"); };
  card.onRestart = [&] { calls.push_back("restart"); };
  card.onRetry = [&] { calls.push_back("retry"); };
  card.onDismiss = [&] { calls.push_back("dismiss"); };
  // pill() and close() act on the state shown last. The same pill() calls onUpdate for an
  // available update and onRetry after a failure, and the same close() calls onDismiss or
  // onCancel, so each show() has to come before its taps.
  card.show(stateOf(UpdatePhase::available), "", true);
  card.pill();
  card.close();
  card.show(stateOf(UpdatePhase::downloading), "", true);
  card.close();
  card.pill();  // no pill while downloading
  card.show(stateOf(UpdatePhase::ready), "", true);
  card.restart();
  card.show(stateOf(UpdatePhase::installing), "", true);
  card.close();  // the installation cannot be stopped
  card.show(stateOf(UpdatePhase::failed), "", true);
  card.pill();
  // The comparison covers order and absence together: the pill tap while downloading and the close
  // tap while installing must leave no entry between the others.
  EXPECT_EQ(calls, (std::vector<std::string>{"update", "dismiss", "cancel", "restart", "retry"}));
}

class UpdateBannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh in-memory store for each test keeps a version dismissed in one test from staying
    // hidden in the next.
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    services::AppActionEvents::enabled() = true;
    tolvan::testing::clearRecordedEvents();
    UpdaterEnvironment env;
    // The fake reads answer_ when a check runs, so a test can change the answer between checks
    // without building a new updater. A coroutine lambda keeps its capture in the lambda object
    // and not in the coroutine frame, so the stored function must outlive an unfinished check.
    env.checkForUpdate = [this](bool) -> async::Task<UpdateCheckResult> {
      ++checks_;
      co_return answer_;
    };
    env.isVpnConnected = []() -> async::Task<bool> { co_return false; };
    env.clock = clock_;
    env.clientVersion = [] { return QStringLiteral("1.4.0+57"); };
    updater_ = std::make_unique<AppUpdater>(std::move(env));
  }
  // The banner gets a raw pointer to the updater. The tests hold the banner in a local variable,
  // so it is destroyed before the fixture's updater_.
  std::unique_ptr<UpdateBannerModel> banner(bool tv = false) {
    return std::make_unique<UpdateBannerModel>(updater_.get(), [] { return QStringLiteral("1.4.0+57"); }, tv);
  }
  // One finished step may queue the next, so a single round is not enough. processEvents() does
  // not wait for new events, and the fixed count ends the loop even if something keeps posting.
  static void settle() {
    for (int i = 0; i < 30; ++i) QCoreApplication::processEvents();
  }
  void check(UpdateTrigger trigger) {
    async::Task<> t = updater_->check(trigger, true);
    settle();
    // The result may be taken only from a finished task. A failing ASSERT leaves this helper but
    // not the test that called it.
    ASSERT_TRUE(t.isReady());
    std::move(t).result();
    // Listeners may react to the end of the check with further queued work, so the loop is run
    // again before the caller looks at the widgets.
    settle();
  }
  // Counts since the last clearRecordedEvents(), which SetUp() calls; the comparison adds 1 for a
  // match and 0 otherwise.
  size_t events(const std::string& name) {
    size_t n = 0;
    for (const auto& e : testing::recordedEvents()) n += e.name == name;
    return n;
  }
  static UpdateOffer offer(const char* v) {
    return UpdateOffer{QString::fromLatin1(v), services::UpdateTarget::download, QUrl()};
  }

  std::shared_ptr<services::ManualStoreClock> clock_ =
      std::make_shared<services::ManualStoreClock>(QDateTime::currentDateTime());
  // The values are the offer, whether the check succeeded, and whether this build supports
  // updates. The default therefore means up to date.
  UpdateCheckResult answer_{std::nullopt, true, true};
  int checks_ = 0;
  // Declared last and so destroyed first, while the clock, the answer and the counter that its
  // environment refers to still exist.
  std::unique_ptr<AppUpdater> updater_;
};

TEST_F(UpdateBannerTest, SilentUntilSomethingIsOfferedExceptForTrayChecks) {
  auto home = banner();
  settle();
  // Building the banner has started one check by itself, before any check() call of this test.
  EXPECT_EQ(checks_, 1);  // ensureChecked
  EXPECT_FALSE(home->cardShown());
  check(UpdateTrigger::auto_);
  EXPECT_FALSE(home->cardShown());
  check(UpdateTrigger::manual);  // the settings row shows its own answer
  EXPECT_FALSE(home->cardShown());
  // The answer is the same as for the two checks before; the trigger alone decides that the card
  // appears.
  check(UpdateTrigger::menu);
  EXPECT_TRUE(home->cardShown());
  EXPECT_EQ(home->card()->phaseKey(), "update-card-up-to-date");
  home->closeCard();
  settle();
  EXPECT_FALSE(home->cardShown());
  // Closing this card also returns the updater to idle, so the finished result is dropped and not
  // merely hidden.
  EXPECT_EQ(updater_->value().phase, UpdatePhase::idle);
  // A failed automatic check shows nothing; a failed tray check does.
  answer_ = UpdateCheckResult{std::nullopt, false, true};
  check(UpdateTrigger::auto_);
  EXPECT_FALSE(home->cardShown());
  check(UpdateTrigger::menu);
  EXPECT_TRUE(home->cardShown());
  EXPECT_EQ(home->card()->phaseKey(), "update-card-failed");
}

TEST_F(UpdateBannerTest, OffersArePromptedOnceAndADismissedVersionStaysDismissed) {
  auto home = banner();
  answer_ = UpdateCheckResult{offer("1.5.0"), true, true};
  check(UpdateTrigger::auto_);
  EXPECT_TRUE(home->cardShown());
  EXPECT_EQ(home->card()->phaseKey(), "update-card-available");
  check(UpdateTrigger::auto_);
  check(UpdateTrigger::manual);
  // Three checks brought the same version, yet the prompt is recorded once.
  EXPECT_EQ(events("update_prompt_shown"), 1u);
  home->closeCard();
  settle();
  EXPECT_FALSE(home->cardShown());
  EXPECT_EQ(events("update_prompt_dismissed"), 1u);
  // After a restart of the app the stored version stays hidden.
  home.reset();
  // The old banner is gone before the state is reset. The store is not replaced, so it alone can
  // carry the dismissal of 1.5.0 to the next banner.
  updater_->stateNotifier.setValue(UpdateState{});
  auto again = banner();
  check(UpdateTrigger::auto_);
  EXPECT_FALSE(again->cardShown());
  // A newer version shows again.
  answer_ = UpdateCheckResult{offer("1.6.0"), true, true};
  check(UpdateTrigger::auto_);
  EXPECT_TRUE(again->cardShown());
  // One prompt each for 1.5.0 and 1.6.0; the check that found the dismissed 1.5.0 added none.
  EXPECT_EQ(events("update_prompt_shown"), 2u);
  // A closed download card comes back once the phase changes.
  UpdateState s = updater_->value();
  // The state is a copy of the live one, so the offer of 1.6.0 stays in place and nothing but the
  // phase changes.
  s.phase = UpdatePhase::downloading;
  updater_->stateNotifier.setValue(s);
  settle();
  EXPECT_TRUE(again->cardShown());
  again->closeCard();
  EXPECT_FALSE(again->cardShown());
  s.phase = UpdatePhase::ready;
  updater_->stateNotifier.setValue(s);
  settle();
  EXPECT_TRUE(again->cardShown());
  EXPECT_EQ(again->card()->phaseKey(), "update-card-ready");
}

TEST_F(UpdateBannerTest, TheSettingsTileFollowsEachPhase) {
  QString installed = QStringLiteral("1.4.0+57");
  // The version is read through a function that refers to the local string, so the test can change
  // it while the tile exists.
  UpdateSettingsTileModel tile(updater_.get(), [&] { return installed; });
  const QString upToDate = t("settings_badge_up_to_date");
  EXPECT_EQ(tile.subtitle(), t("update_settings_version", {{"version", "1.4.0 (57)"}}));
  // Before any check answered, the badge names the version and claims no more.
  EXPECT_EQ(tile.trailing(), "badge");
  EXPECT_EQ(tile.badgeText(), "1.4.0");
  updater_->stateNotifier.setValue(stateOf(UpdatePhase::upToDate));
  EXPECT_EQ(tile.badgeText(), "1.4.0 · " + upToDate);
  installed.clear();
  // Passing through checking makes upToDate a change again, after which the tile is read with the
  // empty version. The badge then drops the number and its separator.
  updater_->stateNotifier.setValue(stateOf(UpdatePhase::checking));
  updater_->stateNotifier.setValue(stateOf(UpdatePhase::upToDate));
  EXPECT_EQ(tile.badgeText(), upToDate);
  // A quiet check that failed leaves the row idle: nothing says up to date.
  updater_->stateNotifier.setValue(stateOf(UpdatePhase::checking));
  updater_->stateNotifier.setValue(UpdateState{});
  EXPECT_EQ(tile.subtitle(), t("update_settings_subtitle_empty"));
  EXPECT_EQ(tile.trailing(), "");
  installed = QStringLiteral("1.4.0+57");
  // A tap while idle checks by hand; while checking, downloading or installing it does nothing.
  const int before = checks_;
  tile.tap();
  settle();
  // Compared with the count taken before the tap, so earlier checks do not matter.
  EXPECT_EQ(checks_, before + 1);
  EXPECT_EQ(updater_->value().trigger, UpdateTrigger::manual);
  for (UpdatePhase busy : {UpdatePhase::checking, UpdatePhase::downloading, UpdatePhase::installing}) {
    UpdateState s = stateOf(busy);
    updater_->stateNotifier.setValue(s);
    tile.tap();
    settle();
    EXPECT_EQ(checks_, before + 1) << updatePhaseName(busy);
    EXPECT_EQ(updater_->value().phase, busy);
  }
  UpdateState d = stateOf(UpdatePhase::downloading);
  updater_->stateNotifier.setValue(d);
  // Without byte counts the text says 0 percent, and progressKnown() is what tells this apart from
  // a download that really stands at 0.
  EXPECT_EQ(tile.subtitle(), t("update_settings_downloading", {{"percent", 0}}));
  EXPECT_FALSE(tile.progressKnown());
  d.received = 417;
  d.total = 1000;
  updater_->stateNotifier.setValue(d);
  // 417 of 1000 is 41.7 percent, cut down to 41.
  EXPECT_EQ(tile.subtitle(), t("update_settings_downloading", {{"percent", 41}}));
  EXPECT_TRUE(tile.progressKnown());
  UpdateState ready = stateOf(UpdatePhase::ready);
  ready.vpnConnected = true;
  updater_->stateNotifier.setValue(ready);
  EXPECT_EQ(tile.pillKey(), "settings-update-restart");
  EXPECT_EQ(tile.subtitle(), t("update_settings_ready") + " · " + t("update_ready_vpn"));
  UpdateState failed = stateOf(UpdatePhase::failed);
  failed.failure = UpdateFailure(UpdateFailureKind::integrity, "sha256");
  failed.failedStep = QStringLiteral("download");
  updater_->stateNotifier.setValue(failed);
  EXPECT_EQ(tile.pillKey(), "settings-update-retry");
  EXPECT_EQ(tile.subtitle(), t("update_error_download") + " · " + t("update_error_integrity"));
  // Starting the update from the tile names its surface.
  updater_->stateNotifier.setValue(stateOf(UpdatePhase::available));
  EXPECT_EQ(tile.pillKey(), "settings-update-now");
  // Clearing here makes the count below cover just this tap.
  tolvan::testing::clearRecordedEvents();
  UpdateState shown = stateOf(UpdatePhase::available);
  shown.canInstallInApp = false;  // nothing to download here: only the event is looked at
  updater_->stateNotifier.setValue(shown);
  tile.tap();
  ASSERT_EQ(events("update_prompt_accepted"), 1u);
  // The assertion before guarantees that the list is not empty; back() also requires the
  // acceptance to be the last event recorded.
  EXPECT_EQ(testing::recordedEvents().back().properties.value("surface", ""), "settings");
}

// A build without the release key checks nothing (the check says it is not
// supported): the settings row and the tray's card say updates come with
// the package source, before and after a check by hand.
TEST_F(UpdateBannerTest, WithoutAReleaseKeyTheRowsSayUpdatesComeWithThePackageSource) {
  answer_ = UpdateCheckResult{std::nullopt, true, false};
  UpdateSettingsTileModel tile(updater_.get(), [] { return QStringLiteral("1.4.0+57"); });
  auto home = banner();
  check(UpdateTrigger::auto_);
  // The check succeeded, but with support denied the phase returns to idle instead of upToDate.
  EXPECT_EQ(updater_->value().phase, UpdatePhase::idle);
  EXPECT_EQ(tile.subtitle(), t("update_settings_package_source"));
  EXPECT_EQ(tile.badgeText(), "1.4.0") << "the version, and no claim of being up to date";
  check(UpdateTrigger::manual);
  EXPECT_EQ(tile.subtitle(), t("update_settings_package_source"));
  EXPECT_FALSE(home->cardShown());
  check(UpdateTrigger::menu);
  ASSERT_TRUE(home->cardShown());
  EXPECT_EQ(home->card()->subtitle(), t("update_settings_package_source"));
  // A build with the key answers as before.
  answer_ = UpdateCheckResult{std::nullopt, true, true};
  check(UpdateTrigger::manual);
  // Support follows the latest answer: one check with the flag set is enough to replace the
  // package source text.
  EXPECT_EQ(tile.subtitle(), t("update_up_to_date") + " · 1.4.0 (57)");
}

TEST_F(UpdateBannerTest, TvModeDoesNothing) {
  auto tv = banner(true);
  answer_ = UpdateCheckResult{offer("1.5.0"), true, true};
  settle();
  // A banner in TV mode does not start the check that an ordinary one starts when it is built.
  EXPECT_EQ(checks_, 0);
  check(UpdateTrigger::auto_);
  // The updater itself has run the check and received an offer; it is the banner that stays
  // hidden.
  EXPECT_FALSE(tv->cardShown());
}

}  // namespace
}  // namespace tolvan::app
