// The inbox page in an offscreen window against the testbed backend's
// inbox: entries of the three feeds under the filters, the hidden view and
// its pages, hide with undo, restore, mark-all, the error snack bars with
// their seen-notice reports, an account change, and opening entries. Each
// state is saved as a screenshot.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include "app/features/checkout/purchase_entry.h"
#include "app/features/notifications/inbox_mark_all.h"
#include "app/features/notifications/notice_sheet.h"
#include "app/features/notifications/push.h"
#include "app/features/notifications/reminder_scheduler.h"
#include "app/features/notifications/reminders.h"
#include "app/features/notifications/vpn_open_action.h"
#include "app/features/renewal/queued_actions.h"
#include "app/features/support/announcements.h"
#include "app/localization/translations.h"
#include "app/pages/inbox/announcement_sheet.h"
#include "app/pages/inbox/announcements_page.h"
#include "app/pages/pages_module.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/session_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/translate.h"
#include "app/utils/qml_urls.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/own_deployment.h"
#include "tests/app/support/qml_view_fixture.h"
#include "tests/app/widgets/manual_checkout_clock.h"

namespace tolvan::app {
namespace {

// The directory is a string literal supplied by the build, joined with "/inbox" when compiling.
// The screenshots of this suite go there under the names given to shoot.
const QString kInboxShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/inbox");
using Json = nlohmann::ordered_json;
using services::MyAPI;

// Builds one server notification as the backend would send it. The hour decides its place in the
// list, a later hour standing higher, and the body carries Markdown and a line break so that the
// preview has something to strip.
Json notice(int id, const std::string& title, const std::string& category, int hour,
            bool read = false, bool hidden = false, const std::string& payload = "") {
  Json n{{"id", id},
         {"service_id", nullptr},
         {"key", "k" + std::to_string(id)},
         {"title", title},
         {"body", "The **body** of\n_" + title + "_"},
         {"payload", payload},
         {"category", category},
         {"created_at",
          "2026-12-10T" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + ":00:00Z"}};
  // The read and hidden marks are left out unless set, so an unread notice has no "read_at" at all
  // instead of a null one.
  if (read) n["read_at"] = "2026-12-11T00:00:00Z";
  if (hidden) n["hidden"] = true;
  return n;
}

models::Announcement announcement(int id, const std::string& title, bool read, int hour) {
  models::Announcement a;
  a.id = id;
  a.slug = "slug-" + std::to_string(id);
  a.title = title;
  a.body = "Announcement " + std::to_string(id);
  // Uses the same day as the notices, so the hour alone places an announcement among them: one at
  // 11 stands above a notice at 9.
  a.publishedAt = models::DateTime::fromUtc(2026, 12, 10, hour).toLocal();
  if (read) a.readAt = models::DateTime::now();
  return a;
}

struct Logged {
  int id;
  ReminderCategory category;
  // Seconds from now: a negative number is a reminder that has already fired, and a positive one
  // is still to come and must not be listed yet.
  qint64 firesInSecs;
  bool hidden = false;
};

// The reminders in the signed-in account's log, as the scheduler leaves them.
void logReminders(const std::vector<Logged>& rows) {
  // The log belongs to an account, so the caller must be signed in by now. A reminder written
  // before a change of account would not be the new user's.
  const ReminderAccountScope scope = ReminderAccount::capture();
  std::vector<PlannedNotification> plan;
  for (const Logged& r : rows) {
    PlannedNotification p;
    p.id = r.id;
    p.category = r.category;
    p.title = QStringLiteral("Reminder %1").arg(r.id);
    p.body = QStringLiteral("Reminder body");
    p.payload = QStringLiteral("home");
    p.firesAt = QDateTime::currentDateTime().addSecs(r.firesInSecs);
    plan.push_back(p);
  }
  ASSERT_TRUE(async::waitFor(ReminderLog::recordPlan(plan, scope)));
  // Hiding is a second pass, since an entry has to be in the log before it can be marked. The plan
  // itself carries no hidden flag.
  for (const Logged& r : rows)
    if (r.hidden) {
      ASSERT_TRUE(async::waitFor(ReminderLog::setHidden(r.id, true)));
    }
}

// Runs the real page against the testbed backend, with the process-wide services pointed at it.
// SetUp leaves three seeded notices, a signed-in account and an empty request log, so the request
// counts in a test cover only what that test caused.
class InboxPageTest : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    // The store is swapped first and the shared instance dropped after it, so that the next use
    // reads the empty store in memory.
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    services::ApiDeployment::current().baseOverride = {backend.base()};
    services::ApiEndpoint::resetForTesting();
    MyAPI::resetForTesting();
    // Sessions are kept in memory, with files under the temporary directory, so signing in leaves
    // the machine's own stored session alone. The directory's path is copied into the callback.
    MyAPI::setSessionStoreForTesting(std::make_unique<services::SessionStore>(
        std::make_shared<sys::MemorySecureStore>(),
        [d = dir.path()]() -> std::optional<QString> { return d; }));
    ServerNotifications::resetForTesting();
    Announcements::clear();
    ReminderLog::clear();
    // A scheduler an earlier suite left would plan on the sign-in below and,
    // seconds into a case, write its plan over the reminders the case set:
    // this one's timers wait for a clock that no case moves.
    ReminderScheduler::resetForTesting(std::make_shared<tolvan::testing::ManualClock>(),
                                       ReminderScheduler::Facts::live());
    // Seeded before signing in, so whatever loads on sign-in already finds these three. The third
    // is read, which lets the tests tell listed entries from counted ones.
    seed({notice(42, "Renewal due", "renewal", 9), notice(43, "Spring promo", "promo", 8),
          notice(44, "Welcome", "onboarding", 7, true)});
    signIn();
    shownNotifications().clear();
    // Drops the requests made during the setup, since the tests count requests by method and path.
    backend.call("DELETE", "/_testbed/log");
  }
  void TearDown() override {
    // Puts the original presenter back and parks the test's own one in savedPresenter, which goes
    // with the fixture.
    noticeSheetPresenter() = std::exchange(savedPresenter, noticeSheetPresenter());
    // The window is closed before the services beneath it are reset, so the page doesn't see the
    // account and the address change while it is still shown.
    QmlViewFixture::TearDown();
    // Removes faults that no request has used up.
    backend.call("DELETE", "/_testbed/faults");
    services::ApiDeployment::current().baseOverride = test::ownDeployment().baseOverride;
    services::ApiEndpoint::resetForTesting();
    MyAPI::setSessionStoreForTesting(nullptr);
    MyAPI::resetForTesting();
    ReminderScheduler::resetForTesting(CheckoutClock::system(), ReminderScheduler::Facts::live());
  }
  // Sets the backend's inbox: the given notices, no announcements, and the size of a page in the
  // hidden view. The default of 20 keeps the hidden entries on one page unless a test asks for
  // less.
  void seed(const Json& notifications, int pageSize = 20) {
    backend.call("POST", "/_testbed/inbox",
                 {{"notifications", notifications},
                  {"announcements", Json::array()},
                  {"omit_unread", false},
                  {"hidden_page_size", pageSize}});
  }
  // Without an owner it takes the backend's standard session, and with a name one for another
  // account. Tests call it a second time to change accounts while something is in flight.
  void signIn(const std::string& owner = "") {
    const Json session = owner.empty()
                             ? backend.session()
                             : backend.call("POST", "/_testbed/session", {{"owner", owner}});
    MyAPI::accessToken = QString::fromStdString(session["access_token"].get<std::string>());
    // The revision goes up only after the new token is in place, so a listener woken by it reads
    // the token of the new account.
    MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  }
  // Shows the page and waits for its first load. It returns null when the page has no state
  // object, so callers check it with an ASSERT before use.
  AnnouncementsPageState* open() {
    show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/AnnouncementsPage.qml")), {420, 820},
         [](QQmlEngine& engine) { installPages(engine); });
    auto* state = root()->property("state").value<AnnouncementsPageState*>();
    EXPECT_NE(state, nullptr);
    if (state) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !state->loading(); }, 10'000));
    }
    return state;
  }
  // Counts log entries with exactly this method and path. An entry without a "path" is compared by
  // its "target" instead.
  int requests(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& entry : backend.log())
      n += entry["method"] == method && entry.value("path", entry.value("target", "")) == path;
    return n;
  }
  // The identities in the order shown, written as feed and id, such as "push:42" or "local:1".
  // Comparing them checks both the selection and the sorting.
  std::vector<QString> identities(AnnouncementsPageState* state) {
    std::vector<QString> out;
    for (const auto& row : state->rows()) out.push_back(row.toMap()["identity"].toString());
    return out;
  }
  // The unread number on each chip, keyed by its filter. It counts unread entries only, so a chip
  // can show 0 while its filter lists something.
  std::map<QString, int> counts(AnnouncementsPageState* state) {
    std::map<QString, int> out;
    for (const auto& chip : state->chips())
      out[chip.toMap()["filter"].toString()] = chip.toMap()["count"].toInt();
    return out;
  }
  QString snackKey(AnnouncementsPageState* state) { return state->snack()["key"].toString(); }
  // Takes the notices reported as seen out of all the recorded events, in order, so the last one
  // belongs to the latest snack bar.
  std::vector<Json> noticesShown() {
    std::vector<Json> out;
    for (const auto& e : ::tolvan::testing::recordedEvents())
      if (e.name == "ui_notice_shown") out.push_back(e.properties);
    return out;
  }
  // Waits until the window has drawn `n` more frames.
  void framesDrawn(int n) {
    int drawn = 0;
    // Every swapped frame asks for the next. A window in which nothing changes would otherwise
    // stop drawing, and the count would never be reached.
    const auto link = QObject::connect(view_.get(), &QQuickWindow::frameSwapped, [&] {
      ++drawn;
      view_->update();
    });
    view_->update();
    EXPECT_TRUE(QTest::qWaitFor([&] { return drawn >= n; }, 5'000));
    // The handler refers to a local counter, so it must be gone before this function returns.
    QObject::disconnect(link);
  }
  // Waits until no request is running for the entry. It returns true at once if none was started,
  // so tests that depend on a request check for it separately.
  bool idle(AnnouncementsPageState* state, const QString& identity) {
    return QTest::qWaitFor([&] { return !state->busy(identity); }, 10'000);
  }

  tolvan::testing::TestbedBackend backend;
  QTemporaryDir dir;
  // Taken while the fixture is built, before any test can replace the presenter, so TearDown has
  // the original to put back.
  NoticeSheetPresenter savedPresenter = noticeSheetPresenter();
};

TEST_F(InboxPageTest, TheThreeFeedsShowNewestFirstUnderTheirFiltersWithUnreadCounts) {
  AnnouncementsPageState* state = open();
  ASSERT_NE(state, nullptr);
  // Put straight into the feed instead of the backend, so no request is needed to show it.
  Announcements::items().setValue({announcement(5, "Oslo opens", false, 11)});
  // Two reminders have fired and are listed, the third has fired but is hidden, and the fourth
  // fires in a day. Only the first two may appear in the visible view.
  logReminders({{1, ReminderCategory::renewal, -60},
                {2, ReminderCategory::checkout, -120},
                {3, ReminderCategory::onboarding, -30, true},
                {4, ReminderCategory::renewal, 24 * 3600}});
  // The reminders fired today; the feed items are from a week ago.
  EXPECT_EQ(identities(state), (std::vector<QString>{"local:1", "local:2", "announcement:5",
                                                     "push:42", "push:43", "push:44"}))
      << "neither the hidden reminder nor tomorrow's";
  // The five unread are both reminders, the announcement and notices 42 and 43. Services holds
  // reminder 1 and notice 42, payment holds reminder 2, and news holds the announcement.
  const std::map<QString, int> expected{
      {"all", 5}, {"news", 1}, {"services", 2}, {"payment", 1}, {"tips", 0}};
  EXPECT_EQ(counts(state), expected) << "promo counts only under all; a read one nowhere";

  // Index 3 is notice 42, after the two reminders and the announcement. Its preview shows the body
  // without the Markdown marks and with the line break turned into a space.
  const auto row = state->rows()[3].toMap();
  EXPECT_EQ(row["title"], "Renewal due");
  EXPECT_EQ(row["preview"], "The body of Renewal due");
  EXPECT_EQ(row["icon"], "vpn_lock");
  EXPECT_TRUE(row["unread"].toBool());
  // Only the day is checked; the time after it depends on the time zone of the machine.
  EXPECT_TRUE(row["when"].toString().startsWith("Dec 10, "))
      << row["when"].toString().toStdString();
  shoot(kInboxShots, "inbox_all");

  struct Case {
    const char* filter;
    std::vector<QString> shown;
  };
  // Notice 44 is already read, so tips lists it although its chip counts 0. The promo notice 43
  // appears under none of the four filters.
  for (const Case& c : {Case{"services", {"local:1", "push:42"}}, Case{"payment", {"local:2"}},
                        Case{"news", {"announcement:5"}}, Case{"tips", {"push:44"}}}) {
    state->selectFilter(c.filter);
    EXPECT_EQ(identities(state), c.shown) << c.filter;
  }
  state->selectFilter("tips");
  QTest::qWait(200);  // the chip's colour animation
  shoot(kInboxShots, "inbox_filter_tips");

  // Each empty filter shows its chip's icon and the empty text; a remote's
  // select key on a chip picks it.
  ServerNotifications::items().setValue({});
  Announcements::items().setValue({});
  ASSERT_TRUE(async::waitFor(ReminderLog::clearLog()));
  for (const auto& [filter, icon] :
       std::vector<std::pair<QString, QString>>{{"all", "inbox"},
                                                {"news", "campaign"},
                                                {"services", "vpn_lock"},
                                                {"payment", "credit_card"},
                                                {"tips", "lightbulb"}}) {
    QQuickItem* chip = find("inbox-chip-" + filter);
    ASSERT_NE(chip, nullptr) << filter.toStdString();
    // The key goes to the item that has focus, so the chip takes it first, as it would when
    // reached with a remote control.
    chip->forceActiveFocus();
    QTest::keyClick(view_.get(), Qt::Key_Select);
    EXPECT_EQ(state->filterName(), filter);
    // The empty view belongs to the page's layout and may follow the filter a little later, hence
    // the wait before its icon and text are read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("announcementsEmpty")->isVisible(); }, 5'000));
    EXPECT_EQ(find("announcementsEmptyIcon")->property("name"), icon);
    EXPECT_EQ(find("announcementsEmptyText")->property("text"), tr("announcements_empty"));
    QTest::qWait(200);  // the chip's colour animation
    shoot(kInboxShots, "inbox_empty_" + filter);
  }
}

TEST_F(InboxPageTest, HidingTwiceSendsOneRequestAndTheUndoRestores) {
  AnnouncementsPageState* state = open();
  ASSERT_NE(state, nullptr);
  // Two clicks on the same button, the second while the first hide may still be running. The busy
  // mark has to swallow it, so that the backend sees one request.
  click("inbox-hide-push:42", 2);
  ASSERT_TRUE(idle(state, "push:42"));
  EXPECT_EQ(requests("POST", "/inbox/push/42/hide"), 1);
  EXPECT_EQ(identities(state), (std::vector<QString>{"push:43", "push:44"}));
  EXPECT_EQ(snackKey(state), "inbox_hidden");
  // A persistent snack bar stays up, which leaves the user time for the undo.
  EXPECT_TRUE(state->snack()["persistent"].toBool());
  ASSERT_EQ(state->hiddenEntries().size(), 1u) << "kept for the hidden view";
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("inboxSnackBarAction")->isVisible(); }, 5'000));
  shoot(kInboxShots, "inbox_hidden_snack");

  click("inboxSnackBarAction");
  // Waits for the request before waiting for idle. Right after the click the entry could still
  // look idle, and the check would pass before the undo had begun.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return requests("POST", "/inbox/push/42/restore") == 1; }, 10'000));
  ASSERT_TRUE(idle(state, "push:42"));
  EXPECT_EQ(identities(state), (std::vector<QString>{"push:42", "push:43", "push:44"}));
  // The undo takes the entry out of the hidden list as well as putting it back in the visible one,
  // so it is never in both.
  EXPECT_TRUE(state->hiddenEntries().empty());
}

// A restore in the hidden view, overtaken by the undo of the same entry's
// hide: the restore's late failure neither shows its message nor ends the
// busy mark; the undo's later failure does both.
TEST_F(InboxPageTest, AnUndoOvertakingARestoreIsTheOneThatAnswers) {
  AnnouncementsPageState* state = open();
  ASSERT_NE(state, nullptr);
  click("inbox-hide-push:42");
  ASSERT_TRUE(idle(state, "push:42"));
  ASSERT_EQ(snackKey(state), "inbox_hidden");
  click("inbox-hidden-toggle");
  // Three conditions, because switching the view starts a load: the entry must have arrived from
  // the server before its restore button can be looked for.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return state->hiddenView() && !state->loading() && state->entryOf("push:42"); },
      10'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("inbox-restore-push:42") != nullptr; }, 5'000));

  // Both fail; the restore answers after 1 s, the undo after 4 s.
  for (int delay : {1000, 4000})
    backend.fault({{"route", "POST /inbox/{kind}/{id}/{action}"},
                   {"mode", "status"},
                   {"status", 500},
                   {"delay_ms", delay}});
  // Records each snack bar that appears from here on, so a message that came and was replaced
  // would still be caught.
  std::vector<QString> snacks;
  QObject::connect(state, &AnnouncementsPageState::snackChanged, state,
                   [&] { snacks.push_back(snackKey(state)); });
  click("inbox-restore-push:42");
  ASSERT_TRUE(state->busy("push:42"));
  // The first request must have reached the backend before the undo starts; otherwise the two
  // could swap their delays.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return requests("POST", "/inbox/push/42/restore") == 1; }, 10'000));
  // Started before the undo, so the 4 s of its delayed answer lie wholly within the measured time.
  // An entry released by the first failure would be idle after about one second.
  QElapsedTimer sinceUndo;
  sinceUndo.start();
  state->snackAction();  // the hide's undo, still on screen
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state->busy("push:42"); }, 20'000));
  EXPECT_GE(sinceUndo.elapsed(), 4000) << "the busy mark ended before the undo answered";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !snacks.empty(); }, 10'000));
  // Exactly one message although both requests failed: the overtaken restore stays silent.
  EXPECT_EQ(snacks, std::vector<QString>{"inbox_restore_failed"});
  EXPECT_EQ(state->snack()["identity"].toList().value(1).toInt(), 3)
      << "the undo's intent: hide 1, restore 2, undo 3";
  // Both requests were really sent, so the single message is not the result of a dropped undo.
  EXPECT_EQ(requests("POST", "/inbox/push/42/restore"), 2);
}

TEST_F(InboxPageTest, TheHiddenViewPagesAndARestoreWithMorePagesReloadsPageZero) {
  // Three hidden notices with a page size of 2 fill page 0 with 50 and 51 and leave 52 for page 1.
  // Notice 42 is visible and must never show up in the hidden view.
  seed({notice(42, "Visible", "renewal", 9), notice(50, "Hidden one", "promo", 8, false, true),
        notice(51, "Hidden two", "promo", 7, false, true),
        notice(52, "Hidden three", "promo", 6, false, true)},
       2);
  logReminders({{3, ReminderCategory::onboarding, -30, true}});
  AnnouncementsPageState* state = open();
  ASSERT_NE(state, nullptr);
  click("inbox-hidden-toggle");
  ASSERT_TRUE(QTest::qWaitFor([&] { return state->hiddenView() && !state->loading(); }, 10'000));
  EXPECT_EQ(identities(state), (std::vector<QString>{"local:3", "push:50", "push:51"}))
      << "the hidden reminder from the log, no visible item";
  // A tap in the hidden view shows the text only and marks nothing read.
  state->tap("push:50");
  ASSERT_FALSE(shownNotifications().empty());
  // The presented text is the notice's title, and its promo category is shown as the kind "news".
  EXPECT_EQ(shownNotifications().back().title, "Hidden one");
  EXPECT_EQ(shownNotifications().back().kind, "news");
  // Hidden entries count nowhere, even though these notices are unread.
  for (const auto& [filter, count] : counts(state)) EXPECT_EQ(count, 0) << filter.toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("inbox_load_more")->isVisible(); }, 5'000));
  EXPECT_FALSE(find("inbox-mark-all")->isVisible());
  shoot(kInboxShots, "inbox_hidden_view");

  click("inbox_load_more");
  // Pages are numbered from 0, so page 1 is the second and here the last. The new entries are
  // added below those already shown.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return state->hiddenPage() == 1 && !state->loading(); }, 10'000));
  EXPECT_EQ(identities(state), (std::vector<QString>{"local:3", "push:50", "push:51", "push:52"}));
  EXPECT_FALSE(state->hasMore());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !find("inbox_load_more")->isVisible(); }, 5'000));

  // With more pages on the server, a restore starts again from page 0.
  state->loadMore();  // nothing more: stays
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state->loading(); }, 10'000));
  // Loads page 0 again by hand, which brings back the state with more to fetch. The restore below
  // is meant to start from there.
  async::waitFor(state->loadHidden());
  ASSERT_TRUE(state->hasMore());
  // Emptied so that the one hidden-list request counted below can only be the reload that follows
  // the restore.
  backend.call("DELETE", "/_testbed/log");
  click("inbox-restore-push:50");
  ASSERT_TRUE(QTest::qWaitFor([&] { return requests("GET", "/inbox/hidden") == 1; }, 10'000));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !state->loading() && !state->busy("push:50"); }, 10'000));
  EXPECT_EQ(requests("POST", "/inbox/push/50/restore"), 1);
  // Restoring is not reading: the entry returns to the visible list as unread.
  EXPECT_EQ(requests("POST", "/notifications/50/read"), 0);
  EXPECT_EQ(state->hiddenPage(), 0);
  // With 50 restored, two hidden notices remain and both fit on page 0. A page that only removed
  // its row would show just 51 here.
  EXPECT_EQ(identities(state), (std::vector<QString>{"local:3", "push:51", "push:52"}));

  // Back in the visible view the hidden entries stay in memory.
  click("inbox-hidden-toggle");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state->hiddenView(); }, 5'000));
  // Notice 50 is visible now because it was restored. 51 and 52 are still held but stay out of
  // this view.
  EXPECT_EQ(identities(state), (std::vector<QString>{"push:42", "push:50"}));
}

// Each failure shows its snack bar, which reports itself once as a seen
// error of this page; a stale one never does.
TEST_F(InboxPageTest, FailuresShowTheirSnackBarsAndReportThemOnce) {
  AnnouncementsPageState* state = open();
  ASSERT_NE(state, nullptr);
  ::tolvan::testing::clearRecordedEvents();
  struct Case {
    const char* route;
    std::function<void()> act;
    const char* key;
  };
  // The order matters. The third case needs the read-all request to succeed and only the refresh
  // after it to fail, which gives a different message. The last one switches to the hidden view,
  // where the first two buttons would not be available.
  const std::vector<Case> cases{
      {"POST /inbox/{kind}/{id}/{action}", [&] { click("inbox-hide-push:43"); },
       "inbox_hide_failed"},
      {"POST /inbox/read-all", [&] { click("inbox-mark-all"); }, "notification_mark_all_failed"},
      {"GET /notifications", [&] { click("inbox-mark-all"); },
       "notification_mark_all_refresh_failed"},
      {"GET /inbox/hidden", [&] { click("inbox-hidden-toggle"); }, "inbox_hidden_load_failed"},
  };
  size_t reported = 0;
  for (const Case& c : cases) {
    // A fault is spent by one request, so the read-all failure of one case doesn't reach into the
    // next, which presses the same button.
    backend.fault({{"route", c.route}, {"mode", "status"}, {"status", 500}});
    c.act();
    ASSERT_TRUE(QTest::qWaitFor([&] { return snackKey(state) == c.key; }, 10'000)) << c.key;
    // The report follows the snack bar's appearance, so it gets its own wait. The exact count also
    // shows that the earlier failures were not reported a second time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return noticesShown().size() == reported + 1; }, 5'000))
        << c.key;
    const Json shown = noticesShown().back();
    EXPECT_EQ(shown["reason"], c.key);
    EXPECT_EQ(shown["screen"], "AnnouncementsPage");
    EXPECT_EQ(shown["presentation"], "snackbar");
    EXPECT_EQ(shown["ok"], false);
    ++reported;
    shoot(kInboxShots, QStringLiteral("inbox_snack_") + c.key);
  }
  EXPECT_EQ(identities(state).size(), 0u) << "the hidden view, its load failed";
  click("inbox-hidden-toggle");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state->hiddenView(); }, 5'000));
  EXPECT_EQ(identities(state).size(), 3u) << "the failed hide kept the entry";

  // Under another route a failure waits; it reports once its page is on top
  // again, unless the account changed meanwhile.
  QQuickItem* host = new QQuickItem(root());
  // An item made in C++ has no QML context of its own. It takes over the page's, so that a
  // navigator placed on it can find the engine.
  QQmlEngine::setContextForObject(host, qmlContext(root()));
  auto* navigator = new NavigatorState(host);  // the host owns it
  // A navigator in which this page is not the current route makes the page count as covered;
  // setting null later makes it count as on top again.
  state->setNavigatorObject(navigator);
  backend.fault({{"route", "GET /inbox/hidden"}, {"mode", "status"}, {"status", 500}});
  async::waitFor(state->loadHidden());
  ASSERT_EQ(snackKey(state), "inbox_hidden_load_failed");
  // Frames have to pass before the absence of a report means anything, since a report is made only
  // once the snack bar is seen.
  framesDrawn(5);
  EXPECT_EQ(noticesShown().size(), reported);
  // The page is on top again, and the waiting failure is reported now, once.
  state->setNavigatorObject(nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return noticesShown().size() == reported + 1; }, 5'000));
  ++reported;

  state->setNavigatorObject(navigator);
  backend.fault({{"route", "GET /inbox/hidden"}, {"mode", "status"}, {"status", 500}});
  async::waitFor(state->loadHidden());
  ASSERT_EQ(snackKey(state), "inbox_hidden_load_failed");
  // The account changes while the failure is still waiting. It belongs to the previous user, so
  // bringing the page back to the top must not report it.
  signIn("other-owner");
  state->setNavigatorObject(nullptr);
  framesDrawn(5);
  EXPECT_EQ(noticesShown().size(), reported);
  // Deleted only after the state has let go of the navigator, which the host takes with it.
  delete host;
}

TEST_F(InboxPageTest, MarkAllFromTwoPlacesSendsOneRequest) {
  // Reminder 1 fired a minute ago and reminder 4 fires in an hour. Mark-all may touch only the
  // first.
  logReminders({{1, ReminderCategory::renewal, -60}, {4, ReminderCategory::renewal, 3600}});
  AnnouncementsPageState* state = open();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(state->markAllEnabled());
  // Not awaited yet, so the second call comes while the first is still running. It joins the
  // running one and gets its result, and the backend sees a single request.
  auto first = state->markAll();
  auto second = InboxMarkAll::run(MyAPI::captureAccountRequestScope());
  async::waitFor(std::move(first));
  EXPECT_EQ(async::waitFor(std::move(second)), InboxMarkAllResult::success);
  EXPECT_EQ(requests("POST", "/inbox/read-all"), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return counts(state)["all"] == 0; }, 10'000));
  EXPECT_FALSE(state->markAllEnabled()) << "the later reminder is not delivered yet";
  const auto& log = ReminderLog::items().value();
  ASSERT_EQ(log.size(), 2u);
  // The read mark must be present exactly for id 1. A later reminder marked now would already be
  // read when it fires.
  for (const auto& r : log) EXPECT_EQ(r.readAt.has_value(), r.id == 1) << r.id;
}

TEST_F(InboxPageTest, AnAccountChangeResetsThePageAndDropsWhatIsInFlight) {
  AnnouncementsPageState* state = open();
  ASSERT_NE(state, nullptr);
  // Holds the answer back for 800 ms, which leaves time to change the account while the hide is on
  // its way.
  backend.fault(
      {{"route", "POST /inbox/{kind}/{id}/{action}"}, {"mode", "stall"}, {"delay_ms", 800}});
  // The task runs up to its first wait as soon as it is called, so the busy mark is there on the
  // next line without anything being awaited.
  auto hide = state->hide(*state->entryOf("push:42"));
  EXPECT_TRUE(state->busy("push:42"));
  signIn("someone-else");
  // The mark goes with the change of account at once, not when the old answer arrives.
  EXPECT_FALSE(state->busy("push:42"));
  // Lets the late answer of the old account come in, so the checks below show that it is ignored
  // and not merely still missing.
  async::waitFor(std::move(hide));
  EXPECT_TRUE(state->snack().isEmpty()) << "no message for a dropped result";
  EXPECT_FALSE(state->hiddenView());
  EXPECT_TRUE(state->hiddenEntries().empty());
}

// Opening: only the first of two quick taps, a VPN payload wins over a
// renewal, a renewal opens the renewal, an empty feed falls back to text.
TEST_F(InboxPageTest, OpeningAnEntryFollowsItsPayloadAndOnlyOneOpensAtATime) {
  // Gives one notice both a renewal category with a service id and a VPN payload, so the two
  // possible targets compete.
  Json both = notice(60, "Open VPN", "renewal", 9, false, false, "vpn:123");
  both["service_id"] = "77";
  seed({both, notice(61, "Renew now", "renewal", 8, false, false, "service_renewal:77:autorenew"),
        notice(62, "Server talks", "account", 7, false, false, "change_ip:77"),
        notice(63, "Plain", "account", 6)});
  AnnouncementsPageState* state = open();
  ASSERT_NE(state, nullptr);
  // Keeps the first sheet open until the test completes it, which is what makes a second tap
  // during an open entry possible.
  auto sheetDone = async::Completer<int>::create();
  // A coroutine lambda reads its captures from the closure it was called on, so this presenter
  // must not be replaced while its sheet is open. The test waits for the sheet's task before it
  // sets the next one.
  noticeSheetPresenter() = [sheetDone](NavigatorState*,
                                       const ShownNotification&) -> async::Task<int> {
    co_return co_await *sheetDone;
  };
  QQuickItem* host = new QQuickItem(root());
  QQmlEngine::setContextForObject(host, qmlContext(root()));
  auto* navigator = new NavigatorState(host);  // the host owns it
  state->setNavigatorObject(navigator);
  std::vector<std::pair<QString, bool>> renewalPages;
  const auto savedOpener = ServiceRenewalAction::pageOpener();
  // Records the arguments instead of opening the renewal page. The original opener is put back
  // near the end, because the hook is shared by the process.
  ServiceRenewalAction::pageOpener() = [&](NavigatorState*, RenewalPageArgs args) -> async::Task<> {
    renewalPages.emplace_back(args.serviceId, args.initialSubscribe);
    co_return;
  };

  // The reports are compared with their number at the start, so entries recorded earlier don't
  // matter.
  const size_t reports = PushOpen::reports().size();
  auto plain = state->open(*state->entryOf("push:63"));
  // The first entry is still open, so this task ends without opening anything and can be awaited
  // at once. Had it shown a sheet, it would hang on the completer.
  auto second = state->open(*state->entryOf("push:62"));
  async::waitFor(std::move(second));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shownNotifications().size() == 1; }, 10'000));
  EXPECT_EQ(shownNotifications()[0].title, "Plain");
  EXPECT_EQ(shownNotifications()[0].kind, "reminder");
  EXPECT_EQ(PushOpen::reports().size(), reports + 1) << "the second tap opened nothing";
  sheetDone->complete(-1);
  async::waitFor(std::move(plain));
  // Opening a plain entry also marks it read, with one request.
  EXPECT_EQ(requests("POST", "/notifications/63/read"), 1);

  auto changeIpDone = async::Completer<int>::create();
  noticeSheetPresenter() = [changeIpDone](NavigatorState*,
                                          const ShownNotification&) -> async::Task<int> {
    co_return co_await *changeIpDone;
  };
  // The same entry that was refused above now opens, so closing the first one released the lock.
  // Its payload puts the button for changing the IP on the sheet.
  auto changeIp = state->open(*state->entryOf("push:62"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shownNotifications().size() == 2; }, 10'000));
  EXPECT_EQ(shownNotifications()[1].actionKeys, std::vector<QString>{"notice-action-change-ip"});
  changeIpDone->complete(-1);
  async::waitFor(std::move(changeIp));

  async::waitFor(state->open(*state->entryOf("push:60")));
  EXPECT_TRUE(renewalPages.empty()) << "the VPN payload wins";
  // The VPN payload starts looking for its service, and that is still going on when the open call
  // returns. It is stopped right after, so it can't run on into the renewal check.
  EXPECT_TRUE(VpnOpenAction::polling());
  VpnOpenAction::resetForTesting();
  async::waitFor(state->open(*state->entryOf("push:61")));
  // The service id 77 comes out of the payload, since this notice has no service id of its own,
  // and "autorenew" at its end sets the subscribe flag.
  EXPECT_EQ(renewalPages, (std::vector<std::pair<QString, bool>>{{"77", true}}));
  ServiceRenewalAction::pageOpener() = savedOpener;
  state->setNavigatorObject(nullptr);
  delete host;
}

// The sheets the inbox opens, each in the navigator as the program shows
// them: the support reply, the change of IP, an announcement with its call
// to action, and the assistant's proposal, whose confirmation reaches the
// backend by its token as one encoded segment and shows the server's answer.
TEST_F(InboxPageTest, NoticeSheetsShowTheirButtonsAndTheConfirmationItsAnswer) {
  AnnouncementsPageState* state = open();
  ASSERT_NE(state, nullptr);
  // Pages are loaded from the source directory during this test. The old base is kept and restored
  // on the last line, since it is shared by the process.
  const QString appBase = std::exchange(
      appQmlBase(), QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString());
  QTemporaryFile first(dir.filePath("XXXXXX.qml"));
  ASSERT_TRUE(first.open());
  first.write("import QtQuick\nItem {}\n");
  // The navigator reads the file by its name, so the text has to be written out of the buffer
  // first.
  first.flush();
  QQuickItem* host = new QQuickItem(root());
  QQmlEngine::setContextForObject(host, qmlContext(root()));
  // An item made in C++ starts with no size. Without this the sheets would have no room and the
  // clicks nothing to hit.
  host->setSize(root()->size());
  auto* navigator = new NavigatorState(host);  // the host owns it
  // Not awaited: this empty page stays at the bottom of the navigator, and a depth of 1 later
  // means that only it is left.
  async::detach(navigator->push("First", {QUrl::fromLocalFile(first.fileName()), {}}));
  const auto routeUp = [&](const QString& name) {
    return QTest::qWaitFor(
        [&] {
          QQuickItem* page = navigator->currentPage();
          if (!page || page->objectName() != name || !page->isVisible()) return false;
          // Faded in all the way.
          qreal opacity = 1;
          // Opacity adds up along the parents, so a page counts as up only when none of its
          // ancestors is still fading. Clicks and screenshots would otherwise meet a half-shown
          // sheet.
          for (QQuickItem* p = page; p; p = p->parentItem()) opacity *= p->opacity();
          return opacity >= 1;
        },
        10'000);
  };
  const auto sheetUp = [&] { return routeUp("noticeSheet"); };
  const auto inSheet = [&](const QString& name) { return findIn(navigator->currentPage(), name); };
  // Finds the button in the current route only, since a button of the same name could exist on a
  // page below it. The ASSERTs leave just this helper.
  const auto press = [&](const QString& name) {
    QQuickItem* item = inSheet(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    ASSERT_TRUE(tolvan::testing::clickPlaced(item)) << name.toStdString();
  };
  const QDateTime at(QDate(2025, 3, 5), QTime(14, 7));

  auto support = showSupportReplyNotice(navigator, at, "We answered your ticket.", "Support");
  ASSERT_TRUE(sheetUp());
  ASSERT_NE(inSheet("notice-action-support"), nullptr);
  // The sheet shows the day alone; the time 14:07 given above does not appear in this text.
  EXPECT_EQ(inSheet("noticeSheetDate")->property("text"), "March 5, 2025");
  shoot(kInboxShots, "sheet_support_reply");
  press("noticeSheetClose");
  // Waiting for the task shows that closing the sheet ends the call that opened it, and it clears
  // the way for the next sheet.
  async::waitFor(std::move(support));

  auto changeIp = showChangeIpNotice(navigator, at, "Your IP is blocked somewhere.", "77", "IP");
  ASSERT_TRUE(sheetUp());
  ASSERT_NE(inSheet("notice-action-change-ip"), nullptr);
  shoot(kInboxShots, "sheet_change_ip");
  press("noticeSheetClose");
  async::waitFor(std::move(changeIp));

  models::Announcement a = announcement(9, "Spring sale", false, 10);
  a.kind = "promo";
  a.ctaLabel = "See plans (2.99 EUR)";
  // The ftp address is chosen because it is not https: the button is still shown, but pressing it
  // must not open anything.
  a.ctaUrl = "ftp://files.example/plans";
  auto sheet = showAnnouncementSheet(navigator, a, {});
  ASSERT_TRUE(sheetUp());
  EXPECT_EQ(inSheet("noticeSheetIcon")->property("name"), "sell");
  ASSERT_NE(inSheet("announcement-cta"), nullptr);
  shoot(kInboxShots, "sheet_announcement");
  press("announcement-cta");
  async::waitFor(std::move(sheet));
  EXPECT_EQ(navigator->depth(), 1) << "an address that is no https link only closes the sheet";

  // A token holding "../" and "?" stays one segment of the confirmation's path.
  const std::string token = "abc/../def?ghi#jkl0123456789012345678901234";
  ASSERT_EQ(token.size(), 43u);
  auto confirm =
      showAgentConfirmNotice(navigator, at, "The assistant proposes a change.",
                             QString::fromStdString("agent_confirm:" + token), "bell", "Assistant");
  ASSERT_TRUE(sheetUp());
  shoot(kInboxShots, "sheet_agent_confirm");
  press("notice-action-agent-confirm");
  // The answer comes up under the same route name as the question. The title has to be checked
  // too, or the old sheet would satisfy the wait.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return sheetUp() && inSheet("noticeSheetTitle")->property("text") == "Proposal confirmed";
      },
      10'000));
  EXPECT_EQ(inSheet("noticeSheetBody")->property("text"), "The assistant carries it out now.");
  shoot(kInboxShots, "sheet_agent_confirmed");
  bool sent = false;
  // Compares the raw target as it was sent: the slashes are %2F, the question mark %3F and the
  // hash %23, while the dots stay. A decoded path could not show the difference.
  for (const auto& entry : backend.log())
    sent =
        sent || entry.value("target", std::string()) ==
                    "/account/proposals/token/abc%2F..%2Fdef%3Fghi%23jkl0123456789012345678901234"
                    "/confirm";
  EXPECT_TRUE(sent) << backend.log().dump();
  press("noticeSheetClose");
  async::waitFor(std::move(confirm));

  // A due popup shows once per account, with the personal plan beside its link.
  models::Announcement due = announcement(12, "Personal plan week", false, 12);
  due.popup = true;
  due.ctaLabel = "Read more";
  // The value decodes to " TriAL " with blanks and mixed case and must still bring up the
  // personal-plan button, so it is trimmed and compared without regard to case.
  due.ctaUrl = "https://tolvan.example/week?alt=%20TriAL%20";
  Announcements::items().setValue({due});
  auto popup = maybeShowAnnouncementPopup(navigator);
  ASSERT_TRUE(routeUp("announcementPopup"));
  ASSERT_TRUE(inSheet("announcement-alt-personal")->isVisible());
  EXPECT_EQ(inSheet("announcementPopupMain")->property("label"), "Read more");
  shoot(kInboxShots, "announcement_popup");
  press("announcementPopupClose");
  async::waitFor(std::move(popup));
  EXPECT_EQ(navigator->depth(), 1);
  // The same announcement is still in the feed. This call has to finish by itself; a popup shown
  // again would keep the wait from ending.
  async::waitFor(maybeShowAnnouncementPopup(navigator));
  EXPECT_EQ(navigator->depth(), 1) << "seen once already";

  // Its personal-plan button reports the click, reads the announcement and
  // opens the plan's order on the free-tier route.
  std::vector<std::pair<PurchaseEntry, QString>> opened;
  // Records the purchase entry instead of opening the checkout. Only the last popup uses it, and
  // the saved router returns as soon as its task has ended.
  const PurchaseEntryRouter savedRouter =
      std::exchange(purchaseEntryRouter(),
                    [&](NavigatorState*, PurchaseEntry entry, QString source,
                        std::optional<QString>) -> async::Task<> {
                      opened.emplace_back(entry, source);
                      co_return;
                    });
  // A new id, because 12 has been seen by now and would not pop up again.
  models::Announcement personal = announcement(14, "Go personal", false, 13);
  personal.popup = true;
  personal.ctaLabel = "Read more";
  personal.ctaUrl = "https://tolvan.example/go?alt=personal";
  Announcements::items().setValue({personal});
  backend.call("DELETE", "/_testbed/log");
  auto pressed = maybeShowAnnouncementPopup(navigator);
  ASSERT_TRUE(routeUp("announcementPopup"));
  press("announcement-alt-personal");
  async::waitFor(std::move(pressed));
  purchaseEntryRouter() = savedRouter;
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].second, "announcement_alt");
  // The link asks for the personal plan, and the entry must say so fully: the personal tab, an
  // order on the free route, and neither a renewal nor a trial.
  const PurchaseEntry& entry = opened[0].first;
  EXPECT_EQ(entry.tab, PurchaseTab::personal);
  EXPECT_TRUE(entry.order);
  EXPECT_TRUE(entry.freeRoute);
  EXPECT_FALSE(entry.renew);
  EXPECT_FALSE(entry.trial) << "the alternative asks for the plan, not its trial";
  EXPECT_EQ(requests("POST", "/announcements/14/clicked"), 1);
  EXPECT_EQ(requests("POST", "/announcements/14/read"), 1);
  // Leaving through the button counts as a click and a read, not as a dismissal, although the
  // popup closes in both cases.
  EXPECT_EQ(requests("POST", "/announcements/14/dismissed"), 0);
  EXPECT_EQ(navigator->depth(), 1) << "the popup closed";
  // The navigator and its routes go with the host while the QML base is still the one they were
  // loaded from.
  delete host;
  appQmlBase() = appBase;
}

// A server notification's announcement comes from the feed when it is
// there, else from one forced refresh bounded to 4 s; a refresh that fails
// or outlasts the bound marks the lookup failed.
TEST_F(InboxPageTest, TheBellsAnnouncementLookupRefreshesOnceWithinItsBound) {
  const Json spring{{"id", 31},
                    {"slug", "spring-sale"},
                    {"title", "Spring sale"},
                    {"body", "Plans for less."},
                    {"published_at", "2026-12-10T10:00:00Z"}};
  // Sent directly, because the fixture's seed always leaves the announcements empty. The page's
  // own feed is empty too, so the first lookup has to ask the server.
  backend.call("POST", "/_testbed/inbox",
               {{"notifications", Json::array()},
                {"announcements", Json::array({spring})},
                {"omit_unread", false},
                {"hidden_page_size", 20}});
  backend.call("DELETE", "/_testbed/log");
  const auto lookup = [](const char* slug) {
    return async::waitFor(findAnnouncementForBell(QString::fromLatin1(slug)));
  };

  // Finds nothing in the feed, refreshes once and then finds the entry. The second lookup of the
  // same slug is answered from the feed, and the count stays at 1.
  const BellLookup fetched = lookup("spring-sale");
  ASSERT_TRUE(fetched.announcement);
  EXPECT_EQ(fetched.announcement->id, 31);
  EXPECT_FALSE(fetched.failed);
  EXPECT_EQ(requests("GET", "/announcements"), 1);
  const BellLookup known = lookup("spring-sale");
  EXPECT_TRUE(known.announcement && !known.failed);
  EXPECT_EQ(requests("GET", "/announcements"), 1) << "found in the feed, no refresh";

  // This costs the second request. A missing slug and a failed refresh both give no announcement,
  // and only the failed mark tells the caller which of the two it was.
  const BellLookup absent = lookup("ghost-news");
  EXPECT_FALSE(absent.announcement);
  EXPECT_FALSE(absent.failed) << "the refresh answered; the slug is just not there";

  backend.fault(
      {{"route", "GET /announcements"}, {"mode", "status"}, {"status", 500}, {"times", 1}});
  const BellLookup refused = lookup("ghost-news");
  EXPECT_FALSE(refused.announcement);
  EXPECT_TRUE(refused.failed);

  // 20 s is far beyond the bound of 4 s, so a lookup that waited for the answer itself would break
  // the upper limit of 15 s below.
  backend.fault(
      {{"route", "GET /announcements"}, {"mode", "stall"}, {"delay_ms", 20000}, {"times", 1}});
  QElapsedTimer took;
  took.start();
  const BellLookup stalled = lookup("ghost-news");
  EXPECT_TRUE(stalled.failed);
  // Well short of 4 s: a coarse timer may fire up to 5 % early, and the
  // point is that the lookup waits rather than failing at once.
  EXPECT_GE(took.elapsed(), 3000) << "it waits out its bound";
  EXPECT_LT(took.elapsed(), 15000) << "not the stalled refresh";
  // One request each for the first fetch, the missing slug, the refusal and the stall. The known
  // slug adds none, and a failed refresh is not tried again.
  EXPECT_EQ(requests("GET", "/announcements"), 4);
}

}  // namespace
}  // namespace tolvan::app
