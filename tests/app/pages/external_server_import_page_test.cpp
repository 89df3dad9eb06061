// The external server import page's state against a real local HTTPS
// backend: reading links, the sign-in detour of a guest, the claim and what
// a success or a failure leaves behind.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "app/pages/settings/external_server_import_page.h"
#include "app/services/active_services_cache_service.h"
#include "tests/app/pages/pages_backend.h"

namespace tolvan::app {
namespace {

using services::ActiveServicesCacheService;
using services::ExternalServerLinks;
using services::MyAPI;
using testing::bodyOf;
using tolvan::testing::importLink;
using tolvan::testing::importPayload;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;

// Drives the import page's state object without any QML: tests feed it text or a payload, call
// connect_ and wait on its signals or its busy flag. Every test starts with a pending link already
// stored and a backend whose claim endpoint returns the current claimReply, so a test steers the
// outcome by changing that one field. What counts afterwards is split between the page (error,
// payload, busy), the requests the server recorded and the ExternalServerLinks singleton, which
// outlives each page.
class ImportPageTest : public tolvan::testing::PagesBackend {
 protected:
  void SetUp() override {
    tolvan::testing::PagesBackend::SetUp();
    // The handler captures this and reads claimReply when a request arrives, so a test can replace
    // the reply or its delay after SetUp. Other paths get a 404.
    answer = [this](const ServerRequest& r) {
      if (r.path == "/api/external-servers/claim") return claimReply;
      return ServerReply::json(404, {});
    };
    // Leaves importPayload() pending before each test. Without it, the checks that a success
    // clears the link and that a failure keeps it would have nothing to look at.
    async::waitFor(ExternalServerLinks::instance().consider(importLink()));
  }
  void TearDown() override {
    // The hook is static and one test installs a lambda that refers to its own locals, so it must
    // not survive the test.
    ExternalServerImportPageState::openLoginPage = nullptr;
    tolvan::testing::PagesBackend::TearDown();
  }
  static QString text(const char* key) { return Translations::instance().t(key); }

  ServerReply claimReply = ServerReply::json(
      200, {{"status", "success"},
            {"data", {{"id", "ext-1"}, {"access", "external"}, {"label", "My server"}}}});
};

TEST_F(ImportPageTest, ReadingTheInput) {
  ExternalServerImportPageState page;
  EXPECT_TRUE(page.editing());
  EXPECT_FALSE(page.hasPayload());

  // The address is right and the fragment is not a payload: an error is shown and no payload is
  // kept.
  page.inputChanged("https://tolvanvpn.com/connect#nope");
  EXPECT_FALSE(page.hasPayload());
  EXPECT_EQ(page.error(), text("external_server_invalid"));

  page.inputChanged("  " + importLink(importPayload("198.51.100.4")) + "\n");
  EXPECT_TRUE(page.hasPayload());
  EXPECT_FALSE(page.hasError());
  EXPECT_EQ(page.host(), "198.51.100.4");

  // Blank input counts as empty rather than invalid: the payload goes and no error appears.
  page.inputChanged("   ");
  EXPECT_FALSE(page.hasPayload());
  EXPECT_FALSE(page.hasError());

  // The text set here has two spaces on each side, while linkText must equal the bare link, so
  // pasting trims before it stores.
  QGuiApplication::clipboard()->setText("  " + importLink() + "  ");
  QSignalSpy shown(&page, &ExternalServerImportPageState::linkTextChanged);
  page.pasteFromClipboard_();
  EXPECT_EQ(shown.count(), 1);
  EXPECT_EQ(page.linkText(), importLink());
  EXPECT_EQ(page.payload(), importPayload());
  // A blank clipboard is ignored, unlike blank typed input, which clears the payload.
  QGuiApplication::clipboard()->setText("   ");
  page.pasteFromClipboard_();
  EXPECT_EQ(page.linkText(), importLink());
}

TEST_F(ImportPageTest, OpenedWithAPayloadShowsTheServerAndClaimsIt) {
  signIn();
  ExternalServerImportPageState page;
  page.setInitialPayload(importPayload());
  EXPECT_FALSE(page.editing());
  EXPECT_EQ(page.host(), "203.0.113.7");
  // The cache service is a singleton whose counter carries over between tests, so the check below
  // compares against this starting value instead of a fixed number.
  const int refreshes = ActiveServicesCacheService::instance().refreshRequests.value();

  // The spy has to exist before connect_ runs, or an early signal would be missed.
  QSignalSpy closed(&page, &ExternalServerImportPageState::closeRequested);
  page.connect_();
  // busy is already true when connect_ returns, before the event loop runs again; that is what
  // lets the second press be turned away.
  EXPECT_TRUE(page.busy());
  page.connect_();  // a second press while busy starts nothing
  ASSERT_TRUE(closed.wait(5000));
  EXPECT_EQ(closed.first().first().toBool(), true);
  EXPECT_FALSE(page.busy());

  ASSERT_EQ(requestsTo("/api/external-servers/claim").size(), 1);
  const auto sent = requestsTo("/api/external-servers/claim").first();
  // Comparing the dumped text pins the whole body: bootstrap is the sole key and the payload
  // travels unchanged.
  EXPECT_EQ(bodyOf(sent).dump(),
            nlohmann::json({{"bootstrap", importPayload().toStdString()}}).dump());
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + *MyAPI::accessToken);
  // A successful claim removes the pending link from memory and from the secure store, so it is
  // not offered again.
  EXPECT_EQ(ExternalServerLinks::instance().pendingLink.value(), std::nullopt);
  EXPECT_EQ(secure->values.count("external_server_pending_v1"), 0u);
  EXPECT_EQ(ActiveServicesCacheService::instance().refreshRequests.value(), refreshes + 1);
}

TEST_F(ImportPageTest, AFailedClaimShowsTheMessageAndKeepsThePayload) {
  signIn();
  // Two different failures: a refusal with its own message, and a success status without data.
  // Both end in the same translated text, so "token used" never reaches the page.
  for (const ServerReply& reply :
       {ServerReply::json(422, {{"status", "error"}, {"message", "token used"}}),
        ServerReply::json(200, {{"status", "success"}})}) {
    claimReply = reply;
    ExternalServerImportPageState page;
    page.setInitialPayload(importPayload());
    page.connect_();
    // A failure is awaited through busy, because the success tests' closeRequested signal is not
    // what marks its end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.busy(); }, 5000));
    EXPECT_EQ(page.error(), text("external_server_unavailable"));
    EXPECT_EQ(page.payload(), importPayload());
    // The link stays pending after a failure, so the same payload can be tried again.
    EXPECT_EQ(ExternalServerLinks::instance().pendingLink.value(), importPayload());
  }
  // An error envelope attaches nothing, even with a data object; a success envelope does.
  claimReply = ServerReply::json(200, {{"status", "error"}, {"data", {{"id", "ext-2"}}}});
  // Calls the API directly to check how the envelope is judged, apart from the page. The status
  // field decides: the same data object fails with "error" and succeeds with "success".
  auto claimed = async::waitFor(MyAPI::claimExternalServer(importPayload()));
  EXPECT_EQ(claimed.message, text("external_server_unavailable"));
  claimReply = ServerReply::json(200, {{"status", "success"}, {"data", {{"id", "ext-2"}}}});
  claimed = async::waitFor(MyAPI::claimExternalServer(importPayload()));
  ASSERT_TRUE(claimed.isSuccess());
  EXPECT_EQ(claimed.data->id, "ext-2");

  // Signed out: nothing is sent.
  const auto sent = server.requests.size();
  MyAPI::accessToken.reset();
  claimed = async::waitFor(MyAPI::claimExternalServer(importPayload()));
  EXPECT_EQ(claimed.message, text("unauthorized_please_try_again"));
  // The count covers every path, so the missing token stops the call before any request leaves.
  EXPECT_EQ(server.requests.size(), sent);
}

TEST_F(ImportPageTest, AGuestSignsInFirstThenTheClaimRuns) {
  int opened = 0;
  ExternalServerImportPageState::openLoginPage = [&]() -> async::Task<std::optional<bool>> {
    ++opened;
    // Signing in happens inside the hook, so the token exists by the time the page resumes with
    // true and goes on to claim without a second press.
    signIn();
    co_return true;
  };
  ExternalServerImportPageState page;
  page.setInitialPayload(importPayload());
  QSignalSpy closed(&page, &ExternalServerImportPageState::closeRequested);
  page.connect_();
  ASSERT_TRUE(closed.wait(5000));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(requestsTo("/api/external-servers/claim").size(), 1);
}

TEST_F(ImportPageTest, AnAbandonedSignInClaimsNothing) {
  // An explicit false and an empty result are both treated as no sign-in. Neither is an error, and
  // the payload stays on the page.
  for (std::optional<bool> result : {std::optional<bool>(false), std::optional<bool>()}) {
    ExternalServerImportPageState::openLoginPage = [result]() -> async::Task<std::optional<bool>> {
      co_return result;
    };
    ExternalServerImportPageState page;
    page.setInitialPayload(importPayload());
    page.connect_();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.busy(); }, 3000));
    EXPECT_FALSE(page.hasError());
    EXPECT_TRUE(page.hasPayload());
  }
  // Checked after the loop, so it covers both outcomes.
  EXPECT_TRUE(requestsTo("/api/external-servers/claim").isEmpty());
}

TEST_F(ImportPageTest, ClosingThePageDuringAClaimLeavesThePendingLink) {
  signIn();
  // The reply is held for 200 ms. The page is destroyed at about 50 ms, with the request on its
  // way, and the 400 ms wait that follows outlasts the reply.
  claimReply.delayMs = 200;
  auto page = std::make_unique<ExternalServerImportPageState>();
  page->setInitialPayload(importPayload());
  page->connect_();
  QTest::qWait(50);
  page.reset();
  QTest::qWait(400);
  EXPECT_EQ(requestsTo("/api/external-servers/claim").size(), 1);
  // The reply was a success, yet the link remains pending, since the page that would have cleared
  // it was gone when the reply came.
  EXPECT_EQ(ExternalServerLinks::instance().pendingLink.value(), importPayload());
}

}  // namespace
}  // namespace tolvan::app
