// The QR sign-in panel and the device-link requests under it, against a real
// local HTTPS backend: link start, polling, approval with token adoption,
// denial, expiry and every way a late answer must be dropped.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "app/pages/account/tv_qr_sign_in.h"
#include "tests/app/pages/pages_backend.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using services::MyAPI;
using testing::bodyOf;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;

// Plays the server side of the device link. The fields at the end steer its replies and are read
// when a request arrives, so a test can change them between two requests of the same panel.
class DeviceLinkTest : public tolvan::testing::PagesBackend {
 protected:
  void SetUp() override {
    tolvan::testing::PagesBackend::SetUp();
    // One panel second lasts 20 ms here: a 300 s link would run out in 6 s, and an interval of 2
    // polls every 40 ms.
    TvQrSignInState::second = 20ms;
    answer = [this](const ServerRequest& r) {
      if (r.path == "/api/device-link/start") {
        // Counted before the reply is built, failed starts included. The number goes into the link
        // id and the code, so the first start gives L1 and ABCD-001 and the second ABCD-002.
        ++starts;
        // Appended, not "L" + ...: g++ 12 at -O3 warns falsely on that.
        const std::string n = std::to_string(starts);
        nlohmann::json data = {
            {"link_id", std::string("L").append(n)},
            {"user_code", std::string("ABCD-00").append(n)},
            {"verify_url", std::string("https://tolvanvpn.com/link?code=").append(n)}};
        // update() replaces keys that already exist, so startExtra can spoil a default field such
        // as link_id as well as add expires_in or interval.
        data.update(startExtra);
        return ServerReply::json(startStatus, {{"status", "success"}, {"data", data}});
      }
      if (r.path == "/api/device-link/poll") {
        ++polls;
        // pollData receives the number of this poll, counted from 1 over the whole test and not
        // for each link.
        ServerReply reply =
            ServerReply::json(200, {{"status", "success"}, {"data", pollData(polls)}});
        reply.delayMs = pollDelayMs;
        return reply;
      }
      // A request to an unexpected path gets a 404 and moves neither counter.
      return ServerReply::json(404, {});
    };
  }
  void TearDown() override {
    // The length of a second is static and outlives this fixture, so it is put back for tests that
    // run later in the same process.
    TvQrSignInState::second = 1000ms;
    tolvan::testing::PagesBackend::TearDown();
  }

  // A panel as the sign-in pages create it.
  std::unique_ptr<TvQrSignInState> panel(QrSignInLayout layout) {
    // The properties are set before componentComplete(), as QML would do it. That last call begins
    // the first link request, so a panel returned from here is already loading.
    auto p = std::make_unique<TvQrSignInState>();
    p->setDeviceName("Windows PC");
    p->setLayout(layout);
    p->componentComplete();
    return p;
  }
  // Runs the event loop while it waits. The default 3000 ms is 150 panel seconds.
  bool waitStage(TvQrSignInState& p, TvQrSignInState::Stage stage, int ms = 3000) {
    return QTest::qWaitFor([&] { return p.stage() == stage; }, ms);
  }

  int starts = 0;
  int polls = 0;
  int startStatus = 200;
  int pollDelayMs = 0;
  nlohmann::json startExtra = nlohmann::json::object();
  // Keeps the link pending for as long as a test does not replace it.
  std::function<nlohmann::json(int)> pollData = [](int) {
    return nlohmann::json{{"status", "pending"}};
  };
};

TEST_F(DeviceLinkTest, StartSendsTheSecretWithoutCredentialsAndReadsTheAnswer) {
  // Signed in on purpose: there is now an access token that the request could carry, which gives
  // the check for no Authorization header its meaning.
  signIn();
  auto attempt = MyAPI::beginAuthenticationAttempt();
  const QString secret = services::newDeviceSecret();
  // 43 characters are what 32 bytes take in base64url without padding: 256 bits at 6 bits each
  // make 42.7, rounded up.
  EXPECT_EQ(secret.size(), 43);
  EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(secret).hasMatch());
  EXPECT_NE(secret, services::newDeviceSecret());

  auto link = waitFor(MyAPI::startDeviceLink(attempt, "Android TV", secret));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->linkId, "L1");
  // The server sent neither field, so these are the defaults of 300 s and 2 s.
  EXPECT_EQ(link->expiresIn, 300s);
  EXPECT_EQ(link->interval, 2s);
  const auto& sent = server.requests.last();
  // The body is compared byte for byte, so the order of the keys counts too.
  EXPECT_EQ(sent.method, "POST") << sent.path.toStdString();
  EXPECT_EQ(sent.body,
            R"({"device_secret":")" + secret.toUtf8() + R"(","device_name":"Android TV"})");
  EXPECT_EQ(sent.headerCount("Authorization"), 0);

  // A fraction is cut off, not rounded: 90.7 becomes 90 s.
  startExtra = {{"expires_in", 90.7}, {"interval", 5}};
  link = waitFor(MyAPI::startDeviceLink(attempt, "x", secret));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->expiresIn, 90s);
  EXPECT_EQ(link->interval, 5s);

  // A field of the wrong type voids the whole answer. It does not fall back to a default as a
  // missing one does: no expires_in gives 300 s, while the string "90" gives no link.
  for (const nlohmann::json& bad :
       {nlohmann::json{{"verify_url", nullptr}}, nlohmann::json{{"expires_in", "90"}},
        nlohmann::json{{"link_id", 5}}}) {
    startExtra = bad;
    EXPECT_EQ(waitFor(MyAPI::startDeviceLink(attempt, "x", secret)), std::nullopt) << bad.dump();
  }
  startExtra = nlohmann::json::object();
  startStatus = 500;
  EXPECT_EQ(waitFor(MyAPI::startDeviceLink(attempt, "x", secret)), std::nullopt);

  // A superseded attempt sends nothing.
  const int before = starts;
  // Beginning a new attempt puts the old one out of charge. The unchanged counter shows that the
  // old one is stopped before a request leaves, not when the answer comes back.
  MyAPI::beginAuthenticationAttempt();
  EXPECT_EQ(waitFor(MyAPI::startDeviceLink(attempt, "x", secret)), std::nullopt);
  EXPECT_EQ(starts, before);
}

TEST_F(DeviceLinkTest, PollAnswersAndTokenAdoption) {
  // A status that is a string is passed on as it came, even an unknown one. It becomes "error"
  // when it is not a string, or when an approval has no usable access token. A refresh token of
  // the wrong type fails the approval as well, although "A" alone would do.
  const struct {
    nlohmann::json data;
    const char* status;
  } cases[] = {
      {{{"status", "pending"}}, "pending"},
      {{{"status", "denied"}}, "denied"},
      {{{"status", "waiting_for_you"}}, "waiting_for_you"},
      {{{"status", 3}}, "error"},
      {{{"status", "approved"}}, "error"},
      {{{"status", "approved"}, {"access_token", ""}}, "error"},
      {{{"status", "approved"}, {"access_token", "A"}, {"refresh_token", 5}}, "error"},
  };
  for (const auto& c : cases) {
    pollData = [&](int) { return c.data; };
    auto attempt = MyAPI::beginAuthenticationAttempt();
    EXPECT_EQ(waitFor(MyAPI::pollDeviceLink(attempt, "L1", "S")), c.status) << c.data.dump();
    // Holds for the failed approvals too: the tokens are checked as a whole before anything is
    // installed.
    EXPECT_FALSE(MyAPI::accessToken) << c.data.dump();
  }
  EXPECT_EQ(server.requests.last().body, R"({"link_id":"L1","device_secret":"S"})");

  const QString token = tolvan::testing::unsignedToken("owner-7", 1);
  pollData = [&](int) {
    return nlohmann::json{
        {"status", "approved"}, {"access_token", token.toStdString()}, {"refresh_token", "R7"}};
  };
  auto attempt = MyAPI::beginAuthenticationAttempt();
  // Read just before the poll, so the difference of one below belongs to this adoption alone.
  const int revision = MyAPI::accountRevision().value();
  EXPECT_EQ(waitFor(MyAPI::pollDeviceLink(attempt, "L1", "S")), "approved");
  EXPECT_EQ(MyAPI::accessToken, token);
  EXPECT_EQ(MyAPI::currentRefreshToken, "R7");
  EXPECT_EQ(MyAPI::accountRevision().value(), revision + 1);
  // Adoption marks the attempt completed and leaves it current, although the account revision has
  // just moved. After that, cancel() has no effect on it.
  EXPECT_TRUE(attempt->completed);
  EXPECT_TRUE(attempt->isCurrent());
  EXPECT_EQ(secure->values["access_token"], token);
  EXPECT_EQ(secure->values["refresh_token"], "R7");
  // Leaving the page after adoption keeps the session.
  attempt->cancel();
  EXPECT_TRUE(attempt->isCurrent());

  // A cancelled attempt never installs tokens, even when the server approves.
  auto late = MyAPI::beginAuthenticationAttempt();
  late->cancel();
  EXPECT_EQ(waitFor(MyAPI::pollDeviceLink(late, "L1", "S")), "error");
  // Still the one step from the first adoption, though the backend goes on approving with a valid
  // token.
  EXPECT_EQ(MyAPI::accountRevision().value(), revision + 1);
  pollData = [](int) { return nlohmann::json("not an object"); };
  EXPECT_EQ(waitFor(MyAPI::pollDeviceLink(MyAPI::beginAuthenticationAttempt(), "L1", "S")),
            "error");
}

TEST_F(DeviceLinkTest, PageLayoutShowsTheLinkCountsDownAndPollsWithItsSecret) {
  auto p = panel(QrSignInLayout::page);
  // Read before the event loop has run, so the answer cannot have arrived yet.
  EXPECT_EQ(p->stage(), TvQrSignInState::Stage::loading);
  ASSERT_TRUE(waitStage(*p, TvQrSignInState::Stage::showing));
  EXPECT_EQ(p->clock_(), "5:00");  // no expires_in: 300 s
  EXPECT_EQ(p->userCode(), "ABCD-001");
  EXPECT_EQ(p->verifyUrl(), "https://tolvanvpn.com/link?code=1");
  // Taken from the start request itself, so the loop below compares what was really sent: the
  // polls must repeat the secret of their own link.
  const std::string secret = bodyOf(requestsTo("/api/device-link/start").first())["device_secret"];

  ASSERT_TRUE(QTest::qWaitFor([&] { return polls >= 2; }, 3000));  // every 2 "seconds"
  for (const auto& r : requestsTo("/api/device-link/poll")) {
    EXPECT_EQ(bodyOf(r)["link_id"], "L1");
    EXPECT_EQ(bodyOf(r)["device_secret"], secret);
  }
  // The second poll comes after two intervals of 2 panel seconds, by which time the countdown has
  // left 300.
  EXPECT_LT(p->secondsLeft(), 300);
  EXPECT_EQ(p->stage(), TvQrSignInState::Stage::showing);
  EXPECT_EQ(toString(QrSignInLayout::page), "QrSignInLayout.page");
}

TEST_F(DeviceLinkTest, TvLayoutHasNoCountdown) {
  // With an interval of 100 the first poll would be due after 2 s, long after this test has ended.
  // Other tests use the same value to keep polling out of the way.
  startExtra = {{"interval", 100}};
  auto p = panel(QrSignInLayout::tv);
  ASSERT_TRUE(waitStage(*p, TvQrSignInState::Stage::showing));
  // 120 ms are 6 panel seconds; a countdown would have reached about 294.
  QTest::qWait(120);
  EXPECT_EQ(p->secondsLeft(), 300);
}

TEST_F(DeviceLinkTest, CountdownNeverShowsANegativeTime) {
  startExtra = {{"expires_in", 9}, {"interval", 100}};
  auto p = panel(QrSignInLayout::page);
  ASSERT_TRUE(waitStage(*p, TvQrSignInState::Stage::showing));
  EXPECT_EQ(p->clock_(), "0:09");
  // The first panel is removed before the reply changes, so that the renewal at its expiry cannot
  // mix with the start of the second one.
  p.reset();
  // A lifetime below zero is accepted and the link is shown, but the clock stops at 0:00.
  startExtra = {{"expires_in", -5}, {"interval", 100}};
  p = panel(QrSignInLayout::page);
  ASSERT_TRUE(waitStage(*p, TvQrSignInState::Stage::showing));
  EXPECT_EQ(p->clock_(), "0:00");
}

TEST_F(DeviceLinkTest, ApprovalSignsInOnceAndStopsEveryTimer) {
  const QString token = tolvan::testing::unsignedToken("owner-2", 1);
  startExtra = {{"interval", 1}};
  // Two pending answers, then an approval on the third poll. It has no refresh_token, which is
  // allowed: a missing one does not fail the adoption, a wrongly typed one does.
  pollData = [&](int n) {
    if (n < 3) return nlohmann::json{{"status", "pending"}};
    return nlohmann::json{{"status", "approved"}, {"access_token", token.toStdString()}};
  };
  auto p = panel(QrSignInLayout::page);
  // Attached before the event loop runs, so the signal cannot be missed.
  QSignalSpy signedIn(p.get(), &TvQrSignInState::signedIn);
  ASSERT_TRUE(signedIn.wait(3000));
  const int pollsAtApproval = polls;
  const int secondsAtApproval = p->secondsLeft();
  // 150 ms are 7.5 panel seconds at an interval of 1. A timer left running would have moved the
  // poll count or the countdown by then.
  QTest::qWait(150);
  EXPECT_EQ(signedIn.count(), 1);
  EXPECT_EQ(polls, pollsAtApproval);
  EXPECT_EQ(p->secondsLeft(), secondsAtApproval);
  EXPECT_EQ(MyAPI::accessToken, token);
  EXPECT_TRUE(p->attempt()->completed);
  EXPECT_EQ(starts, 1);
}

TEST_F(DeviceLinkTest, DenialStopsAndRetryBringsANewCode) {
  startExtra = {{"interval", 1}};
  pollData = [](int) { return nlohmann::json{{"status", "denied"}}; };
  auto p = panel(QrSignInLayout::tv);
  ASSERT_TRUE(waitStage(*p, TvQrSignInState::Stage::denied));
  EXPECT_FALSE(p->timersActive());
  const int pollsAtDenial = polls;
  QTest::qWait(100);
  EXPECT_EQ(polls, pollsAtDenial);

  // Replaced before the retry, or the new link would be denied at its first poll.
  pollData = [](int) { return nlohmann::json{{"status", "pending"}}; };
  // Without an argument start_() always takes over, whatever attempt is in charge; this is the
  // path of the retry.
  p->start_();
  EXPECT_EQ(p->stage(), TvQrSignInState::Stage::loading);
  ASSERT_TRUE(waitStage(*p, TvQrSignInState::Stage::showing));
  EXPECT_EQ(p->userCode(), "ABCD-002");
  EXPECT_EQ(starts, 2);
}

TEST_F(DeviceLinkTest, ExpiryBringsANewLinkAndSecretOnce) {
  // The link lasts 3 panel seconds, 60 ms, while the first poll is due after 2 s. So the renewal
  // here comes from the expiry timer and not from an answer.
  startExtra = {{"expires_in", 3}, {"interval", 100}};
  auto p = panel(QrSignInLayout::page);
  ASSERT_TRUE(waitStage(*p, TvQrSignInState::Stage::showing));
  // Both conditions are needed: the backend counts the start before the panel has its answer, and
  // until then the old code may still be there.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return starts == 2 && p->stage() == TvQrSignInState::Stage::showing; }, 3000));
  const auto sent = requestsTo("/api/device-link/start");
  EXPECT_NE(bodyOf(sent[0])["device_secret"], bodyOf(sent[1])["device_secret"]);
  EXPECT_EQ(p->userCode(), "ABCD-002");

  // An "expired" answer and the expiry timer at nearly the same time: the
  // second renewal expects an attempt that is no longer in charge.
  startExtra = {{"interval", 100}};
  // The first call finds this attempt in charge and replaces it. The second call brings the same
  // one, which no longer matches, and does nothing: starts goes from 2 to 3, not to 4.
  const auto inCharge = p->attempt();
  p->start_(inCharge);
  p->start_(inCharge);
  ASSERT_TRUE(waitStage(*p, TvQrSignInState::Stage::showing));
  QTest::qWait(50);
  EXPECT_EQ(starts, 3);
  EXPECT_TRUE(inCharge->cancelled);
}

TEST_F(DeviceLinkTest, AnExpiredAnswerRenewsTheLink) {
  startExtra = {{"interval", 1}};
  // Only the first poll says expired. If later ones did too, the panel would renew its link again
  // and again and starts would pass 2.
  pollData = [](int n) { return nlohmann::json{{"status", n == 1 ? "expired" : "pending"}}; };
  auto p = panel(QrSignInLayout::tv);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return starts == 2 && p->stage() == TvQrSignInState::Stage::showing; }, 3000));
  EXPECT_EQ(p->userCode(), "ABCD-002");
}

TEST_F(DeviceLinkTest, LateAnswersAreDropped) {
  // A poll answer that arrives after the user pressed retry.
  startExtra = {{"interval", 1}};
  // The backend counts the poll on arrival and holds its answer for 200 ms, so once polls is 1 the
  // denial is still on its way.
  pollDelayMs = 200;
  pollData = [](int) { return nlohmann::json{{"status", "denied"}}; };
  auto p = panel(QrSignInLayout::tv);
  ASSERT_TRUE(QTest::qWaitFor([&] { return polls == 1; }, 3000));
  // The new link polls after 1000 panel seconds, 20 s. With a short interval it would fetch a
  // denial of its own, and the test could not tell it from the late one.
  startExtra = {{"interval", 1000}};
  p->start_();
  // Twice the delay, so the old denial has arrived and been dropped when the stage is read.
  QTest::qWait(400);
  EXPECT_EQ(p->stage(), TvQrSignInState::Stage::showing);

  // The account changes under the panel: ticks stop polling.
  const int pollsBefore = polls;
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  // The tick carries the current generation, so it is not turned away as an old one; the changed
  // account is what must stop it.
  p->tick_(p->generation());
  QTest::qWait(60);
  EXPECT_EQ(polls, pollsBefore);
}

TEST_F(DeviceLinkTest, FailedStartWaitsForRetryAndDisposalCancels) {
  startStatus = 500;
  auto p = panel(QrSignInLayout::page);
  ASSERT_TRUE(waitStage(*p, TvQrSignInState::Stage::failed));
  // Five panel seconds pass without a second start: a failed start waits for the user and does not
  // repeat itself.
  QTest::qWait(100);
  EXPECT_EQ(starts, 1);

  startStatus = 200;
  p->start_();
  ASSERT_TRUE(waitStage(*p, TvQrSignInState::Stage::showing));
  // Held by the test, so that it can still be looked at after the panel has let it go.
  const auto attempt = p->attempt();
  p->dispose();
  EXPECT_TRUE(attempt->cancelled);
  EXPECT_FALSE(p->timersActive());

  // A panel destroyed while its start is in flight is left alone by the answer.
  auto gone = panel(QrSignInLayout::page);
  gone.reset();
  // The third start of this test, after the failed one and the retry. The request goes out
  // although its panel is already gone.
  EXPECT_TRUE(QTest::qWaitFor([&] { return starts == 3; }, 3000));
  // Gives the answer time to arrive; reaching the end without a crash is the check.
  QTest::qWait(50);
}

}  // namespace
}  // namespace tolvan::app

#include "app/pages/account/qr_code.h"

namespace tolvan::app {
namespace {

TEST(QrModules, ASquareCodeWithItsThreeFinderPatterns) {
  const auto m = qrModules("https://tolvanvpn.com/link?code=K7PQ-3MZD");
  const int n = static_cast<int>(m.size());
  // 21 modules is the smallest QR code and each larger version adds 4 a side: 21, 25, 29 and so
  // on. The indexing below relies on the size and on the rows being as long as the code is high.
  ASSERT_GE(n, 21);
  EXPECT_EQ((n - 21) % 4, 0);  // the sizes QR versions have
  for (const auto& row : m) ASSERT_EQ(static_cast<int>(row.size()), n);
  // Each finder: a dark 7x7 frame, a light ring, a dark 3x3 centre.
  for (auto [x0, y0] : {std::pair{0, 0}, std::pair{n - 7, 0}, std::pair{0, n - 7}}) {
    for (int i = 0; i < 7; ++i) {
      // For one i this looks at the top row, the bottom row, the left column and the right column;
      // seven steps cover the whole frame. Rows come first, so it is m[y][x].
      EXPECT_TRUE(m[y0][x0 + i] && m[y0 + 6][x0 + i] && m[y0 + i][x0] && m[y0 + i][x0 + 6]);
    }
    EXPECT_FALSE(m[y0 + 1][x0 + 1]);
    EXPECT_TRUE(m[y0 + 3][x0 + 3]);
  }
  // An empty text gives no modules at all, not a code that holds nothing.
  EXPECT_TRUE(qrModules("").empty());
}

}  // namespace
}  // namespace tolvan::app
