// The root application in an offscreen window: its navigator opens on the
// home page, pending links open their pages once it is ready (one busy flag
// per kind), notification taps are routed, and the lifecycle drives the
// token timer. Every test fails on any QML warning.

#include "app/main/my_app.h"
#include "tests/app/services/support/recorded_events.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QTemporaryDir>

#include "app/features/assistant/qel_navigation.h"
#include "app/features/checkout/purchase_links.h"
#include "app/features/desktop/desktop_tray.h"
#include "app/features/links/business_links.h"
#include "app/features/links/device_links.h"
#include "app/features/links/free_vpn_links.h"
#include "app/features/links/gift_links.h"
#include "app/features/links/share_links.h"
#include "app/features/nopay/nopay_end_tap.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/features/notifications/push.h"
#include "app/features/notifications/reminders.h"
#include "app/features/renewal/queued_actions.h"
#include "app/services/api_backoff.h"
#include "app/services/client_diagnostics.h"
#include "app/services/external_server_links.h"
#include "app/services/shared_preferences.h"
#include "app/services/start_diagnostics.h"
#include "app/utils/link_pages.h"
#include "app/widgets/snack_bars.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/main/qml_test_support.h"
#include "tests/app/pages/pages_backend.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;

// The links, the page table, the checkout router and the recorded events are process-wide, so the
// fixture empties or resets what a case may leave behind, both before and after it. A case calls
// open() itself: what it publishes before that call is pending at start, what it publishes after
// reaches a running window.
class MyAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once for the whole suite, so a case that switches the language has to switch it back
    // itself.
    async::waitFor(Translations::instance().initialize(QString("en")));
  }

  void SetUp() override {
    // Comes before any window exists, so that a link left by an earlier case cannot open a page in
    // this one.
    forgetQueuedLinks();
    // A page of our own for the external-server link, whose real page lives elsewhere.
    QFile page(dir_.filePath("ExternalTestPage.qml"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    // The payload is a required property, so the page cannot be created unless the opener passes
    // one. The button's fixed place, x 10 to 90 and y 10 to 50, is what the click positions in the
    // diagnostics case rely on.
    page.write(
        "import QtQuick\nimport QtQuick.Controls\n"
        "Rectangle { objectName: \"externalTestPage\"; color: \"#222\"\n"
        "  required property string payload\n"
        "  Button { x: 10; y: 10; width: 80; height: 40; text: \"B\" } }\n");
    page.close();
    // The table outlives the case and is not put back in TearDown. Writing the entry again here is
    // what undoes a case that pointed it at the real import page.
    routes::pageUrls()[routes::kExternalServer] = QUrl::fromLocalFile(page.fileName());
  }
  void TearDown() override {
    // The window goes first, so that clearing the stores below has no open page to act on. app_
    // points into the view's object tree and dangles from here on.
    view_.reset();
    // Lets the event loop run what the closing window has posted, before the router and the stores
    // change under it.
    QTest::qWait(20);
    // The router set by holdCheckout() captures this fixture. Left in place, it would write to a
    // destroyed object when a later case opens a purchase.
    purchaseEntryRouter() = savedRouter_;
    // What a case queued would open its page in a later program's window;
    // the links' store goes empty too, or its kept link is read again.
    secureStore_ = std::make_shared<sys::MemorySecureStore>();
    forgetQueuedLinks();
    // Checked last, so that warnings raised while the window is torn down count as well.
    EXPECT_TRUE(testing::qmlWarnings().isEmpty())
        << testing::qmlWarnings().join('\n').toStdString();
  }

  // Every link and request kept for a window to open.
  void forgetQueuedLinks() {
    GiftLinks::instance().forget();
    SharedPreferences* prefs = async::waitFor(SharedPreferences::getInstance());
    ASSERT_TRUE(async::waitFor(prefs->remove(BusinessLinks::kPendingKey)));
    BusinessLinks::instance().resetForTesting();
    async::waitFor(DeviceLinks::instance().clearPendingCode());
    // The links are tied to an in-memory store here, so the cases do not read or write the
    // system's own secure storage. The announced value on the next line is held apart from the
    // store and has to be emptied separately.
    services::ExternalServerLinks::instance().setStoreForTesting(secureStore_);
    services::ExternalServerLinks::instance().pendingLink.setValue(std::nullopt);
    ShareLinks::instance().forget();
    FreeVpnLinks::pending().setValue(false);
    PurchaseLinks::pending().setValue(std::nullopt);
    // A change-IP request polls until a window shows it: let an opening end,
    // then drop the request, keeping what the program installed for it.
    ASSERT_TRUE(QTest::qWaitFor([] { return !ChangeIpAction::opening(); }, testing::kEventWaitMs));
    const auto opener = ChangeIpAction::pageOpener;
    const auto message = ChangeIpAction::showMessage;
    ChangeIpAction::resetForTesting();
    ChangeIpAction::pageOpener = opener;
    ChangeIpAction::showMessage = message;
    ASSERT_TRUE(async::waitFor(prefs->remove(ChangeIpAction::kPendingKey)));
    ASSERT_TRUE(async::waitFor(prefs->remove(ServiceRenewalAction::kPendingKey)));
  }

  // Returns once the navigator has a state, so a case may use navigator() and app_ straight away.
  // Anything that must be in place at start, such as a pending gift, a page address or a held
  // checkout, has to be set before the call.
  void open() {
    view_ = testing::makeAppView();
    testing::loadAndShow(*view_, "main/MyApp.qml");
    ASSERT_TRUE(QTest::qWaitFor([] { return qelNavigatorKey().currentState() != nullptr; },
                                testing::kEventWaitMs));
    app_ = view_->rootObject()->findChild<MyApp*>();
    ASSERT_NE(app_, nullptr);
  }
  // What the link intake does with an accepted link.
  void publishExternal(const QString& payload) {
    // Stored first and announced second, so that whoever reacts to the new value already finds the
    // payload in the store.
    async::waitFor(secureStore_->write(services::ExternalServerLinks::kStoreKey, payload));
    services::ExternalServerLinks::instance().pendingLink.setValue(payload);
  }
  // Dereferences the state without a check, so it is valid only after open() has succeeded.
  NavigatorState& navigator() { return *qelNavigatorKey().currentState(); }
  QStringList routes() { return navigator().routeNames(); }
  // Compares the whole stack from the home page up, so a page too many fails as surely as a
  // missing one. The wait keeps the event loop running, which the detached tasks and the page
  // transitions need to get on.
  bool waitForRoutes(const QStringList& expected) {
    return QTest::qWaitFor([&] { return routes() == expected; }, testing::kEventWaitMs);
  }

  // Entries routed to the checkout, each held open until released.
  struct Routed {
    PurchaseEntry entry;
    QString source;
    std::optional<QString> promo;
    std::shared_ptr<async::Completer<>> release;
  };
  std::vector<Routed> routed_;
  void holdCheckout() {
    // Each call waits on a completer of its own, which keeps the app's busy flag set until the
    // case completes it. Nothing uses the captured pointer after the await: captures live in the
    // lambda object, not in the coroutine frame, and TearDown may have replaced that object by the
    // time the coroutine goes on.
    purchaseEntryRouter() = [this](NavigatorState*, PurchaseEntry entry, QString source,
                                   std::optional<QString> promo) -> async::Task<> {
      auto release = async::Completer<>::create();
      routed_.push_back({entry, source, promo, release});
      co_await *release;
    };
  }

  testing::QmlWarningCollector warnings_;
  QTemporaryDir dir_;
  // Read while the fixture is constructed, before a test body can replace the router.
  PurchaseEntryRouter savedRouter_ = purchaseEntryRouter();
  std::unique_ptr<QQuickView> view_;
  MyApp* app_ = nullptr;
  // Shared with ExternalServerLinks: publishExternal() writes to the store the links were given in
  // SetUp. Replacing this pointer has no effect on them until forgetQueuedLinks() hands the new
  // one over.
  std::shared_ptr<sys::MemorySecureStore> secureStore_ = std::make_shared<sys::MemorySecureStore>();
};

TEST_F(MyAppTest, OpensOnTheHomePage) {
  open();
  EXPECT_EQ(routes(), QStringList{"/"});
  EXPECT_NE(view_->rootObject()->findChild<QQuickItem*>("homePage"), nullptr);
  EXPECT_EQ(qelRouteObserver().screen(), "home");
  EXPECT_EQ(app_->title(), "Tolvan VPN");
  EXPECT_EQ(view_->title(), "Tolvan VPN");
  // The dark theme from the purple seed, and the Arabic font fallback.
  const QPalette palette = QGuiApplication::palette();
  EXPECT_LT(palette.color(QPalette::Window).lightnessF(), 0.15);
  EXPECT_GT(palette.color(QPalette::Text).lightnessF(), 0.85);
  // Compares the hue alone, because the highlight may be lighter or darker than the seed and still
  // belong to it.
  EXPECT_EQ(palette.color(QPalette::Highlight).hslHue(), MyApp::kThemeSeed.hslHue());
  EXPECT_TRUE(QFont::substitutes(QGuiApplication::font().family())
                  .contains("Noto Sans Arabic", Qt::CaseInsensitive));
  // The kit's font and the fallback ship with the app, in the weights the pages use.
  EXPECT_TRUE(QFont::substitutes("Raleway").contains("Noto Sans Arabic", Qt::CaseInsensitive));
  for (const char* family : {"Raleway", "Noto Sans Arabic"}) {
    EXPECT_TRUE(QFontDatabase::families().contains(family)) << family;
    for (int weight : {400, 700}) {
      QFont font(family);
      font.setWeight(QFont::Weight(weight));
      // QFontInfo tells which font was really matched, not which was asked for. A family or weight
      // that is not there would be answered with a substitute and show up here as a different name
      // or number.
      EXPECT_EQ(QFontInfo(font).family(), family) << weight;
      EXPECT_EQ(QFontInfo(font).weight(), weight) << family;
    }
  }
  QFont semiBold("Raleway");
  semiBold.setWeight(QFont::DemiBold);
  // The weight 600 is checked for Raleway alone; the Arabic fallback is held to 400 and 700 by the
  // loop above.
  EXPECT_EQ(QFontInfo(semiBold).weight(), QFont::DemiBold);
  EXPECT_TRUE(app_->tokenTimerActive());
  testing::saveScreenshot(*view_, "root_page");
}

TEST_F(MyAppTest, DiagnosticsFollowTheRoutesAndTheTaps) {
  using services::ClientDiagnostics;
  // Events and interaction counts from earlier cases are still there. They go before the window
  // opens, so that what is read below belongs to this run.
  ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
  ClientDiagnostics::resetInteractionsForTesting();
  open();
  PageSpec page{routes::pageUrls()[routes::kExternalServer], {}};
  page.properties.insert(QStringLiteral("payload"), QStringLiteral("x"));
  // The navigator and the page are parameters and not captures, because a coroutine copies its
  // parameters into its own frame. They last as long as the push does, whatever becomes of the
  // lambda.
  auto push = [](NavigatorState* nav, PageSpec target) -> async::Task<> {
    co_await nav->push(QStringLiteral("diagnosticsTestRoute"), target);
  };
  // The push ends when its route is popped, and the pop comes further down in this same function,
  // so waiting for it here would never return.
  async::detach(push(&navigator(), page));
  ASSERT_TRUE(waitForRoutes({"/", "diagnosticsTestRoute"}));
  EXPECT_EQ(ClientDiagnostics::screen(), "diagnosticsTestRoute");
  const auto recorded = [](const std::string& name) {
    for (const auto& e : ::tolvan::testing::recordedEvents())
      if (e.name == name) return true;
    return false;
  };
  EXPECT_TRUE(recorded("navigation_changed"));
  // A press is seen without any page's help.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return view_->rootObject()->findChild<QQuickItem*>("externalTestPage") != nullptr; },
      2000));
  // An empty part of the page is only counted; a button is a tap on a button.
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(20, 300));
  // The point (30, 30) lies inside the button, which spans 10 to 90 across and 10 to 50 down,
  // while (20, 300) lies far below it.
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(30, 30));
  navigator().pop();
  ASSERT_TRUE(waitForRoutes({"/"}));
  std::vector<nlohmann::ordered_json> interactions;
  for (const auto& e : ::tolvan::testing::recordedEvents())
    if (e.name == "ui_interaction") {
      auto fields = e.fields;
      fields.erase("session_id");  // the context every diagnostics event carries
      interactions.push_back(fields);
    }
  // The blank press came first but is second in the list: it is kept as a count and written out
  // after the tap on the button, which is recorded by itself.
  ASSERT_EQ(interactions.size(), 2u);
  // The ordered JSON keeps fields as they were inserted, so comparing the dumped text fixes their
  // order as well as their values.
  EXPECT_EQ(
      interactions[0].dump(),
      R"({"screen":"diagnosticsTestRoute","action":"tap","control":"button","kind":"mouse"})");
  EXPECT_EQ(interactions[1].dump(),
            R"({"screen":"diagnosticsTestRoute","kind":"mouse","action":"pointer_down",)"
            R"("aggregated":true,"occurrence_count":1})");
}

// A page that shows a snack bar as it closes (the account deleted) leaves it
// on screen over the page below, and it is reported as a notice once.
TEST_F(MyAppTest, ASnackBarShownAsAPageClosesStaysOverThePageBelow) {
  services::ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
  open();
  PageSpec page{routes::pageUrls()[routes::kExternalServer], {}};
  page.properties.insert(QStringLiteral("payload"), QStringLiteral("x"));
  auto push = [](NavigatorState* nav, PageSpec target) -> async::Task<> {
    co_await nav->push(QStringLiteral("closingPage"), target);
  };
  async::detach(push(&navigator(), page));
  ASSERT_TRUE(waitForRoutes({"/", "closingPage"}));
  // Shown while the closing page is still on top, and popped right after, which is the order a
  // page follows when it reports its last result and leaves.
  SnackBars::instance().show("Your account was deleted.", "account-deleted", "snackbar_message",
                             "info");
  navigator().pop();
  ASSERT_TRUE(waitForRoutes({"/"}));
  QQuickItem* text = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Looked up from the window's content item, which lies above the root object, since the
        // bar belongs to the window and not to a page. A width above zero means the text has been
        // laid out and can be measured.
        text = view_->rootObject()->window()->contentItem()->findChild<QQuickItem*>("snackBarText");
        return text && text->isVisible() && text->width() > 0;
      },
      testing::kEventWaitMs));
  EXPECT_EQ(text->property("text").toString(), "Your account was deleted.");
  // Over the guest's home it stands above the sign-in buttons, not over them.
  namespace support = ::tolvan::testing;
  // Two parents up from the text is the bar itself. This follows the nesting in the snack bar's
  // QML, so a wrapper added or removed there changes what is measured here.
  QQuickItem* bar = text->parentItem()->parentItem();
  QQuickItem* login = support::shownNamed(view_->contentItem(), "guestLogin");
  ASSERT_NE(login, nullptr);
  // Once the sheet has risen into the window.
  ASSERT_TRUE(QTest::qWaitFor([&] { return support::sceneRect(login).bottom() <= view_->height(); },
                              testing::kEventWaitMs));
  ASSERT_TRUE(support::placedMiddle(login).has_value());
  // Scene coordinates grow downwards, so the bar is clear of the buttons when its bottom is not
  // below their top. With the buttons starting at 500, a bar ending at 480 passes and one ending
  // at 510 fails.
  EXPECT_LE(support::sceneRect(bar).bottom(), support::sceneRect(login).top())
      << "bar " << support::sceneRect(bar).bottom() << ", buttons "
      << support::sceneRect(login).top();
  const auto shown = [] {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : ::tolvan::testing::recordedEvents())
      if (e.name == "ui_notice_shown") out.push_back(e.fields);
    return out;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown().empty(); }, testing::kEventWaitMs));
  // The wait above ends with the first notice; the exact count then catches a second one recorded
  // for the same bar.
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].value("reason", ""), "snackbar_message");
  EXPECT_EQ(shown()[0].value("severity", ""), "info");
  EXPECT_EQ(shown()[0].value("presentation", ""), "snackbar");
  testing::saveScreenshot(*view_, "app_snack_bar");
}

// A change-IP request for a service the account no longer holds says so in
// the window's message area.
TEST_F(MyAppTest, AChangeIpRequestForAGoneServiceShowsItsMessage) {
  open();
  ASSERT_TRUE(ChangeIpAction::showMessage) << "the program installs the message area";
  // The hook takes a translation key, not a text. The bar is expected to show what services::tr()
  // returns for that key in the current language.
  ChangeIpAction::showMessage(QStringLiteral("change_ip_vpn_gone"));
  QQuickItem* text = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        text = view_->rootObject()->window()->contentItem()->findChild<QQuickItem*>("snackBarText");
        return text && text->isVisible() &&
               text->property("text").toString() == services::tr("change_ip_vpn_gone");
      },
      testing::kEventWaitMs));
}

TEST_F(MyAppTest, GiftAtStartThenDeviceLinkLaterEachOpenOnce) {
  // Published before there is a window, so the code has to be kept until the navigator is ready.
  GiftLinks::instance().publish("GIFT-1");
  open();
  ASSERT_TRUE(waitForRoutes({"/", routes::kGift}));
  QQuickItem* gift = navigator().currentPage();
  EXPECT_EQ(gift->property("code").toString(), "GIFT-1");
  EXPECT_TRUE(gift->property("fromLink").toBool());
  EXPECT_TRUE(app_->giftBusy());
  testing::saveScreenshot(*view_, "root_gift_page");

  // An expired code opens nothing; a live one opens its page over the gift page.
  // Stored at t0 and read at least five minutes and a millisecond later.
  const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
  auto reads = std::make_shared<int>(0);
  // The first read gives t0, and each later one t0 + 300,001 ms, one millisecond past five
  // minutes. The counter is held by a shared pointer because copies of the lambda must count on
  // together; a counter of its own in each copy would give t0 again.
  DeviceLinks::nowMs = [t0, reads] { return (*reads)++ == 0 ? t0 : t0 + 300'001; };
  async::detach(DeviceLinks::instance().setPendingCode("OLDC-2222"));
  // That nothing opens cannot be waited for, so the case gives the detached task a fixed time and
  // then looks at the stack. The replaced clock stays until that time is over, since the task may
  // still read it.
  QTest::qWait(200);
  DeviceLinks::nowMs = nullptr;
  EXPECT_EQ(routes().size(), 2);
  async::detach(DeviceLinks::instance().setPendingCode("DDDD-2222"));
  // The device page opens although the gift page is still busy, because a busy flag holds back
  // links of its own kind and no others.
  ASSERT_TRUE(waitForRoutes({"/", routes::kGift, routes::kDeviceLink}));
  // A second code while its page is open does nothing.
  async::detach(DeviceLinks::instance().setPendingCode("DDDD-3333"));
  QTest::qWait(200);
  EXPECT_EQ(routes().size(), 3);

  navigator().pop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->deviceLinkBusy(); }, testing::kEventWaitMs));
  // Closing the upper page ends its own flag and leaves the gift's set, as the gift page is still
  // on the stack.
  EXPECT_TRUE(app_->giftBusy());
  navigator().pop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->giftBusy(); }, testing::kEventWaitMs));
  // The redeem page closed before its end forgets the pending code.
  EXPECT_TRUE(QTest::qWaitFor([] { return !GiftLinks::instance().pendingValue.value(); },
                              testing::kEventWaitMs));
}

// The link reaches a window that is already running, the counterpart of the gift that is pending
// at start.
TEST_F(MyAppTest, BusinessInvitationOpensAtOnce) {
  open();
  // Through the link intake, which keeps the token before it announces it.
  const QString token(43, QLatin1Char('B'));
  async::detach(BusinessLinks::instance().consider(
      QUrl(QStringLiteral("tolvanvpn://business/join?token=") + token)));
  ASSERT_TRUE(waitForRoutes({"/", routes::kBusiness}));
  EXPECT_EQ(navigator().currentPage()->property("token").toString(), token);
}

// A closing page clears the pending link if it is still the one the page was opened with. P1 is
// unchanged when its page closes and is dropped; P2 has been replaced by P3 by then, so P3 stays
// pending.
TEST_F(MyAppTest, ExternalServerLinkIsClearedOnlyWhenStillTheSame) {
  open();
  publishExternal("P1");
  ASSERT_TRUE(waitForRoutes({"/", routes::kExternalServer}));
  EXPECT_EQ(navigator().currentPage()->property("payload").toString(), "P1");
  navigator().pop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->externalServerBusy(); }, testing::kEventWaitMs));
  EXPECT_EQ(services::ExternalServerLinks::instance().pendingLink.value(), std::nullopt);

  publishExternal("P2");
  ASSERT_TRUE(waitForRoutes({"/", routes::kExternalServer}));
  // Changes the pending value while the page for P2 is open. The busy flag keeps a second page
  // from opening, so the stack stays at two routes.
  publishExternal("P3");
  QTest::qWait(100);
  EXPECT_EQ(routes().size(), 2);
  navigator().pop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->externalServerBusy(); }, testing::kEventWaitMs));
  EXPECT_EQ(services::ExternalServerLinks::instance().pendingLink.value(), QString("P3"));
}

TEST_F(MyAppTest, ExternalServerLinkOpensTheImportPage) {
  // Has to be set before the link is published, as the address is looked up when the page opens.
  // The next SetUp puts the small test page back.
  routes::pageUrls()[routes::kExternalServer] =
      QUrl::fromLocalFile(testing::testQmlDir() + "/Tolvan/Pages/ExternalServerImportPage.qml");
  open();
  publishExternal("P1");
  ASSERT_TRUE(waitForRoutes({"/", routes::kExternalServer}));
  QQuickItem* page = navigator().currentPage();
  EXPECT_EQ(page->objectName(), "externalServerImportPage");
  EXPECT_EQ(page->property("payload").toString(), "P1");
  testing::saveScreenshot(*view_, "root_external_server_page");
  // The page closes itself through the navigator that holds it.
  QMetaObject::invokeMethod(page, "closePage", Q_ARG(QVariant, QVariant()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->externalServerBusy(); }, testing::kEventWaitMs));
  EXPECT_EQ(routes(), QStringList{"/"});
  EXPECT_EQ(services::ExternalServerLinks::instance().pendingLink.value(), std::nullopt);
}

TEST_F(MyAppTest, AddServerWhileSignedOutOpensTheSignInPage) {
  routes::pageUrls()[routes::kExternalServer] =
      QUrl::fromLocalFile(testing::testQmlDir() + "/Tolvan/Pages/ExternalServerImportPage.qml");
  // A precondition of the case: with an account still signed in, adding the server would have no
  // reason to ask for a sign-in.
  ASSERT_FALSE(services::MyAPI::auth());
  open();
  publishExternal(tolvan::testing::importPayload());
  ASSERT_TRUE(waitForRoutes({"/", routes::kExternalServer}));
  QQuickItem* page = navigator().currentPage();
  QQuickItem* add = page->findChild<QQuickItem*>("external-server-connect-btn");
  ASSERT_NE(add, nullptr);
  // The button exists before it is laid out, and a click needs it visible and with a size.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return add->isVisible() && add->width() > 0; }, testing::kEventWaitMs));
  ASSERT_TRUE(tolvan::testing::clickPlaced(add));  // once the page has slid in
  ASSERT_TRUE(waitForRoutes({"/", routes::kExternalServer, routes::kLogin}));
  EXPECT_EQ(navigator().currentPage()->objectName(), "loginPage");
  // The state belongs to the import page, which stays on the stack below the sign-in page. It can
  // therefore be read again after the way back, as long as that page has not been popped.
  QObject* state = page->property("pageState").value<QObject*>();
  EXPECT_TRUE(state->property("busy").toBool());
  QTest::qWait(300);
  testing::saveScreenshot(*view_, "root_login_page");
  // Back, through the kit's button, without signing in: the import page is
  // idle again and nothing was claimed.
  QQuickItem* back = navigator().currentPage()->findChild<QQuickItem*>("loginBack");
  ASSERT_NE(back, nullptr);
  // The class name of a QML component carries a generated suffix after the component's name, so
  // the start of it is compared and not the whole.
  EXPECT_TRUE(QString(back->metaObject()->className()).startsWith("PrimaryIconButton"));
  ASSERT_TRUE(tolvan::testing::clickPlaced(back));
  ASSERT_TRUE(waitForRoutes({"/", routes::kExternalServer}));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return !state->property("busy").toBool(); }, testing::kEventWaitMs));
  navigator().pop();
  ASSERT_TRUE(waitForRoutes({"/"}));
}

TEST_F(MyAppTest, ShareInvitationOpensAfterTheFirstFrame) {
  // Pending in the preferences, as an earlier run leaves it.
  async::waitFor(ShareLinks::instance().setPendingToken("SHARE-1"));
  open();
  ASSERT_TRUE(waitForRoutes({"/", routes::kAcceptShare}));
  EXPECT_EQ(navigator().currentPage()->property("token").toString(), "SHARE-1");
  EXPECT_TRUE(app_->shareBusy());
  navigator().pop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->shareBusy(); }, testing::kEventWaitMs));
  // The token was written to the preferences by this case, so it is taken out again and no later
  // window finds SHARE-1 there.
  async::waitFor(ShareLinks::instance().clearPendingToken());
}

// A link is taken out of the pending value when it is routed, not when its checkout closes. That
// leaves room for a second link, which waits there until the first checkout ends and is routed
// then.
TEST_F(MyAppTest, PurchaseLinksOpenOneAfterTheOther) {
  holdCheckout();
  open();
  const PurchaseEntry personal{};
  PurchaseLinks::pending().setValue(PendingPurchaseLink{personal, "https://x/a", "link"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return routed_.size() == 1; }, testing::kEventWaitMs));
  EXPECT_EQ(routed_[0].promo, QString("https://x/a"));
  EXPECT_EQ(routed_[0].source, "link");
  EXPECT_EQ(PurchaseLinks::pending().value(), std::nullopt);

  PurchaseLinks::pending().setValue(PendingPurchaseLink{personal, "https://x/b", "link"});
  QTest::qWait(150);
  // The second link is still waiting: the first checkout has not been released, so the purchase
  // flag is set.
  EXPECT_EQ(routed_.size(), 1u);
  // Completing the first checkout ends its busy time, and the link kept meanwhile is routed
  // without being set again.
  routed_[0].release->complete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return routed_.size() == 2; }, testing::kEventWaitMs));
  EXPECT_EQ(routed_[1].promo, QString("https://x/b"));
  routed_[1].release->complete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->purchaseBusy(); }, testing::kEventWaitMs));
}

TEST_F(MyAppTest, FreeLinkOpensTheFreeTabOnce) {
  holdCheckout();
  open();
  FreeVpnLinks::pending().setValue(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return routed_.size() == 1; }, testing::kEventWaitMs));
  EXPECT_EQ(routed_[0].entry.tab, PurchaseTab::free);
  EXPECT_FALSE(routed_[0].entry.trial);
  EXPECT_TRUE(routed_[0].entry.resumeUnpaid);
  EXPECT_EQ(routed_[0].source, "free_link");
  EXPECT_FALSE(FreeVpnLinks::pending().value());

  // The flag went back to false when the first link was routed, so this is a real change and the
  // app is told of it. With the free page still held open, no second entry is routed.
  FreeVpnLinks::pending().setValue(true);
  QTest::qWait(150);
  EXPECT_EQ(routed_.size(), 1u);
  routed_[0].release->complete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app_->freePageBusy(); }, testing::kEventWaitMs));
}

// holdCheckout() is left out on purpose here: the real router has to run, and without an account
// it leads to the sign-in page.
TEST_F(MyAppTest, FreeLinkSignedOutGoesThroughTheCheckoutsSignIn) {
  open();
  FreeVpnLinks::pending().setValue(true);
  ASSERT_TRUE(waitForRoutes({"/", routes::kLogin}));
}

TEST_F(MyAppTest, NotificationTapsReachTheirTargets) {
  // The sheets are recorded and closed at once instead of waiting for a tap.
  const NoticeSheetPresenter savedPresenter = noticeSheetPresenter();
  // Answers at once with -1 in place of a chosen action, so the waits below come back without
  // anyone touching a sheet. The presenter is process-wide and is put back at the end of the case.
  noticeSheetPresenter() = [](NavigatorState*, const ShownNotification&) -> async::Task<int> {
    co_return -1;
  };
  open();
  PushOpen::reports().clear();
  async::waitFor(MyApp::openFromNotification("push_target_v1:inbox", std::nullopt));
  EXPECT_TRUE(PushOpen::reports().empty()) << "no valid target";
  async::waitFor(MyApp::openFromNotification(pushTargetPayload({{"payload", "home"}}, "Hello", ""),
                                             std::nullopt));
  ASSERT_EQ(PushOpen::reports().size(), 1u);
  EXPECT_EQ(PushOpen::reports()[0].second, "local");
  PushOpen::reports().clear();

  async::waitFor(MyApp::openFromNotification("change_ip:42", std::nullopt));
  (void)QTest::qWaitFor([] { return ChangeIpAction::polling() || ChangeIpAction::opening(); },
                        testing::kEventWaitMs);
  // Either state will do: the request starts by polling for a window and may have moved on to
  // opening service 42 before this line looks.
  EXPECT_TRUE(ChangeIpAction::polling() || ChangeIpAction::opening() == "42");
  ASSERT_EQ(PushOpen::reports().size(), 1u);
  EXPECT_EQ(PushOpen::reports()[0].second, "local");

  // The queued renewal stays stored: nothing opens it here.
  ServiceRenewalAction::resetForTest();
  // Without a navigator the renewal cannot be carried out, which is what leaves the stored request
  // there to be read.
  ServiceRenewalAction::navigator() = [] { return nullptr; };
  async::waitFor(MyApp::openFromNotification("service_renewal:7:autorenew", std::nullopt));
  const auto storedRenewal = [] {
    SharedPreferences* prefs = async::waitFor(SharedPreferences::getInstance());
    return prefs->getString(ServiceRenewalAction::kPendingKey).value_or(QString());
  };
  (void)QTest::qWaitFor([&] { return !storedRenewal().isEmpty(); }, testing::kEventWaitMs);
  // The payload's parts end up as strings: "service_renewal:7:autorenew" is stored with the id "7"
  // and the autorenew value "1".
  const auto renewal = nlohmann::json::parse(storedRenewal().toStdString(), nullptr, false);
  EXPECT_EQ(renewal.value("id", ""), "7");
  EXPECT_EQ(renewal.value("autorenew", ""), "1");
  ServiceRenewalAction::resetForTest();

  // A reminder of the signed-in account is marked read in its log.
  const auto signedInBefore = services::MyAPI::accessToken;
  services::MyAPI::accessToken = ::tolvan::testing::tokenFor("tap-owner", 1);
  // The token is a plain static, and assigning it tells nobody. Raising the revision is what
  // announces the change of account; the same pair of steps undoes it further down.
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  // The account is captured after the token has been set, so the reminder belongs to tap-owner.
  // Its number, 41001, comes back as text in the tap below, and that is how the log entry is
  // found.
  ASSERT_TRUE(async::waitFor(ReminderLog::recordShown("Title", "Body", ReminderCategory::renewal,
                                                      41001, "plain", ReminderAccount::capture())));
  async::waitFor(MyApp::openFromNotification("plain", QString("41001")));
  ASSERT_EQ(ReminderLog::items().value().size(), 1u);
  EXPECT_TRUE(ReminderLog::items().value()[0].readAt.has_value());
  services::MyAPI::accessToken = signedInBefore;
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  ASSERT_FALSE(shownNotifications().empty());
  EXPECT_EQ(shownNotifications().back().kind, "reminder");
  EXPECT_EQ(shownNotifications().back().title, "Title");

  // A trial end notice goes back to the first page.
  GiftLinks::instance().publish("G");
  // Puts a page above the home route, so that the notice has something to go back from.
  ASSERT_TRUE(waitForRoutes({"/", routes::kGift}));
  async::waitFor(MyApp::openFromNotification("nopay_end:warn", std::nullopt));
  // Read without a wait: the routes are already gone when openFromNotification() finishes.
  EXPECT_EQ(routes(), QStringList{"/"});
  EXPECT_EQ(NopayEndTap::take(), std::optional<QString>("warn"));
  noticeSheetPresenter() = savedPresenter;
}

TEST_F(MyAppTest, BackgroundStopsTheTokenTimerAndResumeRecordsOneAppOpen) {
  open();
  // Counts the returns and leaves out the cold starts. An event without the field is read as cold
  // and so not counted.
  auto appOpens = [] {
    int n = 0;
    for (const auto& e : ::tolvan::testing::recordedEvents())
      n += e.name == "app_open" && e.fields.value("cold", true) == false;
    return n;
  };
  // Both counters run on across the cases of the program, so the checks below compare with their
  // values from before the pause.
  const int before = appOpens();
  const int inboxBefore = InboxSync::refreshes();
  // 840 seconds are 14 minutes; the same interval has to be there again after the return.
  EXPECT_EQ(app_->tokenTimerInterval(), 840s);
  app_->didChangeAppLifecycleState(MyApp::Lifecycle::paused);
  EXPECT_FALSE(app_->tokenTimerActive());
  // The network was down while away; coming back lifts the back-off.
  const http::HttpError down(http::ErrorKind::connectionError, "x", nullptr,
                             http::SocketCause{"Connection refused", {}});
  services::ApiBackoff::instance().observe(&down);
  ASSERT_FALSE(services::ApiBackoff::instance().allow());
  app_->didChangeAppLifecycleState(MyApp::Lifecycle::resumed);
  // At once: the requests the return sets off may fail again (nothing
  // answers here) and rightly bring the back-off back.
  EXPECT_TRUE(services::ApiBackoff::instance().allow());
  (void)QTest::qWaitFor([&] { return app_->tokenTimerActive() && appOpens() > before; },
                        testing::kEventWaitMs);
  EXPECT_TRUE(app_->tokenTimerActive());
  EXPECT_EQ(app_->tokenTimerInterval(), 840s);
  EXPECT_EQ(appOpens(), before + 1);
  // Losing and regaining focus is no return from the background.
  app_->didChangeAppLifecycleState(MyApp::Lifecycle::inactive);
  app_->didChangeAppLifecycleState(MyApp::Lifecycle::resumed);
  QTest::qWait(10);
  EXPECT_EQ(appOpens(), before + 1);
  // Two resumes, two refreshes: the inbox is also read again when focus alone comes back, although
  // that return adds no app_open event.
  EXPECT_EQ(InboxSync::refreshes(), inboxBefore + 2);
  EXPECT_TRUE(app_->didPushRouteInformation("tolvanvpn://anything"));
}

TEST_F(MyAppTest, NativeMenusAreRelabelledWhenTheLanguageChanges) {
  open();
  // No window program here to ask about start at login.
  DesktopTray::instance().hooks.autostartEnabled = []() -> async::Task<bool> { co_return false; };
  async::waitFor(DesktopTray::instance().initialize({}));
  ASSERT_TRUE(DesktopTray::instance().isSetUp());
  // Taken after the tray is set up, so that labels made during its initialization are not counted
  // as a change of language.
  const int before = DesktopTray::instance().relabelCount();
  Translations::instance().setLocale("ru");
  (void)QTest::qWaitFor([&] { return DesktopTray::instance().relabelCount() > before; },
                        testing::kEventWaitMs);
  EXPECT_EQ(DesktopTray::instance().relabelCount(), before + 1);
  // Setting the language already in use changes nothing, so the count has to stay at one more than
  // before.
  Translations::instance().setLocale("ru");
  QTest::qWait(10);
  EXPECT_EQ(DesktopTray::instance().relabelCount(), before + 1);
  testing::saveScreenshot(*view_, "root_page_ru");
  // The language and the tray outlive the case. The suite chooses English just once, so leaving
  // Russian here would change the texts the later cases read.
  Translations::instance().setLocale("en");
  DesktopTray::instance().resetForTesting();
}

}  // namespace
}  // namespace tolvan::app
