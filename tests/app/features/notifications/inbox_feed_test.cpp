// The server inbox feed, its cache, hiding, read-all and the assistant's
// confirmations against the testbed backend's inbox.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUrl>

#include "app/features/business/business_state.h"
#include "app/features/notifications/inbox_mark_all.h"
#include "app/features/notifications/reminders.h"
#include "app/features/support/announcements.h"
#include "app/services/my_api.h"
#include "app/services/notice_origin.h"
#include "app/services/preferences_store.h"
#include "platform/async/wait.h"
#include "testbed/backend/backend.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/support/wait_until.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;
using Json = tolvan::testing::TestbedBackend::Json;

// The hour is the single digit 9 - ageHours, so the age must lie between 0 and 9: an age of 1
// gives 08:00 and an age of 3 gives 06:00. A greater age would not produce a valid time.
Json notice(int id, const std::string& title, bool read, int ageHours,
            const std::string& category = "account") {
  Json n{{"id", id},
         {"service_id", nullptr},
         {"key", "k" + std::to_string(id)},
         {"title", title},
         {"body", "body " + std::to_string(id)},
         {"payload", ""},
         {"category", category}};
  n["created_at"] = "2026-12-10T0" + std::to_string(9 - ageHours) + ":00:00Z";
  // An unread notice has no read_at at all instead of a null one.
  if (read) n["read_at"] = "2026-12-16T00:00:00Z";
  return n;
}

// The backend is shared by the suite while the client side is set up again for each case. Tests
// drive ServerNotifications or MyAPI and then compare three things: the notifiers, the stored
// cache and the backend's log of requests.
class InboxFeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    // Seeding again undoes what earlier cases read, hid or configured on the shared backend,
    // including the left-out count and the page size. The two unreadable rows carry a read_at, so
    // they do not add to the unread count.
    backend_->call(
        "POST", "/_testbed/inbox",
        {{"notifications", Json::array({notice(3, "Third", false, 1),
                                        notice(2, "Second", false, 2),
                                        notice(1, "First", true, 3),
                                        // Rows that do not read: a text id, an empty title.
                                        {{"id", "7"},
                                         {"title", "x"},
                                         {"created_at", "2026-12-01"},
                                         {"read_at", "2026-12-02"}},
                                        {{"id", 8},
                                         {"title", " "},
                                         {"created_at", "2026-12-01"},
                                         {"read_at", "2026-12-02"}}})},
         {"omit_unread", false},
         {"hidden_page_size", 20}});
    signInAs("");
    ServerNotifications::resetForTesting();
    clock = QDateTime::currentDateTimeUtc();
    // The lambda reads the fixture's member at each call, so a test moves time by assigning
    // `clock`. It holds `this`, which is why TearDown puts the real clock back.
    ServerNotifications::clock = [this] { return clock; };
    // Cleared last, so that counts in the tests start after the seeding and the sign-in.
    backend_->clearLog();
  }
  void TearDown() override {
    backend_->clearFaults();
    ServerNotifications::clock = [] { return QDateTime::currentDateTimeUtc(); };
    api.reset();
  }
  // An empty owner means the backend's own default session. Any other name asks the backend for a
  // session of that owner, which makes the call a change of account.
  static void signInAs(const std::string& owner) {
    tolvan::testing::ApiBaseOverride::signIn(
        owner.empty() ? backend_->session()
                      : backend_->call("POST", "/_testbed/session", {{"owner", owner}}));
  }
  // Counts since the last clearLog(). The logged path excludes the query, so "/announcements" also
  // matches a request that carried ?lang=en.
  static int requests(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& entry : backend_->log())
      n += entry["method"] == method && entry["path"] == path;
    return n;
  }
  // Returns once the backend has logged the request, which lets a test act while the answer is
  // still held up. A timeout ends this helper alone, as a fatal assertion returns from the
  // function it stands in.
  static void waitForRequest(const std::string& method, const std::string& path) {
    ASSERT_TRUE(test::waitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      return requests(method, path) > 0;
    }));
  }
  // Returns a copy, which stays usable after the list is replaced or the item is hidden. An
  // unknown id is reported as a failure and gives a default item, so the test can run on.
  static models::ServerNotification item(std::int64_t id) {
    for (const auto& n : ServerNotifications::items().value())
      if (n.id == id) return n;
    ADD_FAILURE() << "no item " << id;
    return {};
  }

  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  QDateTime clock;
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
};

TEST_F(InboxFeedTest, RefreshesAreSpacedTwoMinutesAndAForcedOneRunsOnceMoreAfterARunningOne) {
  ASSERT_TRUE(waitFor(ServerNotifications::refresh()));
  EXPECT_EQ(requests("GET", "/notifications"), 1);
  ASSERT_EQ(ServerNotifications::items().value().size(), 3u) << "the text id and the blank title";
  EXPECT_EQ(ServerNotifications::unread().value(), 2);
  EXPECT_EQ(ServerNotifications::items().value()[0].title, "Third");

  // 119 seconds are still within the two minutes: the call succeeds from what is already loaded
  // and sends nothing. Two more seconds make 121 and let the next one through.
  clock = clock.addSecs(119);
  EXPECT_TRUE(waitFor(ServerNotifications::refresh()));
  EXPECT_EQ(requests("GET", "/notifications"), 1);
  clock = clock.addSecs(2);
  EXPECT_TRUE(waitFor(ServerNotifications::refresh()));
  EXPECT_EQ(requests("GET", "/notifications"), 2);

  // Three forced calls while one fetch is held up: one more fetch, not two.
  backend_->fault({{"route", "GET /notifications"}, {"mode", "stall"}, {"delay_ms", 1500}});
  auto first = ServerNotifications::refresh(true);
  waitForRequest("GET", "/notifications");
  // Both calls arrive while a fetch is running. They cannot use its answer, which may predate
  // them, so they share one follow-up fetch.
  auto second = ServerNotifications::refresh(true);
  auto third = ServerNotifications::refresh(true);
  waitFor(std::move(first));
  waitFor(std::move(second));
  waitFor(std::move(third));
  // Two from the spacing checks, the held one and the shared follow-up.
  EXPECT_EQ(requests("GET", "/notifications"), 4);

  // Without the count the unread items are counted.
  backend_->call("POST", "/_testbed/inbox", {{"omit_unread", true}});
  // A value the list cannot give, so the 2 below proves that the refresh wrote the count from the
  // unread items 3 and 2.
  ServerNotifications::unread().setValue(9);
  EXPECT_TRUE(waitFor(ServerNotifications::refresh(true)));
  EXPECT_EQ(ServerNotifications::unread().value(), 2);
}

TEST_F(InboxFeedTest, MarkingReadGoesOutOnlyForUnreadItemsAndTheServersCountWins) {
  ASSERT_TRUE(waitFor(ServerNotifications::refresh()));
  waitFor(ServerNotifications::markRead(item(1)));
  EXPECT_EQ(requests("POST", "/notifications/1/read"), 0) << "already read";

  // Set apart from the real count so that each source can be told from the other: 5 is the local
  // decrement of 6, and 1 is what the server reports once item 3 is read.
  ServerNotifications::unread().setValue(6);
  // Not awaited yet: the list and the count must change before the answer arrives, so that the
  // interface reacts at once.
  auto marking = ServerNotifications::markRead(item(3));
  EXPECT_EQ(ServerNotifications::unread().value(), 5) << "lowered at once";
  EXPECT_FALSE(item(3).unread());
  waitFor(std::move(marking));
  EXPECT_EQ(requests("POST", "/notifications/3/read"), 1);
  EXPECT_EQ(ServerNotifications::unread().value(), 1) << "the server's count";

  // Finds the item by its texts instead of an id. The title matches although it has blanks around
  // it, and the request goes to item 2.
  waitFor(
      ServerNotifications::markReadByText(QStringLiteral(" Second "), QStringLiteral("body 2")));
  EXPECT_EQ(requests("POST", "/notifications/2/read"), 1);
  EXPECT_EQ(ServerNotifications::unread().value(), 0);
}

TEST_F(InboxFeedTest, AnswersStalledPastASignInOfAnotherAccountAreDropped) {
  backend_->fault({{"route", "GET /notifications"}, {"mode", "stall"}, {"delay_ms", 1500}});
  auto fetching = ServerNotifications::refresh(true);
  waitForRequest("GET", "/notifications");
  // The account changes while the answer is on its way. When it arrives it belongs to nobody
  // current, so neither its items nor its count may appear.
  signInAs("2002");
  waitFor(std::move(fetching));
  EXPECT_TRUE(ServerNotifications::items().value().empty());
  EXPECT_EQ(ServerNotifications::unread().value(), 0);

  // The new account loads a feed of its own, which gives the second half an unread item to mark.
  ASSERT_TRUE(waitFor(ServerNotifications::refresh(true)));
  ASSERT_EQ(ServerNotifications::unread().value(), 2);
  // Without this, the wait below could be satisfied by older entries of the log.
  backend_->clearLog();
  backend_->fault(
      {{"route", "POST /notifications/{id}/read"}, {"mode", "stall"}, {"delay_ms", 1500}});
  auto marking = ServerNotifications::markRead(item(3));
  waitForRequest("POST", "/notifications/3/read");
  signInAs("2003");
  // The answer to the marking would bring a count of 1, so a zero set here shows whether it was
  // let in.
  ServerNotifications::unread().setValue(0);
  waitFor(std::move(marking));
  EXPECT_EQ(ServerNotifications::unread().value(), 0) << "the old account's count stays out";
  EXPECT_TRUE(ServerNotifications::items().value().empty());
}

TEST_F(InboxFeedTest, TheCacheBelongsToItsOwnerAndSignOutRemovesIt) {
  ASSERT_TRUE(waitFor(ServerNotifications::refresh()));
  waitFor(ServerNotifications::markRead(item(3)));
  // Another start of the program: the feed comes from the cache.
  ServerNotifications::resetForTesting();
  // The count of 1 and the read state of item 3 show that markRead() updated the cache too, not
  // only the list in memory.
  waitFor(ServerNotifications::restore());
  ASSERT_EQ(ServerNotifications::items().value().size(), 3u);
  EXPECT_EQ(ServerNotifications::unread().value(), 1);
  EXPECT_FALSE(item(3).unread());

  SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
  ASSERT_TRUE(prefs->getString(ServerNotifications::kCacheKey));
  // The record is still keyed the same way for a different owner, so restore() has to compare the
  // owner before it shows anything.
  signInAs("2002");
  waitFor(ServerNotifications::restore());
  EXPECT_TRUE(ServerNotifications::items().value().empty()) << "another owner's cache";

  // A record of this owner without a count, and one with a negative count.
  const InboxCacheOwner owner = InboxCacheOwner::capture();
  InboxAccountCache cache;
  // A missing count stays missing when read back. It must not turn into zero, which would claim
  // that everything is read.
  waitFor(cache.write("k", nlohmann::json::array(), owner, std::nullopt));
  const auto plain = waitFor(cache.read("k", owner));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->unread);
  // Written by hand because it plays a damaged record. The count of -1 is dropped while the record
  // itself, with its empty list, is still accepted.
  waitFor(prefs->setString("k", QString::fromStdString(R"({"owner":")" + owner.id.toStdString() +
                                                       R"(","items":[],"unread":-1})")));
  const auto negative = waitFor(cache.read("k", owner));
  ASSERT_TRUE(negative);
  EXPECT_TRUE(negative->items.empty());
  EXPECT_FALSE(negative->unread);

  // Back to the first owner, with a forced fetch that gives the sign-out below a current cache to
  // remove.
  tolvan::testing::ApiBaseOverride::signIn(backend_->session());
  ASSERT_TRUE(waitFor(ServerNotifications::refresh(true)));
  // Clearing the token and raising the revision together play a sign-out. The refresh that follows
  // reports failure and also deletes the cached record.
  MyAPI::accessToken.reset();
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  EXPECT_FALSE(waitFor(ServerNotifications::refresh()));
  EXPECT_FALSE(prefs->getString(ServerNotifications::kCacheKey));
}

TEST_F(InboxFeedTest, HidingAndRestoringGoOutInOrderAndKeepTheCountRight) {
  ASSERT_TRUE(waitFor(ServerNotifications::refresh()));
  // Both are started before either is awaited. If they ran side by side, the restore could reach
  // the server before the hide and leave the item hidden.
  auto hide = ServerNotifications::setHidden(item(3), true);
  auto undo = ServerNotifications::setHidden(item(3), false);
  EXPECT_TRUE(waitFor(std::move(hide)));
  EXPECT_TRUE(waitFor(std::move(undo)));
  std::vector<std::string> order;
  // Beside the analytics uploads, which a coalescing timer sends whenever it fires.
  for (const auto& e : backend_->logBesideEvents())
    if (e["method"] == "POST") order.push_back(e["path"]);
  EXPECT_EQ(order, (std::vector<std::string>{"/inbox/push/3/hide", "/inbox/push/3/restore"}));
  EXPECT_EQ(ServerNotifications::unread().value(), 2) << "restoring a listed item adds nothing";

  // Kept as a copy, because the item leaves the list when it is hidden and item(3) could not find
  // it for the restore further down.
  const models::ServerNotification third = item(3);
  ASSERT_TRUE(waitFor(ServerNotifications::setHidden(third, true)));
  // Hiding an unread item takes it out of the count, 2 to 1; the item hidden next was read, so the
  // count stays.
  EXPECT_EQ(ServerNotifications::unread().value(), 1);
  ASSERT_EQ(ServerNotifications::items().value().size(), 2u);
  ASSERT_TRUE(waitFor(ServerNotifications::setHidden(item(1), true)));
  EXPECT_EQ(ServerNotifications::unread().value(), 1) << "a read item";

  const auto page = waitFor(MyAPI::fetchHiddenInbox(MyAPI::accountRevision().value(), "de", 0));
  ASSERT_TRUE(page);
  // Items 3 and 1, the two hidden above. They fit on one page of 20, hence no further page.
  ASSERT_EQ(page->notifications.size(), 2u);
  EXPECT_FALSE(page->hasMore);
  EXPECT_EQ(backend_->lastTo("GET", "/inbox/hidden")["target"], "/inbox/hidden?lang=de&page=0");

  // Restoring one that the list no longer holds brings it back, newest first.
  ASSERT_TRUE(waitFor(ServerNotifications::setHidden(third, false)));
  // Item 3 comes back still unread, so the count rises to 2 again, and its creation time puts it
  // in front.
  EXPECT_EQ(ServerNotifications::unread().value(), 2);
  EXPECT_EQ(ServerNotifications::items().value().front().id, 3);

  backend_->clearLog();
  // An unknown kind and an id of 0 are refused before anything is sent. Id 99 is well formed, so
  // it goes out and is refused by the server, which makes the one logged request.
  EXPECT_FALSE(waitFor(MyAPI::setInboxHidden("news", 3, true, MyAPI::accountRevision().value())));
  EXPECT_FALSE(waitFor(MyAPI::setInboxHidden("push", 0, true, MyAPI::accountRevision().value())));
  EXPECT_FALSE(waitFor(MyAPI::setInboxHidden("push", 99, true, MyAPI::accountRevision().value())));
  EXPECT_EQ(backend_->logBesideEvents().size(), 1u)
      << "only the known kind with an id goes out: " << backend_->logBesideEvents().dump();

  backend_->fault(
      {{"route", "GET /inbox/hidden"},
       {"mode", "status"},
       {"status", 200},
       {"body", {{"status", "success"}, {"data", {{"notifications", Json::array()}}}}}});
  // The faked answer holds an empty list and nothing about further pages. It reads as a failure
  // and not as an empty last page.
  EXPECT_FALSE(waitFor(MyAPI::fetchHiddenInbox(MyAPI::accountRevision().value(), "en", 0)));
}

TEST_F(InboxFeedTest, HiddenItemsComeAPageAtATime) {
  backend_->call("POST", "/_testbed/inbox", {{"hidden_page_size", 2}});
  ASSERT_TRUE(waitFor(ServerNotifications::refresh()));
  // Three hidden items at two per page give a full page 0 with more to come and a page 1 with the
  // last one.
  for (int id : {3, 2, 1}) ASSERT_TRUE(waitFor(ServerNotifications::setHidden(item(id), true)));
  const int revision = MyAPI::accountRevision().value();
  const auto first = waitFor(MyAPI::fetchHiddenInbox(revision, "en", 0));
  const auto second = waitFor(MyAPI::fetchHiddenInbox(revision, "en", 1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->notifications.size(), 2u);
  EXPECT_TRUE(first->hasMore);
  EXPECT_EQ(second->notifications.size(), 1u);
  EXPECT_FALSE(second->hasMore);
  // A call made with the revision of an earlier account state gets no answer, even though the
  // current session could read the page.
  EXPECT_FALSE(waitFor(MyAPI::fetchHiddenInbox(revision - 1, "en", 0))) << "another revision";
}

TEST_F(InboxFeedTest, MarkAllIsOneRequestAndMarksOnlyRemindersDeliveredWhenItBegan) {
  ASSERT_TRUE(waitFor(ServerNotifications::refresh()));
  const ReminderAccountScope scope = ReminderAccount::capture();
  // Logged as shown, so this reminder counts as delivered before the marking begins.
  ASSERT_TRUE(waitFor(ReminderLog::recordShown("Renew", "soon", ReminderCategory::renewal, 41001,
                                               "service_renewal:7", scope)));
  // Due tomorrow. It is in the log as a plan but has not reached the user, so marking all must
  // leave it unread.
  PlannedNotification later{41002,
                            ReminderCategory::checkout,
                            QDateTime::currentDateTime().addDays(1),
                            "Later",
                            "b",
                            "catalog",
                            ""};
  ASSERT_TRUE(waitFor(ReminderLog::recordPlan({later}, scope)));

  const services::ScopePtr account = MyAPI::captureAccountRequestScope();
  // The second call joins the run that is already under way for the same account. Both callers get
  // its result, and the backend sees one request.
  auto fromHome = InboxMarkAll::run(account);
  auto fromInbox = InboxMarkAll::run(account);
  EXPECT_EQ(waitFor(std::move(fromHome)), InboxMarkAllResult::success);
  EXPECT_EQ(waitFor(std::move(fromInbox)), InboxMarkAllResult::success);
  EXPECT_EQ(requests("POST", "/inbox/read-all"), 1);
  EXPECT_EQ(ServerNotifications::unread().value(), 0);
  // Exactly the delivered reminder has a read time; the planned one keeps none.
  for (const auto& r : ReminderLog::items().value())
    EXPECT_EQ(r.readAt.has_value(), r.id == 41001) << r.id;

  // The request itself is refused, so nothing was marked and the result is a plain failure.
  backend_->fault({{"route", "POST /inbox/read-all"}, {"mode", "status"}, {"status", 500}});
  EXPECT_EQ(waitFor(InboxMarkAll::run(MyAPI::captureAccountRequestScope())),
            InboxMarkAllResult::failed);
  // Here the marking goes through and the reload of the feed afterwards fails. It has its own
  // result, because the server's state did change although the list could not be confirmed.
  backend_->fault({{"route", "GET /notifications"}, {"mode", "status"}, {"status", 500}});
  EXPECT_EQ(waitFor(InboxMarkAll::run(MyAPI::captureAccountRequestScope())),
            InboxMarkAllResult::reconciliationFailed);

  // The account changes while the answer is held up, so the run reports that it was overtaken
  // instead of success or failure for the new account.
  backend_->fault({{"route", "POST /inbox/read-all"}, {"mode", "stall"}, {"delay_ms", 1500}});
  auto stale = InboxMarkAll::run(MyAPI::captureAccountRequestScope());
  signInAs("2002");
  EXPECT_EQ(waitFor(std::move(stale)), InboxMarkAllResult::superseded);
}

// A notice made for one account stops being current at any change of
// account; one made while signed out stays current until somebody signs in.
TEST_F(InboxFeedTest, ANoticeOriginIsCurrentOnlyForTheAccountItWasMadeFor) {
  QObject holder;
  const services::NoticeOrigin* signedIn = services::NoticeOrigin::capture(&holder);
  EXPECT_TRUE(signedIn->isCurrent());
  // A current origin needs the same session state and not just the same owner, so even this
  // sign-in ends it.
  signInAs("");  // the same owner, a new session
  EXPECT_FALSE(signedIn->isCurrent());
  const services::NoticeOrigin* again = services::NoticeOrigin::capture(&holder);
  signInAs("2002");
  EXPECT_FALSE(again->isCurrent()) << "another owner";

  MyAPI::accessToken.reset();
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  const services::NoticeOrigin* signedOut = services::NoticeOrigin::capture(&holder);
  EXPECT_TRUE(signedOut->isCurrent());
  // Lets work queued by the sign-out run first, so the second check shows that it does not end the
  // origin by itself.
  QCoreApplication::processEvents();
  EXPECT_TRUE(signedOut->isCurrent()) << "nobody signed in meanwhile";
  signInAs("");
  EXPECT_FALSE(signedOut->isCurrent()) << "the first sign-in";
}

TEST_F(InboxFeedTest, TheUnreadCountAddsDeliveredRemindersAndTheCompanyOnlyToTheWhole) {
  const QDateTime now = QDateTime::currentDateTime();
  // Of the three rows one counts: the first has fired and is visible, the second has fired but is
  // hidden, and the third fires tomorrow. With 2 and 1 from the feeds that makes 4.
  std::vector<LoggedReminder> rows(3);
  rows[0].firesAt = now.addSecs(-60);
  rows[1].firesAt = now.addSecs(-60);
  rows[1].hidden = true;
  rows[2].firesAt = now.addDays(1);
  EXPECT_EQ(inboxUnreadCount(2, 1, rows), 4);

  ServerNotifications::unread().setValue(1);
  Announcements::unread().setValue(2);
  ReminderLog::items().setValue(rows);
  // A reference to a live notifier: the later checks read the same object and see it follow its
  // sources without being asked to recompute.
  ValueNotifier<int>& bell = inboxUnreadListenable();
  EXPECT_EQ(bell.value(), 4);
  // Invitations are not a parameter of inboxUnreadCount(); they are added on top for the bell, 4 +
  // 2 = 6.
  BusinessState::instance().pendingInvitations.setValue(2);
  EXPECT_EQ(bell.value(), 6);
  EXPECT_EQ(currentInboxUnread(), 6);
  // These notifiers outlive the fixture, so their values are put back for the tests that follow.
  BusinessState::instance().pendingInvitations.setValue(0);
  Announcements::unread().setValue(0);
  ReminderLog::items().setValue({});
}

TEST_F(InboxFeedTest, ProposalsAreConfirmedByTokenOrIdWithTheTokenAsOneEncodedSegment) {
  // Asks the backend what it confirmed, which shows the token as it arrived and not as the client
  // meant to send it.
  const auto confirmed = [] { return backend_->call("GET", "/_testbed/inbox")["confirmed"]; };
  // A token of 40 characters is accepted and takes precedence over the id 17 passed with it.
  const QString token40(40, QLatin1Char('t'));
  const auto byToken = waitFor(MyAPI::confirmAgentProposal(17, token40));
  EXPECT_TRUE(byToken.ok);
  EXPECT_EQ(byToken.title, "Proposal confirmed");
  EXPECT_EQ(requests("POST", "/account/proposals/token/" + token40.toStdString() + "/confirm"), 1);

  // 31 characters do not pass as a token, so the call falls back to the id.
  const auto byId = waitFor(MyAPI::confirmAgentProposal(17, QString(31, QLatin1Char('t'))));
  EXPECT_TRUE(byId.ok);
  EXPECT_EQ(requests("POST", "/account/proposals/17/confirm"), 1);

  backend_->clearLog();
  // 65 characters are refused as well, and without an id nothing is left to name the proposal. The
  // call fails without sending a request.
  const auto neither = waitFor(MyAPI::confirmAgentProposal(std::nullopt, QString(65, 'x')));
  EXPECT_FALSE(neither.ok);
  EXPECT_EQ(neither.message, "unexpected_error");
  EXPECT_EQ(backend_->logBesideEvents(), Json::array());

  // "../" and "?" stay inside the one segment of the token.
  const QString hostile = QStringLiteral("../../services/1/restart?x=#") + QString(12, 'a');
  ASSERT_EQ(hostile.size(), 40);
  waitFor(MyAPI::confirmAgentProposal(std::nullopt, hostile));
  // Only the confirm: a logged event may land beside it.
  const Json logged = backend_->logBesideEvents();
  ASSERT_EQ(logged.size(), 1u) << logged.dump();
  const std::string path = logged[0]["path"];
  EXPECT_EQ(path.rfind("/account/proposals/token/", 0), 0u) << path;
  // Decoding the logged path gives the token back unchanged between the fixed parts, so the
  // encoding lost nothing.
  EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(path)).toStdString(),
            "/account/proposals/token/" + hostile.toStdString() + "/confirm");
  EXPECT_EQ(confirmed().back()["token"], hostile.toStdString());

  // Refusals under any status keep the server's texts; a body that is no object is a network error.
  const Json refusal{{"ok", "true"},
                     {"title", " "},
                     {"message", " Expired "},
                     {"redirect_url", " https://tolvan.example/x "}};
  backend_->call("POST", "/_testbed/inbox",
                 Json{{"proposal_answer", Json{{"status", 409}, {"body", refusal}}}});
  const auto refused = waitFor(MyAPI::confirmAgentProposal(5, std::nullopt));
  // The server sent the text "true" and not the boolean, and a text does not count as consent.
  EXPECT_FALSE(refused.ok) << "only true itself";
  // The blank title is replaced by the app's name, while the message and the redirect address are
  // kept with their outer blanks removed.
  EXPECT_EQ(refused.title, "TolvanVPN");
  EXPECT_EQ(refused.message, "Expired");
  EXPECT_EQ(refused.redirectUrl, "https://tolvan.example/x");
  // A body that is a mere string has no fields to read, so even status 200 ends in the network
  // message.
  backend_->call("POST", "/_testbed/inbox",
                 Json{{"proposal_answer", Json{{"status", 200}, {"body", "no"}}}});
  EXPECT_EQ(waitFor(MyAPI::confirmAgentProposal(5, std::nullopt)).message,
            "business_error_network");
  // The configured answer is not part of what SetUp seeds, so an ordinary success is put back for
  // later users of the shared backend.
  const Json plain{{"ok", true}, {"title", "Proposal confirmed"}, {"message", ""}};
  backend_->call("POST", "/_testbed/inbox",
                 Json{{"proposal_answer", Json{{"status", 200}, {"body", plain}}}});

  // Signed out, the call reports the expired session instead of the generic error. It stands last
  // because the checks above need the token.
  MyAPI::accessToken.reset();
  EXPECT_EQ(waitFor(MyAPI::confirmAgentProposal(5, std::nullopt)).message,
            "session_expired_sign_in_again");
}


// --- the announcement feed

Json announcement(int id, const std::string& title, bool read, int day, bool popup = false) {
  // The day is one digit appended to "2026-12-1", so it must lie between 0 and 9: 5 gives December
  // 15. In the seeds a higher id also has a later day.
  Json a{{"id", id},
         {"title", title},
         {"body", "news " + std::to_string(id)},
         {"popup", popup},
         {"published_at", "2026-12-1" + std::to_string(day) + "T09:00:00Z"}};
  if (read) a["read_at"] = "2026-12-18T00:00:00Z";
  return a;
}

// Builds on the inbox fixture for the backend, the session and the movable clock, and adds a feed
// of three announcements. Two of them are unread, and one of those is meant as a popup.
class AnnouncementFeedTest : public InboxFeedTest {
 protected:
  void SetUp() override {
    // First, because it connects and signs in the client and sets the `clock` that the lambda
    // below reads.
    InboxFeedTest::SetUp();
    backend_->call("POST", "/_testbed/inbox",
                   {{"announcements", Json::array({announcement(12, "Oslo opens", false, 5, true),
                                                   announcement(11, "New ports", false, 4),
                                                   announcement(10, "Old news", true, 3)})}});
    Announcements::resetForTesting();
    Announcements::clock = [this] { return clock; };
    // Cleared again, since the seeding above was logged after the base fixture's own clearing.
    backend_->clearLog();
  }
  void TearDown() override {
    // The feed's clock also holds `this`, so it is released here just as the base fixture releases
    // its own.
    Announcements::clock = [] { return QDateTime::currentDateTimeUtc(); };
    InboxFeedTest::TearDown();
  }
  static models::Announcement feedItem(std::int64_t id) {
    for (const auto& a : Announcements::items().value())
      if (a.id == id) return a;
    ADD_FAILURE() << "no announcement " << id;
    return {};
  }
};

TEST_F(AnnouncementFeedTest, RefreshesAreSpacedTwoMinutesAndAskInTheFeedsLanguage) {
  waitFor(Announcements::refresh());
  ASSERT_EQ(Announcements::items().value().size(), 3u);
  EXPECT_EQ(Announcements::unread().value(), 2);
  // Logged events go out on their own, so the feed's request need not be the last.
  std::vector<std::string> asked;
  for (const std::string& target : backend_->loggedTargets())
    if (target.starts_with("/announcements")) asked.push_back(target);
  EXPECT_EQ(asked, std::vector<std::string>{"/announcements?lang=en"});
  clock = clock.addSecs(119);
  waitFor(Announcements::refresh());
  EXPECT_EQ(requests("GET", "/announcements"), 1);
  // Forcing skips the spacing, although only 119 seconds have passed.
  waitFor(Announcements::refresh(true));
  EXPECT_EQ(requests("GET", "/announcements"), 2);
  // The part before "-" or "_" decides, so "zh-Hans-CN" asks for "zh" and "ru_RU" for "ru". "de"
  // is not a language of the feed and falls back to "en", as does an empty locale.
  const std::vector<std::pair<QString, QString>> languages{
      {"de", "en"}, {"zh-Hans-CN", "zh"}, {"ru_RU", "ru"}, {"en", "en"}, {"", "en"}};
  for (const auto& [locale, lang] : languages)
    EXPECT_EQ(Announcements::language(locale), lang) << locale.toStdString();
}

TEST_F(AnnouncementFeedTest, AnAccountSwitchEmptiesTheFeedAtOnceAndNeverShowsTheOtherOwnersCache) {
  waitFor(Announcements::refresh());
  ASSERT_EQ(Announcements::unread().value(), 2);
  signInAs("3003");
  // Nothing is awaited between the sign-in and these checks: the change of account must empty the
  // feed by itself, before any restore or fetch.
  EXPECT_TRUE(Announcements::items().value().empty());
  EXPECT_EQ(Announcements::unread().value(), 0);
  waitFor(Announcements::restore());
  EXPECT_TRUE(Announcements::items().value().empty()) << "the first owner's cache";
  // The first owner again: the cache comes back before any fetch.
  signInAs("");
  // The first owner's record outlived the other account's sign-in and restore, so both the list
  // and its count return without a request.
  waitFor(Announcements::restore());
  EXPECT_EQ(Announcements::items().value().size(), 3u);
  EXPECT_EQ(Announcements::unread().value(), 2);
}

TEST_F(AnnouncementFeedTest, MarksShowAtOnceTheServersCountWinsAndThePopupComesOncePerAccount) {
  waitFor(Announcements::refresh());
  // The server's count differs from the list's: it wins after the read.
  backend_->call("POST", "/_testbed/inbox",
                 {{"announcements", Json::array({announcement(12, "Oslo opens", false, 5, true),
                                                 announcement(11, "New ports", false, 4),
                                                 announcement(10, "Old news", true, 3),
                                                 announcement(9, "Hidden elsewhere", false, 2)})}});
  auto reading = Announcements::markRead(feedItem(11));
  bool read = false;
  // Drives the marking in the background and raises a flag at its end, so the state before the
  // answer can be checked. The lambda takes parameters instead of captures because its closure is
  // gone after this statement, while parameters live on in the coroutine. `read` is passed by
  // reference and has to outlive the task, which the wait below ensures.
  async::detach([](async::Task<> task, bool& done) -> async::Task<> {
    co_await std::move(task);
    done = true;
  }(std::move(reading), read));
  EXPECT_EQ(Announcements::unread().value(), 1) << "at once";
  EXPECT_TRUE(feedItem(11).readAt);
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return read;
  }));
  EXPECT_EQ(requests("POST", "/announcements/11/read"), 1);
  // On the server 12, 11 and 9 were unread, so reading 11 leaves 2. The local list does not know 9
  // and had arrived at 1.
  EXPECT_EQ(Announcements::unread().value(), 2) << "the server's count";
  waitFor(Announcements::markRead(feedItem(10)));
  EXPECT_EQ(requests("POST", "/announcements/10/read"), 0) << "already read";

  const int before = Announcements::unread().value();
  // Dismissing is separate from reading: it sets its own flag and leaves the unread count alone.
  waitFor(Announcements::markDismissed(feedItem(11)));
  EXPECT_TRUE(feedItem(11).dismissed);
  EXPECT_EQ(Announcements::unread().value(), before);
  // Polled for, so the check does not rely on the request being out by the time markDismissed() is
  // done.
  waitForRequest("POST", "/announcements/11/dismissed");

  // Item 12 is the one seeded as a popup. Asking for it also uses it up, so the second call for
  // the same account finds nothing.
  const auto due = waitFor(Announcements::popupDue());
  ASSERT_TRUE(due);
  EXPECT_EQ(due->id, 12);
  EXPECT_FALSE(waitFor(Announcements::popupDue())) << "once";
  signInAs("3004");
  // The change of account emptied the feed, so it has to be loaded before a popup can be due.
  waitFor(Announcements::refresh(true));
  const auto other = waitFor(Announcements::popupDue());
  ASSERT_TRUE(other) << "another account sees it once too";
  EXPECT_EQ(other->id, 12);
}

}  // namespace
}  // namespace tolvan::app
