// The three screens in a real offscreen window: each loads without a QML
// warning, shows what its state says, reacts to presses, and is saved as a
// screenshot.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QQmlContext>
#include <QSignalSpy>

#include "app/pages/account/tv_qr_sign_in.h"
#include "app/pages/home/home_page.h"
#include "app/pages/pages_module.h"
#include "app/pages/settings/external_server_import_page.h"
#include "app/pages/subscription/cancel_reason_dialog.h"
#include "app/services/external_server_links.h"
#include "app/utils/date_time.h"
#include "tests/app/pages/pages_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using tolvan::testing::importPayload;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;

// The macro is joined to "/pages" by literal concatenation, so the build must define it as a
// string literal; the same holds for the QML directory below.
const QString kShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/pages");
QUrl testQml(const char* name) {
  return QUrl::fromLocalFile(QStringLiteral(PAGES_TEST_QML_DIR "/") + name);
}

// Puts the backend on top of the QML window fixture. Tests steer the replies in two ways: by
// changing pollData or claimReply, or by replacing `answer` altogether, which also drops the
// replies set up here.
class PagesScreens : public tolvan::testing::PagesBackendOn<tolvan::testing::QmlViewFixture> {
 protected:
  void SetUp() override {
    PagesBackendOn::SetUp();
    // Reads pollData and claimReply through `this` on each request, so a change made before a
    // request shows in its reply. The poll interval of 100 is large; a test that needs a poll
    // answer soon has to lower it.
    answer = [this](const ServerRequest& r) {
      if (r.path == "/api/device-link/start")
        return ServerReply::json(200,
                                 {{"status", "success"},
                                  {"data",
                                   {{"link_id", "L1"},
                                    {"user_code", "K7PQ-3MZD"},
                                    {"verify_url", "https://tolvanvpn.com/link?code=K7PQ-3MZD"},
                                    {"interval", 100}}}});
      if (r.path == "/api/device-link/poll")
        return ServerReply::json(200, {{"status", "success"}, {"data", pollData}});
      if (r.path == "/api/external-servers/claim") return claimReply;
      return ServerReply::json(404, {});
    };
  }
  // The context map is copied into the callback, where each entry becomes a root context property.
  // A test that passes {"pagePayload", ...} thus lets its QML file read pagePayload by name.
  QQuickView* open(const QUrl& url, QSize size, QVariantMap context = {}) {
    return show(url, size, [context](QQmlEngine& engine) {
      installPages(engine);
      for (auto it = context.begin(); it != context.end(); ++it)
        engine.rootContext()->setContextProperty(it.key(), it.value());
    });
  }
  // Searches the visual tree: a Repeater's rows have no object parent.
  QQuickItem* item(const QString& name, QQuickItem* from = nullptr) {
    // Without a start item the search begins at the window's content item. It goes depth first and
    // checks a child before that child's descendants, so the first match wins when a name occurs
    // twice. The start item itself is not tested, and no match gives null. Passing a tile as
    // `from` limits the search to that tile, which matters for names repeated in every row.
    if (from == nullptr) from = view_->contentItem();
    for (QQuickItem* child : from->childItems()) {
      if (child->objectName() == name) return child;
      if (QQuickItem* found = item(name, child)) return found;
    }
    return nullptr;
  }
  // The result of find is used directly, so the name must belong to an item that exists.
  QString textOf(const char* name) { return find(name)->property("text").toString(); }
  void click(QQuickItem* item) {
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries on
    // with its next line.
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(tolvan::testing::clickPlaced(item));
  }

  // Set these before the request they should affect: the handler copies them into the reply when
  // the request arrives.
  nlohmann::json pollData = {{"status", "pending"}};
  ServerReply claimReply =
      ServerReply::json(200, {{"status", "success"}, {"data", {{"id", "ext-1"}}}});
};

TEST_F(PagesScreens, QrPanelInBothLayouts) {
  open(testQml("qr_panel.qml"), {420, 640});
  // The panel's state object is found by its type among the QObject children, as it is not a
  // visual item.
  auto* panel = find("panel")->findChild<TvQrSignInState*>();
  ASSERT_NE(panel, nullptr);
  // The code arrives through a real request to the local server, so the stage has to be waited for
  // before anything on the card is checked.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return panel->stage() == TvQrSignInState::Stage::showing; }, 5000));
  EXPECT_TRUE(find("qr-sign-in-page-card")->isVisible());
  EXPECT_FALSE(find("tv-qr-sign-in")->isVisible());
  // The start reply carries no lifetime, so the five minutes come from the app and not from the
  // server.
  EXPECT_EQ(textOf("qr-sign-in-countdown"), "The code expires in 5:00");
  // An item of this name may exist in the hidden layout too, so the loop keeps the visible one.
  QQuickItem* code = nullptr;
  for (auto* item : view_->contentItem()->findChildren<QQuickItem*>("tv-qr-user-code"))
    if (item->isVisible()) code = item;
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->property("text").toString(), "K7PQ-3MZD");
  shoot(kShots, "qr_sign_in_page");

  // The same panel changes layout in place, without a new window or a new code. The short wait
  // runs the event loop so that the resize and the bindings settle before visibility is read.
  root()->setProperty("layout", "tv");
  view_->resize(900, 600);
  QTest::qWait(20);
  EXPECT_TRUE(find("tv-qr-sign-in")->isVisible());
  EXPECT_FALSE(find("qr-sign-in-page-card")->isVisible());
  shoot(kShots, "qr_sign_in_tv");
}

TEST_F(PagesScreens, QrPanelDeniedOffersANewCodeWithTheFocus) {
  pollData = {{"status", "denied"}};
  // The init-capture copies the handler from SetUp before `answer` is overwritten. Capturing it by
  // reference would make the new handler call itself without end.
  answer = [inner = answer](const ServerRequest& r) {
    ServerReply reply = inner(r);
    if (r.path == "/api/device-link/start") {
      auto body = nlohmann::json::parse(reply.body.toStdString());
      // Lowered from 100 so that the first poll, and with it the denied answer, falls within the
      // five-second wait below. The rest of the reply stays as SetUp made it.
      body["data"]["interval"] = 1;
      reply.body = QByteArray::fromStdString(body.dump());
    }
    return reply;
  };
  open(testQml("qr_panel.qml"), {900, 600});
  root()->setProperty("layout", "tv");
  auto* panel = find("panel")->findChild<TvQrSignInState*>();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return panel->stage() == TvQrSignInState::Stage::denied; }, 5000));
  // The stage changes first; running the event loop briefly gives the retry button time to appear
  // and take the focus.
  QTest::qWait(20);
  QQuickItem* retry = nullptr;
  for (auto* item : view_->contentItem()->findChildren<QQuickItem*>("tv-qr-retry"))
    if (item->isVisible()) retry = item;
  ASSERT_NE(retry, nullptr);
  // On a TV the remote acts on the focused item, so the button has to hold the focus without a
  // press.
  EXPECT_TRUE(retry->hasActiveFocus());
  shoot(kShots, "qr_sign_in_tv_denied");
}

TEST_F(PagesScreens, ImportPageWithAPayloadAndWithout) {
  // The token is in place before the page opens, since this test goes on to claim the server.
  signIn();
  // A payload given from outside leads straight to the confirmation card, with the input hidden.
  // The host encoded here must come back as the card's text, which shows that the payload was
  // decoded.
  open(testQml("import_page.qml"), {420, 760}, {{"pagePayload", importPayload("203.0.113.7")}});
  EXPECT_TRUE(find("external-server-confirm-card")->isVisible());
  EXPECT_FALSE(find("externalServerInputCard")->isVisible());
  EXPECT_EQ(textOf("externalServerHost"), "203.0.113.7");
  shoot(kShots, "external_server_import_payload");

  // "Use another link" brings the input in below the card.
  click(find("externalServerChangeLink"));
  EXPECT_TRUE(find("externalServerInputCard")->isVisible());
  EXPECT_TRUE(find("external-server-confirm-card")->isVisible());

  auto* state = root()->property("pageState").value<ExternalServerImportPageState*>();
  ASSERT_NE(state, nullptr);
  // Connected before the press, so the signal cannot be missed by a late spy.
  QSignalSpy closed(state, &ExternalServerImportPageState::closeRequested);
  // Has to be set before the press, as the reply is copied when the claim arrives. The 300 ms keep
  // the claim running past the 50 ms wait, which leaves time to check the busy state and take the
  // screenshot.
  claimReply.delayMs = 300;
  click(find("external-server-connect-btn"));
  // While the claim runs: the spinner instead of the button, the input read-only.
  QTest::qWait(50);
  EXPECT_TRUE(state->busy());
  EXPECT_TRUE(find("externalServerLoading")->isVisible());
  EXPECT_FALSE(find("external-server-connect-btn")->isVisible());
  EXPECT_FALSE(find("externalServerPaste")->isEnabled());
  shoot(kShots, "external_server_import_busy");
  // This wait sees only a signal that is emitted while it runs, so the reply's delay must outlast
  // the checks and the screenshot above.
  ASSERT_TRUE(closed.wait(5000));
  EXPECT_TRUE(warnings_.messages().isEmpty());
}

TEST_F(PagesScreens, ImportPageReadsTypedAndPastedLinks) {
  // An empty payload opens the page with no card and the add button in its dimmed form.
  open(testQml("import_page.qml"), {420, 760}, {{"pagePayload", QString()}});
  EXPECT_FALSE(find("external-server-confirm-card")->isVisible());
  EXPECT_TRUE(find("externalServerAddDimmed")->isVisible());
  shoot(kShots, "external_server_import_empty");

  // Setting the property changes the text without key events. The address has the right shape, but
  // its fragment is no valid payload, so the error shows.
  find("externalServerLinkInput")->setProperty("text", "https://tolvanvpn.com/connect#broken");
  EXPECT_TRUE(find("externalServerError")->isVisible());
  shoot(kShots, "external_server_import_invalid");

  // The clipboard must be filled before the press. importLink() gives the same text on each call,
  // because its object is fixed, so a second call can serve as the expected value.
  QGuiApplication::clipboard()->setText(tolvan::testing::importLink());
  click(find("externalServerPaste"));
  EXPECT_EQ(find("externalServerLinkInput")->property("text").toString(), tolvan::testing::importLink());
  EXPECT_TRUE(find("external-server-confirm-card")->isVisible());
  EXPECT_FALSE(find("externalServerAddDimmed")->isVisible());
  shoot(kShots, "external_server_import_pasted");

  // Clearing the input is not an error: the card goes away and no message takes its place.
  find("externalServerLinkInput")->setProperty("text", "");
  EXPECT_FALSE(find("external-server-confirm-card")->isVisible());
  EXPECT_FALSE(find("externalServerError")->isVisible());

  // A tap outside the input takes the focus away.
  find("externalServerLinkInput")->forceActiveFocus();
  ASSERT_TRUE(find("externalServerLinkInput")->hasActiveFocus());
  // The point is halfway across the 420-wide window and 60 pixels above the bottom of its 760.
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(210, 700));
  EXPECT_FALSE(find("externalServerLinkInput")->hasActiveFocus());

  // Back outside a navigator does nothing, and says nothing.
  click(item("externalServerBack"));
}

TEST_F(PagesScreens, CancelReasonDialogAnswers) {
  open(testQml("dialog_host.qml"), {420, 800});
  // Opens the dialog and returns its pending answer, so the test can press things before it waits
  // for the result.
  auto dialog = [&](bool offerCheck) {
    return showCancelReasonDialog(root(), "Cancel the subscription?",
                                  "2 services will stop at the end of the period.", "Yes, cancel",
                                  "Keep my subscription", "recurring-cancel-confirm", offerCheck);
  };

  // No reason: the confirm button does nothing; keep gives nothing.
  auto kept = dialog(true);
  // Runs the event loop so that the dialog is up and in place before its items are looked up and
  // pressed; the later rounds do the same.
  QTest::qWait(300);
  ASSERT_NE(find("cancelReasonTitle"), nullptr);
  EXPECT_EQ(textOf("cancelReasonTitle"), "Cancel the subscription?");
  EXPECT_FALSE(find("recurring-cancel-confirm")->isEnabled());
  EXPECT_FALSE(find("cancel-retention-offer")->isVisible());
  shoot(kShots, "cancel_reason_empty");
  click(find("cancel-reason-keep"));
  // An empty optional means the user did not confirm a cancellation. The pending answer is moved
  // into the wait, so each dialog's answer is taken once.
  EXPECT_EQ(async::waitFor(std::move(kept)), std::nullopt);

  // "not_working" with no recent failure: the check offer and a confirmed answer.
  auto confirmed = dialog(true);
  QTest::qWait(300);
  click(item("cancel-reason-not_working"));
  // The offer was hidden in the first round and appears once a reason is picked.
  EXPECT_TRUE(find("cancel-retention-offer")->isVisible());
  EXPECT_TRUE(find("cancel-retention-check")->isVisible());
  EXPECT_EQ(textOf("cancelRetentionText"),
            Translations::instance().t("cancel_offer_not_working_no_failures"));
  // The spaces at both ends are there to be trimmed: the answer below must hold "drops every
  // evening" without them.
  find("cancel-reason-comment")->setProperty("text", "  drops every evening  ");
  shoot(kShots, "cancel_reason_not_working");
  click(find("recurring-cancel-confirm"));
  const auto choice = async::waitFor(std::move(confirmed));
  ASSERT_TRUE(choice);
  EXPECT_EQ(*choice,
            (models::CancelReasonChoice{"not_working", "drops every evening", false, false}));

  // A tap outside gives nothing.
  auto outside = dialog(false);
  QTest::qWait(300);
  click(item("cancel-reason-slow"));
  EXPECT_FALSE(find("cancel-retention-check")->isVisible());
  // The corner point lies outside the dialog. The reason already picked is dropped, since only the
  // confirm button gives an answer.
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_EQ(async::waitFor(std::move(outside)), std::nullopt);
}

// The service list as the services API sends it: a configured service under
// a restart, one still being set up (overdue), a shared one and an imported
// server known by its address. The operation card, the tiles' notices and
// badges render from it without a QML warning.
TEST_F(PagesScreens, HomeServiceNoticesFromTheServicesApi) {
  signIn();
  // Gives a UTC time the stated number of seconds before now, so the elapsed times in the list
  // hold on whatever day the test runs.
  const auto ago = [](int seconds) {
    return (models::DateTime::now().toUtc() +
            std::chrono::microseconds(std::chrono::seconds(-seconds)))
        .toIso8601();
  };
  const auto b64 = [](const char* text) { return QByteArray(text).toBase64().toStdString(); };
  // Shared by the three services that are ready; 102 gets an empty list instead, as it is still
  // being set up.
  const nlohmann::json protocols = nlohmann::json::array(
      {{{"id", "wireguard"},
        {"name", "wireguard"},
        {"artefacts", {{"config_json", b64("[Interface]\nPrivateKey = x\n")}}}}});
  const nlohmann::json services =
      nlohmann::json::array({{{"id", "101"},
                              {"location", "Frankfurt"},
                              {"flag", "de"},
                              {"service_tier", "personal"},
                              {"configuration_version", "v1-101"},
                              {"paid_until", "2026-05-01"},
                              {"protocols", protocols},
                              {"operation", {{"kind", "restart"}, {"since", ago(200)}}}},
                             {{"id", "102"},
                              {"location", "Amsterdam"},
                              {"flag", "nl"},
                              {"service_tier", "personal"},
                              {"protocols", nlohmann::json::array()},
                              {"provisioning",
                               {{"started_at", ago(2400)},
                                {"received_at", ago(0)},
                                {"eta_seconds", 900},
                                {"overdue_after_seconds", 1800}}}},
                             {{"id", "103"},
                              {"location", "Warsaw"},
                              {"flag", "pl"},
                              {"label", "SHARED"},
                              {"vpn_tier", "shared"},
                              {"access", "guest"},
                              {"date_renews", "2026-06-01"},
                              {"paid_until", "2026-06-01"},
                              {"protocols", protocols}},
                             {{"id", "ext-1"},
                              {"location", "203.0.113.5"},
                              {"access", "external"},
                              {"billing_mode", "external_justhost"},
                              {"protocols", protocols}}});
  answer = [&](const ServerRequest& r) {
    // Matches by prefix, so anything that follows the path does not matter. All other requests get
    // a 404, the device-link ones included.
    if (r.path.startsWith("/api/services/active"))
      return ServerReply::json(200, {{"status", "success"}, {"data", services}});
    return ServerReply::json(404, {});
  };
  // The list goes through the real client and its parsing, so the page state gets the same models
  // as in the app. On failure the client's message is printed.
  auto read = async::waitFor(services::MyAPI::getActiveServices());
  ASSERT_TRUE(read.data) << read.message.value_or("").toStdString();
  ASSERT_EQ(read.data->size(), 4u);

  HomePageState state;
  state.setServices(*read.data);
  // The cast to QObject* lets the variant carry the state as an object that QML can read. The
  // context holds only a pointer, so the state must outlive the view.
  open(testQml("home_notices.qml"), {420, 900},
       {{"homeState", QVariant::fromValue(static_cast<QObject*>(&state))}});

  EXPECT_EQ(textOf("connection-caption"), tr("no_service_data"));
  QQuickItem* card = find("operation-card");
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->isVisible());
  // The restart began 200 seconds ago, which is 3 minutes and 20 seconds; the card counts whole
  // minutes and shows 3.
  EXPECT_EQ(textOf("operation-card-timing"),
            tr("op_late", {{"0", formatProvisioningWait(std::chrono::minutes(3))}}));
  EXPECT_FALSE(find("operation-card-support")->isVisible());

  // Setup of 102 began 2400 seconds ago, 600 past its limit of 1800, so its tile offers support.
  // The restart's card above does not offer it yet.
  QQuickItem* stuck = item("vpn-service-102");
  ASSERT_NE(stuck, nullptr);
  QQuickItem* support = item("vpn-provisioning-support-button", stuck);
  ASSERT_NE(support, nullptr);
  EXPECT_TRUE(support->isVisible());
  EXPECT_GE(stuck->height(), 67);

  // The location of this service is a bare address and it has no flag, so the tile shows the
  // server mark and puts the translated billing text in the place line.
  QQuickItem* imported = item("vpn-service-ext-1");
  ASSERT_NE(imported, nullptr);
  EXPECT_TRUE(item("place-flag-server", imported)->isVisible());
  EXPECT_EQ(item("location-tile-place", imported)->property("text").toString(),
            tr("external_server_billing"));
  QQuickItem* shared = item("vpn-service-103");
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(item("location-tile-billing", shared)->isVisible());
  // The first service is selected before any tap, and it is also the one with the running
  // operation.
  EXPECT_TRUE(item("location-tile-selected", item("vpn-service-101"))->isVisible());
  EXPECT_TRUE(item("operation-row-notice", item("vpn-service-101"))->isVisible());
  shoot(kShots, "home_service_notices");

  click(find("operation-card-dismiss"));
  // Hiding may take a few turns of the event loop, so the check is repeated until it holds or
  // times out. The item itself stays alive, which keeps `card` usable.
  QTRY_VERIFY(!card->isVisible());
  shoot(kShots, "home_service_notices_dismissed");

  // A tap selects the tile, and the marks follow.
  click(item("location-tile-title", item("vpn-service-103")));
  // The whole expression is evaluated on each try, so the tile is looked up afresh every time.
  QTRY_VERIFY(item("location-tile-selected", item("vpn-service-103"))->isVisible());
  EXPECT_TRUE(item("location-tile-unselected", item("vpn-service-101"))->isVisible());
  // The view goes first because its bindings read `state`. That object is local to this test while
  // view_ belongs to the fixture, so without the reset the view would outlive it.
  view_.reset();
  state.dispose();
}

}  // namespace
}  // namespace tolvan::app
