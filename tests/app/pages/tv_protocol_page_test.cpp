// The TV protocol page: which tap closes it with which answer and when the
// change is confirmed first, and the real QML with its selected rows, its
// first focus and a tapped row's answer reaching the navigator.

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QTest>

#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/pages/settings/tv_protocol_page.h"
#include "platform/async/wait.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {

namespace {

using P = vpn::VPNProtocolType;

// The order counts: the label test expects the rows in this order, WireGuard at index 1 and VLESS
// at 2. OpenVPN is left out so that tests can use it as a protocol without a row.
const std::vector<P> kList{P::tolvanOrvix, P::wireguard, P::vless};

struct Case {
  const char* name;
  P current;
  bool automatic;
  bool connected;
  QString tapped;  // "" automatic
  bool confirmAnswer;
  int asks;
  // The two levels keep "no result" apart from "automatic". The table writes automatic as
  // std::optional<P>(std::nullopt), because a bare std::nullopt would empty the outer level and
  // mean no result.
  std::optional<std::optional<P>> answer;  // none: no result; inner none: automatic
  // An empty answer alone can't tell the two outcomes apart: tapping what is already in force
  // closes the page without a result, while a cancelled confirmation leaves it open.
  bool closed;
};

// A closed page answers its choice (or nothing); an open one answered nothing yet.
TEST(TvProtocolChoose, EachTapClosesWithItsAnswerAndAsksOnlyWhileConnected) {
  async::waitFor(Translations::instance().initialize(QString("en")));
  const Case cases[] = {
      {"automatic in force, connected", P::tolvanOrvix, true, true, "", true, 0, std::nullopt,
       true},
      {"current while automatic, confirmed", P::tolvanOrvix, true, true, "tolvan-orvix", true, 1,
       std::optional<P>(P::tolvanOrvix), true},
      {"current while automatic, cancelled", P::tolvanOrvix, true, true, "tolvan-orvix", false, 1,
       std::nullopt, false},
      {"fixed current again", P::wireguard, false, true, "wireguard", true, 0, std::nullopt, true},
      {"automatic from fixed, not connected", P::wireguard, false, false, "", true, 0,
       std::optional<P>(std::nullopt), true},
      {"another protocol, not connected", P::wireguard, false, false, "vless", false, 0,
       std::optional<P>(P::vless), true},
      {"automatic from fixed, connected, confirmed", P::wireguard, false, true, "", true, 1,
       std::optional<P>(std::nullopt), true},
      {"a protocol not offered", P::wireguard, false, false, "openvpn", true, 0, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asks = 0;
    TvProtocolPageModel model(kList, c.current, c.automatic, c.connected, {},
                              [&](QQuickItem*) -> async::Task<bool> {
                                ++asks;
                                co_return c.confirmAnswer;
                              });
    QVariantList done;
    // Connected before the tap, since done may be emitted while choose() is still running.
    QObject::connect(&model, &TvProtocolPageModel::done, [&](QVariant r) { done << r; });
    model.choose(c.tapped);
    EXPECT_EQ(asks, c.asks);
    // Fatal on a mismatch, because done.front() below needs an element. It also catches a tap that
    // closes the page twice.
    ASSERT_EQ(done.size(), c.closed ? 1 : 0);
    if (!c.closed) continue;
    const auto choice = TvProtocolChoice::fromVariant(done.front());
    // Closing without a change still emits done once, but with a value that fromVariant() turns
    // into no choice.
    ASSERT_EQ(choice.has_value(), c.answer.has_value());
    if (choice) {
      EXPECT_EQ(choice->protocol, *c.answer);
    }
  }
}

TEST(TvProtocolChoose, ABuiltLabelShowsAndTheHintNamesTheProtocolInUse) {
  async::waitFor(Translations::instance().initialize(QString("en")));
  // The label builder answers for VLESS alone. Its std::nullopt for the others makes their label
  // fall back to the display name, as the WireGuard row shows, and the VLESS title keeps the
  // display name either way.
  TvProtocolPageModel model(kList, P::wireguard, true, false, [](P p) -> std::optional<QString> {
    if (p == P::vless) return QStringLiteral("VLESS (fast)");
    return std::nullopt;
  });
  const QVariantList rows = model.rows();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[2].toMap()["label"].toString(), "VLESS (fast)");
  EXPECT_EQ(rows[2].toMap()["title"].toString(),
            QString::fromStdString(vpn::displayName(P::vless)));
  EXPECT_EQ(rows[1].toMap()["label"].toString(),
            QString::fromStdString(vpn::displayName(P::wireguard)));
  // WireGuard is the current protocol here, yet its row stays unselected, because in automatic
  // mode the choice in force is the automatic row. The hint carries the protocol's name instead.
  for (const QVariant& row : rows) EXPECT_FALSE(row.toMap()["selected"].toBool()) << "automatic";
  EXPECT_TRUE(
      model.automaticHint().contains(QString::fromStdString(vpn::displayName(P::wireguard))))
      << model.automaticHint().toStdString();
  // The focus falls on "auto" in automatic mode, on the current protocol's row when it is fixed,
  // and on "auto" again when the fixed protocol has no row to take it.
  EXPECT_EQ(model.initialFocus(), "auto");
  EXPECT_EQ(TvProtocolPageModel(kList, P::vless, false, false).initialFocus(), "vless");
  EXPECT_EQ(TvProtocolPageModel(kList, P::openvpn, false, false).initialFocus(), "auto")
      << "a protocol without a row";
}

class TvProtocolScreen : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override { async::waitFor(Translations::instance().initialize(QString("en"))); }
  // The page as the navigator makes it: the model set before it completes.
  void openWith(TvProtocolPageModel& model) {
    view_ = std::make_unique<QQuickView>();
    installPages(*view_->engine());
    // What the page pops, as the app's navigator would take it.
    QQmlComponent recorder(view_->engine());
    // A pop without an argument is stored as null, so it still adds an entry and the tests can
    // count pops by the size of the list.
    recorder.setData(
        "import QtQml\nQtObject { property var results: []\n"
        "function pop(r) { results = results.concat([r === undefined ? null : r]) } }",
        QUrl());
    // The component hands ownership of the created object to its caller, so navigator_ keeps it
    // and the view only refers to it.
    navigator_.reset(recorder.create());
    ASSERT_NE(navigator_, nullptr) << recorder.errorString().toStdString();
    // Set before the source is loaded, since the page's bindings look the name up in this context
    // as they are created.
    view_->engine()->rootContext()->setContextProperty("navigator", navigator_.get());
    // The model is passed as a plain pointer and stays the test's own. It must outlive the page,
    // which holds because TearDown() runs after the test body only for the view; the body itself
    // runs no events once its model is gone.
    view_->setInitialProperties({{"model", QVariant::fromValue<QObject*>(&model)}});
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(960, 540);
    view_->setSource(QUrl(QStringLiteral("qrc:/Tolvan/Pages/TvProtocolPage.qml")));
    // QML errors do not stop the load by themselves, so they are turned into test failures here
    // with their text.
    for (const auto& e : view_->errors()) ADD_FAILURE() << e.toString().toStdString();
    view_->show();
    // Focus and key events need a window that is on screen, so the tests start acting only after
    // this.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }
  QVariantList popped() const { return navigator_->property("results").toList(); }
  void TearDown() override {
    // The view goes before the navigator: its context still refers to that object while the page
    // is alive.
    view_.reset();
    navigator_.reset();
    QmlViewFixture::TearDown();
  }
  std::unique_ptr<QObject> navigator_;
};

TEST_F(TvProtocolScreen, TheCurrentRowIsTickedAndFocusedAndATapAnswersTheChoice) {
  TvProtocolPageModel model(kList, P::wireguard, false, false);
  // An ASSERT inside openWith() returns from that helper alone. This wrapper ends the test too, so
  // nothing below runs on a half-built view.
  ASSERT_NO_FATAL_FAILURE(openWith(model));
  QQuickItem* wireguard = find("tv-protocol-wireguard");
  ASSERT_NE(wireguard, nullptr);
  // Focus arrives through the event loop after the window is shown, so it is waited for and not
  // read once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return wireguard->hasActiveFocus(); }))
      << "the fixed protocol's row takes the first focus";
  EXPECT_TRUE(wireguard->property("selected").toBool());
  EXPECT_FALSE(find("tv-protocol-auto")->property("selected").toBool());
  EXPECT_NE(find("tv-protocol-selected"), nullptr);
  shoot(TOLVAN_SCREENSHOT_DIR "/tv_protocol", "fixed_wireguard");
  click("tv-protocol-vless");
  ASSERT_TRUE(QTest::qWaitFor([&] { return popped().size() == 1; }));
  // The answer has travelled through a JavaScript array by now, so this also checks that the
  // choice survives the trip through QML and back.
  const auto choice = TvProtocolChoice::fromVariant(popped().front());
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->protocol, P::vless);
}

TEST_F(TvProtocolScreen, AutomaticTakesTheFocusAndRemoteKeysChooseARow) {
  TvProtocolPageModel model(kList, P::tolvanOrvix, true, false);
  ASSERT_NO_FATAL_FAILURE(openWith(model));
  QQuickItem* automatic = find("tv-protocol-auto");
  ASSERT_NE(automatic, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return automatic->hasActiveFocus(); }));
  EXPECT_TRUE(automatic->property("selected").toBool());
  shoot(TOLVAN_SCREENSHOT_DIR "/tv_protocol", "automatic");
  // Down to the first protocol's row, then Select.
  QTest::keyClick(view_.get(), Qt::Key_Tab);
  // The key press is sent only once the row has the focus; an earlier Return would still go to the
  // automatic row.
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("tv-protocol-tolvan-orvix")->hasActiveFocus(); }));
  QTest::keyClick(view_.get(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return popped().size() == 1; }));
  const auto choice = TvProtocolChoice::fromVariant(popped().front());
  ASSERT_TRUE(choice);
  // Tapping the protocol in use is a real change while automatic is on: it goes from automatic to
  // fixed. With a fixed protocol the same tap would close the page without a result.
  EXPECT_EQ(choice->protocol, P::tolvanOrvix) << "the protocol in use, now fixed";
}

}  // namespace
}  // namespace tolvan::app
