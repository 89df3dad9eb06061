// The core's settings on the settings hub: the battery saver's change with
// its store, its apply and its note, the core mode's pill, the core
// diagnostics sheet (journal lines parsed, the assistant's draft, copy,
// clear and the mode picker) over an in-memory secure store, the local DNS
// page over in-memory preferences, and the hub's reading of the account's
// e-mail change state.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "app/features/account/account_routes.h"
#include "app/localization/translations.h"
#include "app/pages/settings/local_dns_page.h"
#include "app/pages/settings/orvix_diagnostics_sheet.h"
#include "app/pages/settings/settings_page.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_canary.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/windows_local_dns/windows_local_dns.h"
#include "app/widgets/snack_bars.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/recorded_events.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using orvix::OrvixCanary;

// --- journal lines and the assistant's draft

TEST(OrvixJournal, LinesSplitIntoTimeMessageAndFields) {
  using Fields = std::vector<std::pair<QString, QString>>;
  // One journal line and its expected parse. A null time means no stamp was recognized, and the
  // text then belongs to the message from its first word.
  struct Case {
    const char* line;
    std::optional<QString> time;
    QString message;
    Fields fields;
  };
  // In the first case the stamp is cut off, the trailing key=value words become the two fields and
  // the rest is the message. The second shows that a comma left at the end of the message is
  // dropped, the fifth that outer blanks go and "empty=" yields an empty value, the last that a
  // one-digit month is not taken for a stamp.
  const std::vector<Case> cases{
      {"05-14 10:22:31 carrier ready id=3 rtt_ms=42", "05-14 10:22:31", "carrier ready",
       {{"id", "3"}, {"rtt_ms", "42"}}},
      {"05-14 10:22:31 dial failed, retry=2", "05-14 10:22:31", "dial failed", {{"retry", "2"}}},
      // A field first, or a word after a field: the whole text is the message.
      {"05-14 10:22:31 a=1 carrier ready", "05-14 10:22:31", "a=1 carrier ready", {}},
      {"05-14 10:22:31 ready id=3 slow", "05-14 10:22:31", "ready id=3 slow", {}},
      {"  pool up  path=/a/b empty=  ", std::nullopt, "pool up", {{"path", "/a/b"}, {"empty", ""}}},
      {"05-14 10:22:31.250   stopped", "05-14 10:22:31.250", "stopped", {}},
      {"5-14 10:22:31 late", std::nullopt, "5-14 10:22:31 late", {}},
  };
  for (const auto& c : cases) {
    // All cases share the same expectations, so the trace names the line that did not parse as
    // expected.
    SCOPED_TRACE(c.line);
    const auto entry = OrvixJournalEntry::parse(QString::fromUtf8(c.line));
    EXPECT_EQ(entry.time, c.time);
    EXPECT_EQ(entry.message, c.message);
    EXPECT_EQ(entry.fields, c.fields);
  }
}

TEST(OrvixJournal, TheDraftKeepsTheNewestWholeLinesWithinItsBytes) {
  const QString intro(100, QLatin1Char('i'));
  QStringList lines;
  // The number is padded with zeros to 60 digits, so every line has 60 bytes and still tells its
  // index.
  for (int i = 0; i < 400; ++i) lines << QStringLiteral("%1").arg(i, 60, 10, QLatin1Char('0'));
  const QStringList draft = orvixDiagnosticsQelDraft(lines, intro).split(QLatin1Char('\n'));
  // With its newline a line takes 61 bytes: 100 + 122 * 61 = 7542 bytes fit, and a 123rd line
  // would make 7603. The extra 1 is the intro.
  ASSERT_EQ(draft.size(), 1 + 122);
  EXPECT_EQ(draft.front(), intro);
  EXPECT_EQ(draft[1], lines.back()) << "newest first";
  EXPECT_EQ(draft.back(), lines[400 - 122]);
  // Sizes count UTF-8 bytes: a two-byte letter halves what fits.
  const QStringList wide(400, QString(60, QChar(0x00e9)));
  // Here a line takes 120 bytes and a newline: 100 + 61 * 121 = 7481 fit, and one more would make
  // 7602. Counting characters would have let 122 lines in.
  EXPECT_EQ(orvixDiagnosticsQelDraft(wide, intro).split(QLatin1Char('\n')).size(), 1 + 61);
}

TEST(OrvixJournal, LinesThatLookSecretStayOutOfTheDraft) {
  // The second line carries a token field, the third a long mixed run of letters and digits with
  // no "=" at all. Each is left out whole, not just its value, and the two that remain appear
  // newest first.
  const QStringList lines{
      "05-14 10:22:30 dial node-7",
      "05-14 10:22:31 profile token=abc",
      "05-14 10:22:32 peer key Zx9Qw3Er5Ty7Ui9Op1As3Df5Gh7Jk",
      "05-14 10:22:33 carrier ready id=3",
  };
  EXPECT_EQ(orvixDiagnosticsQelDraft(lines, "Intro"),
            "Intro\n05-14 10:22:33 carrier ready id=3\n05-14 10:22:30 dial node-7");
}

// --- the diagnostics sheet

class DiagnosticsSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sheet gets its ports from this static factory. The lambdas capture the fixture and read
    // its members when called, so a test can change journal or running before it opens the sheet;
    // TearDown has to clear the factory before the fixture is gone.
    OrvixDiagnosticsSheetState::portsForTesting = [this] {
      OrvixDiagnosticsSheetState::Ports ports;
      ports.readJournal = [this]() -> async::Task<std::vector<std::string>> { co_return journal; };
      ports.readMode = [this]() -> async::Task<std::string> { co_return storedMode; };
      // Only records the call and leaves storedMode alone, so a new mode() after a pick comes from
      // the sheet itself.
      ports.storeMode = [this](std::string mode) -> async::Task<void> {
        stores.push_back(mode);
        co_return;
      };
      // Only counts. The journal member stays full, so a sheet that is empty after clearing has
      // emptied its own copy.
      ports.clearJournal = [this]() -> async::Task<void> {
        ++clears;
        co_return;
      };
      ports.openQel = [this](QString draft) { drafts << draft; };
      ports.copyText = [this](QString text) { copies << text; };
      ports.coreRunning = [this] { return running; };
      return ports;
    };
  }
  void TearDown() override { OrvixDiagnosticsSheetState::portsForTesting = nullptr; }
  // load_ is awaited to its end, so the tests can read the sheet's properties without polling.
  void open(OrvixDiagnosticsSheetState& sheet) {
    waitFor(sheet.load_());
    ASSERT_TRUE(sheet.loaded());
  }

  // Oldest first, as the port delivers them; the sheet turns the order round. The first line holds
  // a secret for the draft filter, the last one the protocol and pool that the sheet shows apart.
  std::vector<std::string> journal{
      "05-14 10:22:29 dial node-7 secret=hunter2",
      "05-14 10:22:30 carrier ready id=3 rtt_ms=42",
      "05-14 10:22:31 protocol ORVIX/2.1, pool ORVIX/2 lanes=4",
  };
  bool running = true;
  std::string storedMode = "u2";
  std::vector<std::string> stores;
  int clears = 0;
  QStringList drafts;
  QStringList copies;
};

TEST_F(DiagnosticsSheet, ShowsTheJournalNewestFirstWithTheRunningProtocol) {
  OrvixDiagnosticsSheetState sheet;
  open(sheet);
  EXPECT_EQ(sheet.mode(), "u2");
  const QVariantList entries = sheet.entries();
  ASSERT_EQ(entries.size(), 3);
  // As a journal entry the line loses "lanes=4" to its fields, while pool() below keeps it.
  EXPECT_EQ(entries[0].toMap()["message"].toString(), "protocol ORVIX/2.1, pool ORVIX/2");
  const QVariantMap ready = entries[1].toMap();
  EXPECT_EQ(ready["time"].toString(), "05-14 10:22:30");
  EXPECT_EQ(ready["message"].toString(), "carrier ready");
  // For display the "=" between name and value becomes a space.
  EXPECT_EQ(ready["fields"].toStringList(), (QStringList{"id 3", "rtt_ms 42"}));
  EXPECT_EQ(sheet.protocolLine(),
            tr(QStringLiteral("orvix_diagnostic_protocol"), {{"protocol", "ORVIX/2.1"}}));
  EXPECT_EQ(sheet.pool(), "ORVIX/2 lanes=4");

  // The copied text is also newest first: it starts with the journal's third line and ends with
  // its first.
  sheet.copy();
  ASSERT_EQ(copies.size(), 1);
  EXPECT_TRUE(copies[0].startsWith("05-14 10:22:31 protocol ORVIX/2.1"));
  EXPECT_TRUE(copies[0].endsWith("secret=hunter2")) << "the local copy keeps every line";
  EXPECT_TRUE(sheet.copied());
  // The copied mark goes away by itself after a while, so the test polls for it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet.copied(); }, 10000));
}

// After a disconnect the journal keeps the last run's lines: the sheet no
// longer says that protocol runs, yet still lists the lines.
TEST_F(DiagnosticsSheet, NothingRunsOnceTheTunnelIsDown) {
  running = false;
  OrvixDiagnosticsSheetState sheet;
  open(sheet);
  EXPECT_TRUE(sheet.protocolLine().isEmpty());
  EXPECT_TRUE(sheet.pool().isEmpty());
  EXPECT_EQ(sheet.entries().size(), 3);
}

TEST_F(DiagnosticsSheet, SendingToQelClosesWithAFilteredDraft) {
  OrvixDiagnosticsSheetState sheet;
  open(sheet);
  // The spy is attached before the call because it counts only signals sent after its
  // construction.
  QSignalSpy closing(&sheet, &OrvixDiagnosticsSheetState::closeRequested);
  sheet.sendToQel();
  EXPECT_EQ(closing.count(), 1);
  ASSERT_EQ(drafts.size(), 1);
  EXPECT_TRUE(drafts[0].startsWith(tr(QStringLiteral("orvix_diagnostic_qel_intro")) + "\n"));
  EXPECT_TRUE(drafts[0].contains("carrier ready id=3"));
  EXPECT_FALSE(drafts[0].contains("hunter2"));
}

TEST_F(DiagnosticsSheet, ClearingEmptiesEverythingDerivedFromTheJournal) {
  OrvixDiagnosticsSheetState sheet;
  open(sheet);
  waitFor(sheet.clear_());
  EXPECT_EQ(clears, 1);
  EXPECT_FALSE(sheet.hasLines());
  EXPECT_TRUE(sheet.entries().isEmpty());
  EXPECT_TRUE(sheet.protocolLine().isEmpty());
  EXPECT_TRUE(sheet.pool().isEmpty());
  // With no lines left, copy puts the "empty" text on the clipboard instead of an empty string.
  sheet.copy();
  EXPECT_EQ(copies, QStringList{tr(QStringLiteral("orvix_diagnostic_empty"))});
}

TEST_F(DiagnosticsSheet, AFailedReadShowsAnEmptyJournal) {
  // The port answers an empty list here. The sheet still counts as loaded, and it names no
  // protocol although running is true.
  journal.clear();
  OrvixDiagnosticsSheetState sheet;
  open(sheet);
  EXPECT_FALSE(sheet.hasLines());
  EXPECT_TRUE(sheet.protocolLine().isEmpty());
}

TEST_F(DiagnosticsSheet, PickingTheShownModeStoresNothing) {
  OrvixDiagnosticsSheetState sheet;
  open(sheet);
  // "u2" is what readMode answered, so nothing reaches the store. The pick of "auto" then leaves
  // exactly one entry.
  waitFor(sheet.pick_("u2"));
  EXPECT_TRUE(stores.empty());
  waitFor(sheet.pick_("auto"));
  EXPECT_EQ(sheet.mode(), "auto");
  EXPECT_EQ(stores, std::vector<std::string>{"auto"});
}

// --- the hub's rows

class HubCoreRows : public ::testing::Test {
 protected:
  void SetUp() override {
    OrvixCanary::setStoreForTesting(store);
    // The order inside matters: the call is counted even when it is held or throws, and a gate, if
    // set, takes precedence over both applyThrows and applyOutcome.
    SettingsPageState::applyBatterySaver = [this]() -> async::Task<OrvixSettingApply> {
      ++applies;
      if (applyGate) co_return co_await *applyGate;
      if (applyThrows) throw std::runtime_error("apply failed");
      co_return applyOutcome;
    };
    // SnackBars is a process-wide instance and the connection has no context object, so Qt cannot
    // end it by itself. TearDown disconnects it, or the lambda would write to a destroyed fixture.
    connect = QObject::connect(&SnackBars::instance(), &SnackBars::shown,
                               [this](const QString& text, const QString& key) {
                                 snacks << key + QLatin1Char(':') + text;
                               });
  }
  void TearDown() override {
    QObject::disconnect(connect);
    SettingsPageState::applyBatterySaver = nullptr;
    OrvixCanary::setStoreForTesting(nullptr);
  }
  // Null when the key is absent, which is how the saver is stored when off; on is "1".
  std::optional<QString> stored() {
    return waitFor(store->read(QStringLiteral("orvix_battery_saver")));
  }

  std::shared_ptr<sys::MemorySecureStore> store = std::make_shared<sys::MemorySecureStore>();
  OrvixSettingApply applyOutcome = OrvixSettingApply::noTunnel;
  bool applyThrows = false;
  std::shared_ptr<async::Completer<OrvixSettingApply>> applyGate;
  int applies = 0;
  QStringList snacks;
  QMetaObject::Connection connect;
};

TEST_F(HubCoreRows, TheBatterySaverStoresAppliesAndNotesTheOutcome) {
  // One toggle, what applying it answers and the translation key of the expected note. An empty
  // key means neither a note nor a snack bar.
  struct Case {
    bool on;
    OrvixSettingApply outcome;
    bool throws;
    QString note;
  };
  // The store is kept between the cases, so on and off alternate and each case changes what the
  // previous one left. In the last one the hook throws before it can answer noTunnel, and the page
  // treats that as "applies at the next connect".
  const std::vector<Case> cases{
      {true, OrvixSettingApply::noTunnel, false, ""},
      {false, OrvixSettingApply::reconnected, false, "battery_saver_reconnected_off"},
      {true, OrvixSettingApply::reconnected, false, "battery_saver_reconnected"},
      {false, OrvixSettingApply::nextConnect, false, "battery_saver_next_connect"},
      {true, OrvixSettingApply::noTunnel, true, "battery_saver_next_connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note.toStdString() + (c.on ? " on" : " off"));
    snacks.clear();
    applyOutcome = c.outcome;
    applyThrows = c.throws;
    SettingsPageState page;
    waitFor(page.setBatterySaver_(c.on));
    EXPECT_EQ(stored(), c.on ? std::optional<QString>("1") : std::nullopt);
    EXPECT_EQ(page.batterySaverOn(), c.on);
    EXPECT_FALSE(page.batterySaverApplying());
    // An empty key is not passed to tr; the page is expected to have an empty note then.
    const QString note = c.note.isEmpty() ? QString() : tr(c.note);
    EXPECT_EQ(page.batterySaverNote(), note);
    EXPECT_EQ(snacks, c.note.isEmpty() ? QStringList{}
                                       : QStringList{"battery-saver-snackbar:" + note});
    // Even a throwing apply is no page error, since the setting itself has been stored.
    EXPECT_TRUE(page.error().isEmpty());
  }
}

TEST_F(HubCoreRows, AFailedStorePutsTheSwitchBack) {
  // The value is written straight to the store and then loaded, so the switch is on before writes
  // begin to fail.
  waitFor(store->write(QStringLiteral("orvix_battery_saver"), QStringLiteral("1")));
  SettingsPageState page;
  waitFor(page.loadBatterySaver_());
  ASSERT_TRUE(page.batterySaverOn());
  store->failWrites = true;
  waitFor(page.setBatterySaver_(false));
  EXPECT_TRUE(page.batterySaverOn());
  EXPECT_FALSE(page.batterySaverApplying());
  EXPECT_EQ(page.error(), tr(QStringLiteral("unexpected_error")));
  // Storing comes before applying, so a failed store never reaches the tunnel.
  EXPECT_EQ(applies, 0);
  EXPECT_TRUE(snacks.isEmpty());
}

TEST_F(HubCoreRows, ASecondToggleWhileApplyingIsIgnored) {
  // An open gate keeps the first toggle inside its apply step for as long as the test needs.
  applyGate = async::Completer<OrvixSettingApply>::create();
  SettingsPageState page;
  // This form starts the change and returns, while the one with the trailing underscore is a task
  // to wait for. Waiting here would hang, because the gate is still closed.
  page.setBatterySaver(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return applies == 1; }, 10000));
  EXPECT_TRUE(page.batterySaverApplying());
  // This wait can end only because the second toggle returns early; had it gone on to apply, it
  // would be stuck at the same gate.
  waitFor(page.setBatterySaver_(false));
  EXPECT_TRUE(page.batterySaverOn());
  EXPECT_EQ(stored(), "1");
  applyGate->complete(OrvixSettingApply::noTunnel);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.batterySaverApplying(); }, 10000));
  EXPECT_TRUE(page.batterySaverOn());
  EXPECT_EQ(applies, 1);
}

TEST_F(HubCoreRows, TheCoreModePillFollowsTheStoredMode) {
  EXPECT_EQ(SettingsPageState::orvixModeBadgeLabel("u1"), "ORVIX 1");
  EXPECT_EQ(SettingsPageState::orvixModeBadgeLabel("u2"), "ORVIX 2");
  EXPECT_EQ(SettingsPageState::orvixModeBadgeLabel("auto"), "Auto");
  // An unknown mode falls back to the automatic label.
  EXPECT_EQ(SettingsPageState::orvixModeBadgeLabel("u3"), "Auto");
  SettingsPageState page;
  waitFor(page.loadOrvixMode_());
  EXPECT_EQ(page.orvixModeBadge(), "Auto");
  // Written through OrvixCanary into the store set in SetUp. The page does not watch that store,
  // so the test loads the mode again.
  waitFor(OrvixCanary::setDiagnosticMode("u2"));
  waitFor(page.loadOrvixMode_());
  EXPECT_EQ(page.orvixMode(), "u2");
  EXPECT_EQ(page.orvixModeBadge(), "ORVIX 2");
}

// --- local DNS

class LocalDns : public ::testing::Test {
 protected:
  void SetUp() override {
    services::MyAPI::resetForTesting();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    // Signing in comes last, so that the reset above cannot take the token away again.
    signIn("owner-1");
  }
  void TearDown() override {
    services::MyAPI::resetForTesting();
    SharedPreferences::resetInstance();
  }
  // Builds a token in the three-part JWT shape. Only the middle part carries data, the claims with
  // the owner as client_id, in base64url without padding as that format requires.
  static void signIn(const std::string& owner) {
    const QByteArray claims = QByteArray::fromStdString(
        nlohmann::json{{"client_id", owner}}.dump());
    services::MyAPI::accessToken =
        "h." +
        QString::fromLatin1(
            claims.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
        ".s";
  }
  // The new token goes in before the revision changes, so whoever reacts to the revision already
  // finds the new account.
  static void switchAccount(const std::string& owner) {
    signIn(owner);
    services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  }
  // The scope is captured at each call, so this reads the rules of whichever account is signed in
  // at that moment.
  static QString stored() {
    auto scope = services::MyAPI::captureAccountRequestScope();
    return waitFor(WindowsLocalDns::load(scope));
  }
};

TEST_F(LocalDns, TheStoredRulesLoadAndAValidTextSaves) {
  waitFor(WindowsLocalDns::save(services::MyAPI::captureAccountRequestScope(),
                                "corp.example = 10.0.0.53"));
  LocalDnsPageState page;
  // A new page is busy and locked until load_ has run, so nobody can type over rules that have not
  // arrived yet.
  EXPECT_TRUE(page.busy());
  EXPECT_FALSE(page.editable());
  waitFor(page.load_());
  EXPECT_EQ(page.rules(), "corp.example = 10.0.0.53");
  EXPECT_TRUE(page.editable());
  EXPECT_TRUE(page.message().isEmpty());

  // Only the blanks and the newline around the whole text are trimmed. Capitals, the trailing dot
  // and the inner spacing are stored as typed, so the text is checked but not rewritten.
  page.setRules("  Corp.Example.COM. = 10.0.0.53\na.b = 10.0.0.1, 172.16.0.1  \n");
  waitFor(page.save_());
  EXPECT_EQ(page.message(), tr(QStringLiteral("local_dns_saved")));
  EXPECT_EQ(stored(), "Corp.Example.COM. = 10.0.0.53\na.b = 10.0.0.1, 172.16.0.1");
  page.setRules("");
  waitFor(page.save_());
  EXPECT_EQ(stored(), "") << "an empty text is a valid, empty rule set";
}

TEST_F(LocalDns, ARefusedTextIsMarkedAndNeverStored) {
  LocalDnsPageState page;
  waitFor(page.load_());
  for (const char* text : {"a.b = 10.203.0.5", "example = 10.0.0.1", "a.b 10.0.0.1"}) {
    SCOPED_TRACE(text);
    page.setRules(text);
    waitFor(page.save_());
    EXPECT_EQ(page.fieldError(), tr(QStringLiteral("local_dns_invalid")));
    EXPECT_TRUE(page.message().isEmpty());
    EXPECT_EQ(stored(), "");
  }
  // A valid save clears the mark left by the refused texts.
  page.setRules("a.b = 10.0.0.1");
  waitFor(page.save_());
  EXPECT_TRUE(page.fieldError().isEmpty());
  EXPECT_EQ(stored(), "a.b = 10.0.0.1");
}

TEST_F(LocalDns, AStoredTextThatNoLongerParsesShowsTheErrorAndAnEmptyField) {
  SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
  const auto scope = services::MyAPI::captureAccountRequestScope();
  // Written under the rules' own key but past WindowsLocalDns::save, to get a text into the store
  // that loading rejects.
  waitFor(prefs->setString(WindowsLocalDns::key(scope).toStdString(), "x.example=8.8.8.8"));
  LocalDnsPageState page;
  waitFor(page.load_());
  EXPECT_TRUE(page.rules().isEmpty());
  EXPECT_EQ(page.message(), tr(QStringLiteral("local_dns_error")));
  EXPECT_TRUE(page.editable()) << "a valid text may replace it";
}

TEST_F(LocalDns, AnAccountSwitchDisablesThePageForGood) {
  LocalDnsPageState page;
  waitFor(page.load_());
  page.setRules("a.b = 10.0.0.1");
  // The page reacts while the revision is being set: its text, message and lock are checked with
  // no wait in between.
  switchAccount("owner-2");
  EXPECT_TRUE(page.rules().isEmpty());
  EXPECT_EQ(page.message(), tr(QStringLiteral("local_dns_error")));
  EXPECT_FALSE(page.editable());
  // An edit and a save after the switch must come to nothing, or the first account's rules could
  // land under the second one.
  page.setRules("a.b = 10.0.0.1");
  waitFor(page.save_());
  EXPECT_EQ(stored(), "") << "nothing stored for the new account";
  // Going back to the first account does not revive the page; it takes a new one to edit again.
  switchAccount("owner-1");
  EXPECT_EQ(stored(), "") << "nor for the old one";
  EXPECT_FALSE(page.editable());
}

// --- the e-mail change state

class HubEmailChange : public LocalDns {
 protected:
  void SetUp() override {
    LocalDns::SetUp();
    // The hook has a working default, so the old value is kept and put back. pushPage below is
    // simply cleared.
    saved = SettingsPageState::emailChangeState;
    SettingsPageState::emailChangeState = [this]() -> async::Task<Result> {
      ++reads;
      co_return answer;
    };
    // Records the route and the source the page would get, then answers false at once, as if the
    // page had opened and closed without a change.
    account::pushPage = [this](QString route, PageSpec page) -> async::Task<QVariant> {
      pushes.emplace_back(route, page.properties.value("source").toString());
      co_return QVariant(false);
    };
    ::tolvan::testing::clearRecordedEvents();
  }
  void TearDown() override {
    account::pushPage = nullptr;
    SettingsPageState::emailChangeState = saved;
    LocalDns::TearDown();
  }
  // rfind with position 0 matches only at the start of the name, so this keeps events with that
  // prefix. The properties are compared as dumped text, so the expected strings also fix the order
  // of the keys.
  std::vector<std::string> typoEvents() {
    std::vector<std::string> out;
    for (const auto& e : ::tolvan::testing::recordedActions())
      if (e.name.rfind("email_change_typo", 0) == 0) out.push_back(e.name + " " + e.properties.dump());
    return out;
  }
  using Result = services::EmailChangeResult<services::EmailChangeState>;
  decltype(SettingsPageState::emailChangeState) saved;
  Result answer;
  int reads = 0;
  std::vector<std::pair<QString, QString>> pushes;
};

TEST_F(HubEmailChange, ATypoFixOffersTheBannerSourceAndReportsItOnce) {
  services::EmailChangeState state;
  state.typoFix = true;
  state.confirm = services::EmailChangeConfirm::provider;
  answer = Result::ok(state);
  SettingsPageState page;
  // Loaded twice on purpose: the offer stays the same, but its "shown" event may be sent only
  // once.
  waitFor(page.loadEmailChange_());
  waitFor(page.loadEmailChange_());
  EXPECT_TRUE(page.emailChangeOffered());
  EXPECT_EQ(page.emailChangeSource(), "typo_banner");
  waitFor(page.openEmailChange_());
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].second, "typo_banner");
  // Two loads above and one after the pushed page returned.
  EXPECT_EQ(reads, 3) << "read again after the page closed";
  // Waits for both events, one shown and one clicked; a second "shown" from the repeated loads
  // would break the count.
  ASSERT_TRUE(QTest::qWaitFor([&] { return typoEvents().size() == 2; }, 10000));
  EXPECT_EQ(typoEvents(),
            (std::vector<std::string>{
                R"(email_change_typo_offer_shown {"source":"typo_banner","confirm":"provider","typo_fix":true})",
                R"(email_change_typo_offer_clicked {"source":"typo_banner","confirm":"provider","typo_fix":true})"}));
}

TEST_F(HubEmailChange, NotSupportedRemovesTheEntryAndAGuestReadsNothing) {
  // Of the two failures tried here, "not_supported" takes the entry away, while "network" keeps it
  // and falls back to the "profile" source.
  answer = Result::failed({QStringLiteral("not_supported"), std::nullopt, std::nullopt});
  SettingsPageState page;
  waitFor(page.loadEmailChange_());
  EXPECT_FALSE(page.emailChangeOffered());
  answer = Result::failed({QStringLiteral("network"), std::nullopt, std::nullopt});
  waitFor(page.loadEmailChange_());
  EXPECT_TRUE(page.emailChangeOffered()) << "another failure keeps it";
  EXPECT_EQ(page.emailChangeSource(), "profile");
  services::MyAPI::accessToken.reset();
  waitFor(page.loadEmailChange_());
  // Still the two reads from before: without a token the page does not ask and hides the entry.
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(page.emailChangeOffered());
}

}  // namespace
}  // namespace tolvan::app
