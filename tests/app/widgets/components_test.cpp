// Every component of the UI kit in a real offscreen window: each loads
// without a QML warning, behaves as its page expects, and is saved as a
// screenshot.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRawFont>
#include <QRegularExpression>
#include <QTest>
#include <map>
#include <set>

#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/app_lifecycle.h"
#include "app/services/client_diagnostics.h"
#include "app/services/my_api.h"
#include "app/services/notice_origin.h"
#include "app/services/outbound_links.h"
#include "app/utils/tv_device.h"
#include "app/widgets/app_dialogs.h"
#include "app/widgets/snack_bars.h"
#include "app/widgets/update/update_status_card.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/support/accessible_walk.h"
#include "tests/app/support/glyph_frames.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using services::TvDevice;

class ComponentsTest : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    TvDevice::adoptLaunchArguments({});
  }
  void TearDown() override {
    tolvan::testing::QmlViewFixture::TearDown();
    TvDevice::adoptLaunchArguments({});
  }
  QQuickView* load(const char* file, QSize size = {420, 760}) {
    return show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/") + file), size,
                [this](QQmlEngine& engine) {
                  installWidgets(engine);
                  engine.rootContext()->setContextProperty(
                      "currentOrigin", services::NoticeOrigin::capture(&holder_));
                  engine.rootContext()->setContextProperty(
                      "staleOrigin",
                      new services::NoticeOrigin(services::MyAPI::accountRevision().value() - 1,
                                                 QString(), nullptr, &holder_));
                });
  }
  // The updater's card over a dark page, showing `card`.
  void showUpdateCard(UpdateStatusCardModel& card) {
    show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/update_card.qml")), {420, 760},
         [&](QQmlEngine& engine) {
           installWidgets(engine);
           engine.rootContext()->setContextProperty("cardModel", &card);
         });
  }
  static int countEvents(const std::string& name, const std::string& control) {
    int n = 0;
    for (const auto& e : ::tolvan::testing::recordedEvents())
      n += e.name == name && e.fields["control"] == control;
    return n;
  }
  QObject holder_;
  QImage shoot(const char* name) { return QmlViewFixture::shoot(WIDGETS_SCREENSHOT_DIR, name); }
  // Where the look is the point: the picture against its kept reference.
  QImage looksLike(const char* name) {
    return expectReferencePicture(WIDGETS_SCREENSHOT_DIR, WIDGETS_REFERENCE_DIR, name);
  }
  int calls(const char* name) { return root()->property(name).toInt(); }
};

TEST_F(ComponentsTest, FocusRingFollowsTheFocus) {
  load("focus.qml");
  QQuickItem* first = find("firstButton");
  QQuickItem* second = find("secondButton");
  ASSERT_TRUE(first && second);
  first->forceActiveFocus(Qt::TabFocusReason);
  QTest::qWait(10);
  EXPECT_TRUE(find("firstRing")->property("focusInside").toBool());
  EXPECT_FALSE(find("secondRing")->property("focusInside").toBool());
  looksLike("tv_focus_ring");
  QTest::keyClick(view_.get(), Qt::Key_Tab);
  EXPECT_FALSE(find("firstRing")->property("focusInside").toBool());
  EXPECT_TRUE(find("secondRing")->property("focusInside").toBool());
}

// The kit's text fields, the labelled one plain or hiding what is typed and
// the plain one of the sheets: a Tab stop announced by its label (its hint
// without one) that wears the focus ring on the desktop.
TEST_F(ComponentsTest, TextFieldsAreNamedTabStopsWithARing) {
  load("fields.qml");
  for (const std::string& unnamed : tolvan::testing::unnamedFocusableControls(*view_))
    ADD_FAILURE() << "unnamed: " << unnamed;
  const auto walk = tolvan::testing::keyboardWalk(*view_);
  ASSERT_EQ(walk.stops.size(), 4u);
  for (const auto& stop : walk.stops) EXPECT_TRUE(stop.ring) << stop.name;
  EXPECT_TRUE(walk.unreached.empty());
}

// A link inside a text is no Tab stop, so the walk counts it as a control
// Tab never reaches; the kit's linked text makes each link a named stop
// with its ring, in reading order, that Space follows.
TEST_F(ComponentsTest, LinksInATextAreTabStopsOnlyInTheKitsLinkedText) {
  load("links.qml");
  auto walk = tolvan::testing::keyboardWalk(*view_);
  EXPECT_EQ(walk.unreached, std::vector<std::string>{"inlineLinks"});
  root()->setProperty("inline", false);
  walk = tolvan::testing::keyboardWalk(*view_);
  EXPECT_TRUE(walk.unreached.empty()) << walk.unreached.front();
  for (const std::string& unnamed : tolvan::testing::unnamedFocusableControls(*view_))
    ADD_FAILURE() << "unnamed: " << unnamed;
  std::vector<std::string> names;
  for (const auto& stop : walk.stops) {
    names.push_back(stop.name.substr(0, stop.name.find(' ')));
    EXPECT_TRUE(stop.ring) << stop.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"primaryTextButtonControl", "terms-terms-of-use",
                                             "terms-privacy-policy"}));
  EXPECT_TRUE(tolvan::testing::readingOrderBreaks(walk.stops).empty());
  QQuickItem* policy = find("terms-privacy-policy");
  for (int tab = 0; tab < 5 && !policy->isAncestorOf(view_->activeFocusItem()); ++tab)
    QTest::keyClick(view_.get(), Qt::Key_Tab);
  ASSERT_TRUE(policy->isAncestorOf(view_->activeFocusItem()));
  QTest::keyClick(view_.get(), Qt::Key_Space);
  EXPECT_EQ(root()->property("used").toString(), "privacy-policy");
  // The line the policy stands alone on is centred in the width.
  EXPECT_NEAR(tolvan::testing::sceneRect(policy).center().x(), 200, 2);
  shoot("linked_text");
}

TEST_F(ComponentsTest, FocusableActivatesWithKeysAndRepeats) {
  load("focus.qml");
  QQuickItem* area = find("focusableArea");
  area->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(area->hasActiveFocus());
  EXPECT_TRUE(area->property("highlighted").toBool());
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space, Qt::Key_Select})
    QTest::keyClick(view_.get(), key);
  QTest::keyClick(view_.get(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(calls("activations"), 4);
  QTest::keyClick(view_.get(), Qt::Key_Return, Qt::ControlModifier);  // not a plain key
  EXPECT_EQ(calls("activations"), 4);
  // Held down: each repeat activates again.
  for (int i = 0; i < 3; ++i) QTest::keyPress(view_.get(), Qt::Key_Return, Qt::NoModifier, -1);
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
  QCoreApplication::sendEvent(area, &repeat);
  EXPECT_EQ(calls("activations"), 8);
  QTest::keyRelease(view_.get(), Qt::Key_Return);

  QQuickItem* inert = find("inertArea");
  EXPECT_FALSE(inert->isEnabled());
  inert->forceActiveFocus(Qt::TabFocusReason);
  EXPECT_FALSE(inert->hasActiveFocus());
  EXPECT_FALSE(find("inertArea")->property("highlighted").toBool());
}

TEST_F(ComponentsTest, AutofocusOnlyInTvMode) {
  load("autofocus.qml");
  EXPECT_FALSE(find("autofocusArea")->hasActiveFocus());
  TvDevice::adoptLaunchArguments({"--television"});
  load("autofocus.qml");
  EXPECT_TRUE(find("autofocusArea")->hasActiveFocus());
  EXPECT_FALSE(find("inertAutofocus")->hasActiveFocus());
}

TEST_F(ComponentsTest, TvShellNarrowsAndInsetsThePage) {
  struct Case {
    bool tv;
    QSize screen;
    double width, padding;
  } cases[] = {
      {true, {1920, 1080}, 560, 54}, {true, {500, 800}, 450, 40}, {false, {1920, 1080}, 1920, 0}};
  for (const auto& c : cases) {
    TvDevice::adoptLaunchArguments(c.tv ? std::vector<std::string>{"--television"}
                                        : std::vector<std::string>{});
    load("shell.qml", c.screen);
    QQuickItem* page = find("tvShellPage");
    EXPECT_EQ(page->width(), c.width);
    EXPECT_EQ(page->x(), (c.screen.width() - c.width) / 2);
    EXPECT_EQ(root()->property("pageTop").toDouble(), c.padding);
    EXPECT_EQ(root()->property("pageBottom").toDouble(), c.padding);
    EXPECT_EQ(root()->property("bottomInset").toDouble(), c.padding);
    if (c.tv && c.screen.width() == 1920) shoot("tv_shell");
  }
  // Arrow Down and Up move the focus between the page's controls in TV mode.
  TvDevice::adoptLaunchArguments({"--television"});
  load("shell.qml", {1920, 1080});
  find("shellFirst")->forceActiveFocus();
  QTest::keyClick(view_.get(), Qt::Key_Down);
  EXPECT_TRUE(find("shellSecond")->hasActiveFocus());
  QTest::keyClick(view_.get(), Qt::Key_Up);
  EXPECT_TRUE(find("shellFirst")->hasActiveFocus());
}

TEST_F(ComponentsTest, ButtonsAndTexts) {
  services::ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
  ::tolvan::testing::clearRecordedEvents();
  load("buttons.qml", {420, 1200});
  looksLike("buttons_and_texts");

  // A long primary label shrinks onto one line instead of wrapping or cutting.
  QQuickItem* label = find("primaryLong")->findChild<QQuickItem*>("primaryTextButtonLabel");
  EXPECT_EQ(label->property("lineCount").toInt(), 1);
  EXPECT_LE(label->property("contentWidth").toDouble(), label->width());
  EXPECT_LT(label->property("fontInfo").value<QFont>().pixelSize(), 16);
  EXPECT_EQ(label->property("text").toString(), "CONTINUE WITH THE ANNUAL PLAN AND SAVE MORE");

  // The primary buttons record "ui_action" and call back.
  click("primaryLong");
  EXPECT_EQ(calls("primaryCalls"), 1);
  EXPECT_EQ(countEvents("ui_action", "primary_text_button"), 1);
  click("iconButton");
  EXPECT_EQ(countEvents("ui_action", "primary_icon_button"), 1);

  // The badge stays while the title keeps 40 % of the line, else it goes.
  EXPECT_TRUE(find("productRoomy")->findChild<QQuickItem*>("productBadge")->isVisible());
  EXPECT_FALSE(find("productCramped")->findChild<QQuickItem*>("productBadge")->isVisible());
  click("productCramped");
  EXPECT_EQ(calls("productCalls"), 1);

  // Without a callback: faded, disabled, and a missing icon keeps its space.
  QQuickItem* disabled = find("iconButtonDisabled");
  auto* control = disabled->findChild<QQuickItem*>("textByIconControl");
  EXPECT_FALSE(control->isEnabled());
  const QColor fill =
      disabled->findChild<QQuickItem*>("textByIconBackground")->property("color").value<QColor>();
  EXPECT_NEAR(fill.alphaF(), 0.55, 0.01);
  const QColor text =
      disabled->findChild<QQuickItem*>("textByIconLabel")->property("color").value<QColor>();
  EXPECT_NEAR(text.alphaF(), 0.45, 0.01);
  QQuickItem* leading = disabled->findChild<QQuickItem*>("textByIconLeading");
  EXPECT_TRUE(leading->isVisible());
  EXPECT_EQ(leading->width(), 22);
  EXPECT_EQ(leading->height(), 22);

  // A tile ends with its text column unless it has a trailing part.
  EXPECT_FALSE(find("tilePlain")->findChild<QQuickItem*>("tileChevron")->isVisible());
  EXPECT_FALSE(find("tilePlain")->findChild<QQuickItem*>("tileTrailing")->isVisible());
  EXPECT_TRUE(find("tileArrow")->findChild<QQuickItem*>("tileChevron")->isVisible());
  EXPECT_GT(find("tilePlain")->findChild<QQuickItem*>("tileTitle")->width(), 40);

  // An address of spaces shows nothing; a real one is trimmed.
  EXPECT_FALSE(find("ipv6Blank")->isVisible());
  EXPECT_EQ(find("ipv6Blank")->implicitWidth(), 0);
  EXPECT_EQ(find("ipv6Blank")->implicitHeight(), 0);
  EXPECT_TRUE(find("ipv6")->isVisible());
}

TEST_F(ComponentsTest, RedBodyTextReportsItsNotice) {
  ::tolvan::testing::clearRecordedEvents();
  load("buttons.qml", {420, 1600});
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return find("redNotice")
            ->property("impression")
            .value<QObject*>()
            ->property("reported")
            .toBool();
      },
      2000));
  QTest::qWait(100);
  std::vector<std::string> reasons;
  for (const auto& e : ::tolvan::testing::recordedEvents()) {
    if (e.name != "ui_notice_shown") continue;
    reasons.push_back(e.properties["reason"]);
    EXPECT_EQ(e.properties["severity"], "error");
    EXPECT_EQ(e.properties["presentation"], "inline");
    EXPECT_EQ(e.properties["ok"], false);
    EXPECT_EQ(e.properties["screen"], "unknown");
  }
  // The red text reports once; a stale origin, a predicate that says no and
  // a text that is no notice report nothing.
  EXPECT_EQ(reasons, std::vector<std::string>{"visible_error_text"});
  EXPECT_FALSE(
      find("staleNotice")->property("tracksNotice").toBool() &&
      find("staleNotice")->property("impression").value<QObject*>()->property("reported").toBool());
  EXPECT_FALSE(find("plainText")->property("tracksNotice").toBool());
}

// A notice reports once it really shows: not below a list's fold, inside a
// hidden parent, in a transparent fade or above the window's top edge; then
// once per identity, "ok" only for information.
TEST_F(ComponentsTest, NoticesReportOnceTheyReallyShow) {
  ::tolvan::testing::clearRecordedEvents();
  load("impressions.qml");
  const auto reasons = [] {
    std::vector<std::string> out;
    for (const auto& e : ::tolvan::testing::recordedEvents())
      if (e.name == "ui_notice_shown") out.push_back(e.properties["reason"]);
    return out;
  };
  const auto last = [](const std::string& reason) {
    nlohmann::ordered_json found;
    for (const auto& e : ::tolvan::testing::recordedEvents())
      if (e.name == "ui_notice_shown" && e.properties["reason"] == reason) found = e.properties;
    return found;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasons().size() == 2; }, 5'000));
  const auto frames = [&](int n) {
    int drawn = 0;
    const auto link = QObject::connect(view_.get(), &QQuickWindow::frameSwapped, [&] {
      ++drawn;
      view_->update();
    });
    view_->update();
    EXPECT_TRUE(QTest::qWaitFor([&] { return drawn >= n; }, 5'000));
    QObject::disconnect(link);
  };
  frames(4);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"top_edge", "keyed_error"}))
      << "only the one-pixel line at the top and the keyed text show";
  EXPECT_EQ(last("top_edge")["ok"], true);
  EXPECT_EQ(last("keyed_error")["ok"], false);
  EXPECT_EQ(last("keyed_error")["screen"], "ImpressionsPage");
  EXPECT_TRUE(last("keyed_error").contains("session_id")) << "the diagnostic context";

  root()->property("list").value<QQuickItem*>()->setProperty("contentY", 1400);
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasons().size() == 3; }, 5'000));
  EXPECT_EQ(reasons().back(), "visible_error_text");
  root()->property("hider").value<QQuickItem*>()->setVisible(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasons().size() == 4; }, 5'000));
  root()->property("fade").value<QQuickItem*>()->setOpacity(0.5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasons().size() == 5; }, 5'000));
  EXPECT_EQ(reasons().back(), "fading_notice");
  EXPECT_EQ(last("fading_notice")["ok"], false);

  // The same identity again reports nothing; a new one reports once more.
  root()->setProperty("errorKey", "first");
  frames(4);
  EXPECT_EQ(reasons().size(), 5u);
  root()->setProperty("errorKey", "second");
  ASSERT_TRUE(QTest::qWaitFor([&] { return reasons().size() == 6; }, 5'000));
  EXPECT_EQ(reasons().back(), "keyed_error");
  frames(4);
  EXPECT_EQ(reasons().size(), 6u);
}

TEST_F(ComponentsTest, ConfirmDialogAnswers) {
  enum class Act { confirm, cancel, escape, outside };
  struct Case {
    const char* name;
    ConfirmDialogOptions options;
    Act act;
    std::optional<bool> result;
    int uiActions;
    const char* cancelLabel;
  } cases[] = {
      {"confirm_normal", {}, Act::confirm, true, 1, "Cancel"},
      {"confirm_danger", {std::nullopt, true, true}, Act::confirm, true, 0, "Cancel"},
      {"confirm_cancel_text",
       {QString("Keep my VPN"), false, true},
       Act::cancel,
       false,
       0,
       "Keep my VPN"},
      {"confirm_escape", {}, Act::escape, std::nullopt, 0, "Cancel"},
      {"confirm_no_cancel", {std::nullopt, false, false}, Act::outside, std::nullopt, 0, nullptr},
  };
  load("host.qml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services::ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
    auto answer =
        showAppConfirmDialog(root(), "The VPN and its settings are removed from this account.",
                             "delete-vpn-confirm", "Delete VPN", "Delete this VPN?", c.options);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("appConfirmDialog") != nullptr; }, 2000));
    QTest::qWait(300);  // the opening transition
    EXPECT_EQ(find("appConfirmTitle")->property("text").toString(), "Delete this VPN?");
    ASSERT_NE(find("delete-vpn-confirm"), nullptr);
    EXPECT_EQ(find("appConfirmCancel")->isVisible(), c.cancelLabel != nullptr);
    if (c.cancelLabel) {
      EXPECT_EQ(find("appConfirmCancelLabel")->property("text").toString(), c.cancelLabel);
    }
    if (c.act == Act::confirm || c.act == Act::outside) shoot(c.name);
    switch (c.act) {
      case Act::confirm:
        click("delete-vpn-confirm");
        break;
      case Act::cancel:
        click("appConfirmCancel");
        break;
      case Act::escape:
        QTest::keyClick(view_.get(), Qt::Key_Escape);
        break;
      case Act::outside:
        QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        break;
    }
    EXPECT_EQ(async::waitFor(std::move(answer)), c.result);
    EXPECT_EQ(countEvents("ui_action", "primary_text_button"), c.uiActions);
    EXPECT_TRUE(QTest::qWaitFor([&] { return find("appConfirmDialog") == nullptr; }, 2000));
  }
}

TEST_F(ComponentsTest, RuProtocolWarningAnswers) {
  struct Case {
    bool coreSelected;
    const char* press;  // nullptr: a tap outside
    std::optional<bool> result;
    const char* keepLabel;
  } cases[] = {
      {true, "ru-protocol-warning-keep-orvix", false, "Keep Orvix"},
      {false, "ru-protocol-warning-continue", true, "Switch to Orvix"},
      {false, nullptr, std::nullopt, "Switch to Orvix"},
  };
  load("host.qml");
  for (const auto& c : cases) {
    auto answer = showRuProtocolWarningDialog(root(), c.coreSelected);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("ru-protocol-warning") != nullptr; }, 2000));
    QTest::qWait(300);
    EXPECT_EQ(find("ruProtocolWarningKeepLabel")->property("text").toString(), c.keepLabel);
    if (c.coreSelected) shoot("ru_protocol_warning");
    if (c.press) {
      click(c.press);
    } else {
      QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    }
    EXPECT_EQ(async::waitFor(std::move(answer)), c.result);
    EXPECT_TRUE(QTest::qWaitFor([&] { return find("ru-protocol-warning") == nullptr; }, 2000));
  }
}

TEST_F(ComponentsTest, AppBarFadesIntoGlassWhenScrolledUnder) {
  load("appbar.qml");
  QQuickItem* bar = find("bar");
  auto* state = bar->property("backdrop").value<QQuickItem*>()->property("state").value<QObject*>();
  auto* flick = find("pageFlick");
  auto glass = [&] {
    return std::tuple{state->property("blurSigma").toDouble(),
                      state->property("sliceOpacity").toDouble(),
                      state->property("hairlineOpacity").toDouble()};
  };
  // At rest: no blur, no hairline, an opaque slice copying the page background.
  EXPECT_EQ(glass(), std::tuple(0.0, 1.0, 0.0));
  EXPECT_TRUE(bar->findChild<QQuickItem*>("tolvanBarSliceImage")->isVisible());
  EXPECT_EQ(bar->findChild<QQuickItem*>("tolvanBarSliceImage")->property("status").toInt(), 1);
  QImage rest = looksLike("app_bar_rest");
  // The slice matches the background right under the bar's lower edge.
  const QColor above = rest.pixelColor(200, 54), below = rest.pixelColor(200, 58);
  EXPECT_LT(std::abs(above.lightness() - below.lightness()), 12);
  // The page and the slice draw the background 1:1 from a texture decoded at
  // the drawn size: a window redraws it whole on every frame.
  for (const char* name : {"primaryBackgroundImage", "tolvanBarSliceImage"}) {
    SCOPED_TRACE(name);
    auto* image = bar->window()->contentItem()->findChild<QQuickItem*>(name);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->implicitWidth(), image->width());
    EXPECT_NEAR(image->implicitHeight(), image->height(), 0.5);
  }

  flick->setProperty("contentY", 1);
  EXPECT_TRUE(state->property("scrolledUnder").toBool());
  // It fades rather than jumps.
  EXPECT_LT(state->property("fade").toDouble(), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->property("fade").toDouble() == 1; }, 1000));
  // The tests' windows render in software, which draws no blur: the bar
  // takes the plain slice there, and the blur itself draws no layer.
  EXPECT_FALSE(state->property("blurAvailable").toBool());
  EXPECT_EQ(glass(), std::tuple(0.0, 0.92, 1.0));
  EXPECT_FALSE(bar->findChild<QQuickItem*>("tolvanBarBlur")->isVisible());
  flick->setProperty("contentY", 80);
  looksLike("app_bar_scrolled");
  // Where the window's renderer can blur, the glass is a blur under a thinner slice.
  state->setProperty("blurAvailable", true);
  EXPECT_EQ(glass(), std::tuple(12.0, 0.48, 1.0));
  EXPECT_FALSE(bar->findChild<QQuickItem*>("tolvanBarBlur")->isVisible());
  state->setProperty("blurAvailable", false);

  // Overscroll past the top counts as not scrolled under.
  flick->setProperty("contentY", -30);
  EXPECT_FALSE(state->property("scrolledUnder").toBool());
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->property("fade").toDouble() == 0; }, 1000));
  EXPECT_EQ(glass(), std::tuple(0.0, 1.0, 0.0));

  // A horizontal list never changes its bar.
  auto* sidewaysState = find("sidewaysBar")
                            ->property("backdrop")
                            .value<QQuickItem*>()
                            ->property("state")
                            .value<QObject*>();
  find("sidewaysList")->setProperty("contentX", 200);
  find("sidewaysList")->setProperty("contentY", 5);
  EXPECT_FALSE(sidewaysState->property("scrolledUnder").toBool());

  // A backdrop colour replaces the slice; outside a background it is the base colour.
  auto fillOf = [&](const char* name) {
    QQuickItem* fill = find(name)->findChild<QQuickItem*>("tolvanBarSliceFill");
    return fill->isVisible() ? fill->property("color").value<QColor>() : QColor();
  };
  EXPECT_EQ(fillOf("colourBar"), QColor("#123456"));
  EXPECT_EQ(fillOf("outsideBar"), QColor("#0a1220"));
  EXPECT_FALSE(find("bar")->findChild<QQuickItem*>("tolvanBarSliceFill")->isVisible());

  // The home bar: its trigger shrinks to the room the actions leave; a tap calls back.
  QQuickItem* trigger = find("homeTrigger");
  EXPECT_LT(trigger->parentItem()->scale(), 1);
  EXPECT_EQ(find("homeBar")->implicitHeight(), 56);
  QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 728));
  EXPECT_EQ(calls("barTaps"), 1);
}

TEST_F(ComponentsTest, AppBarInTvModeNeverBlurs) {
  TvDevice::adoptLaunchArguments({"--television"});
  load("appbar.qml");
  auto* state =
      find("bar")->property("backdrop").value<QQuickItem*>()->property("state").value<QObject*>();
  // As in a window that can blur: a television still never does.
  state->setProperty("blurAvailable", true);
  find("pageFlick")->setProperty("contentY", 40);
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->property("fade").toDouble() == 1; }, 1000));
  EXPECT_EQ(state->property("blurSigma").toDouble(), 0);
  EXPECT_DOUBLE_EQ(state->property("sliceOpacity").toDouble(), 0.92);
  looksLike("app_bar_tv_scrolled");
}

TEST_F(ComponentsTest, BlurPageClosesOnceAndOnlyWhenOnTop) {
  load("blurpage.qml");
  QQuickItem* stack = root();
  auto depth = [&] { return stack->property("depth").toInt(); };
  QMetaObject::invokeMethod(stack, "showBlur");
  ASSERT_EQ(depth(), 2);
  looksLike("blur_page");
  // A tap closes it at once; its timer then finds it gone.
  QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 380));
  EXPECT_EQ(depth(), 1);
  QTest::qWait(400);
  EXPECT_EQ(depth(), 1);
  // Left alone it closes by itself.
  QMetaObject::invokeMethod(stack, "showBlur");
  EXPECT_TRUE(QTest::qWaitFor([&] { return depth() == 1; }, 1500));
  // With another page above it, the timer leaves both in place.
  QMetaObject::invokeMethod(stack, "showBlur");
  QMetaObject::invokeMethod(stack, "showOther");
  QTest::qWait(500);
  EXPECT_EQ(depth(), 3);
}

TEST_F(ComponentsTest, AppBarImpliesBackOnlyWithAPageToGoBackTo) {
  load("blurpage.qml");
  QQuickItem* stack = root();
  EXPECT_FALSE(find("homeBar")->property("showsBack").toBool());
  QMetaObject::invokeMethod(stack, "showBarPage");
  ASSERT_EQ(stack->property("depth").toInt(), 2);
  QQuickItem* bar = find("pageBar");
  ASSERT_TRUE(bar->property("showsBack").toBool());
  shoot("app_bar_back");
  click("tolvanAppBarBack");
  EXPECT_EQ(stack->property("depth").toInt(), 1);
}

TEST_F(ComponentsTest, OtherSharedComponents) {
  std::vector<QUrl> opened;
  bool browserAnswers = false;
  urlOpener() = [&](const QUrl& url) {
    opened.push_back(url);
    return browserAnswers;
  };
  load("kit.qml", {420, 1300});
  looksLike("shared_components");
  EXPECT_NEAR(find("logo")->width(), 64 * 158.0 / 211, 0.01);

  // An obscured field shows a dot for each character; Enter submits the text.
  QQuickItem* password = find("passwordField")->property("input").value<QQuickItem*>();
  EXPECT_EQ(password->property("displayText").toString(), QString(6, QChar(0x2022)));
  QQuickItem* email = find("emailField")->property("input").value<QQuickItem*>();
  email->forceActiveFocus();
  for (char c : std::string("a@b.c")) QTest::keyClick(view_.get(), c);
  QTest::keyClick(view_.get(), Qt::Key_Return);
  EXPECT_EQ(root()->property("submitted").toString(), "a@b.c");

  // The timeline: today, the day before the charge, the charge date.
  auto step = [&](int i) {
    return find(QString("trialStep%1").arg(i))->property("text").toString();
  };
  EXPECT_TRUE(step(0).contains("Today"));
  EXPECT_TRUE(step(1).contains(QString("March") + QChar(0x00A0) + "14")) << step(1).toStdString();
  EXPECT_TRUE(step(2).contains(QString("March") + QChar(0x00A0) + "15"));
  EXPECT_TRUE(step(2).contains("$9.99 for 1 month"));

  // The review button opens the profile; a refusal shows the failure message.
  click("trustpilotOpen");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return find("snackBarText") && find("snackBarText")->isVisible(); }, 2000));
  EXPECT_EQ(find("snackBarText")->property("text").toString(),
            "The review page could not be opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].scheme(), "https");
  shoot("review_card_failure");
  urlOpener() = {};
}

// A bar with an action stays until its action is used or it is closed; the
// action runs once, and never after the bar was closed.
TEST_F(ComponentsTest, ASnackBarWithAnActionStaysUntilUsedOrClosed) {
  ::tolvan::testing::clearRecordedEvents();
  load("snack_bar.qml");
  int used = 0;
  auto showFixBar = [&] {
    SnackBars::instance().showWithAction("The tunnel carries nothing", "tunnel-health-notice",
                                         "tunnel_health_warning", "warning", "svc-1",
                                         {"Fix", "bar-fix", [&] { ++used; }});
  };
  auto shownBar = [&] { return find("bar-fix") && find("bar-fix")->isVisible(); };
  showFixBar();
  ASSERT_TRUE(QTest::qWaitFor(shownBar, 2000));
  auto* timer = view_->findChild<QObject*>("snackBarTimer");
  if (!timer) timer = root()->findChild<QObject*>("snackBarTimer");
  ASSERT_NE(timer, nullptr);
  EXPECT_FALSE(timer->property("running").toBool()) << "no timer closes it";
  ASSERT_TRUE(QTest::qWaitFor(
      [] {
        for (const auto& e : ::tolvan::testing::recordedEvents())
          if (e.name == "ui_notice_shown" && e.fields.value("reason", "") == "tunnel_health_warning")
            return e.fields.value("service_id", "") == "svc-1";
        return false;
      },
      5000));
  looksLike("snack_bar_action");
  click("bar-fix");
  EXPECT_EQ(used, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shownBar(); }, 2000));

  showFixBar();
  ASSERT_TRUE(QTest::qWaitFor(shownBar, 2000));
  click("snack-bar-close");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shownBar(); }, 2000));
  EXPECT_TRUE(SnackBars::instance().actionLabel().isEmpty()) << "the closed bar's action is dropped";
  EXPECT_EQ(used, 1);

  // A plain bar after it is closed by its timer.
  SnackBars::instance().show("Saved");
  EXPECT_TRUE(timer->property("running").toBool());
}

TEST_F(ComponentsTest, InteractionsAreClassified) {
  services::ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
  services::ClientDiagnostics::resetInteractionsForTesting();
  services::ClientDiagnostics::setScreen("Diagnostics");
  load("interactions.qml");
  auto records = [] {
    std::vector<std::string> out;
    for (const auto& e : ::tolvan::testing::recordedEvents()) {
      if (e.name == "ui_interaction" && !e.fields.contains("aggregated")) {
        out.push_back(e.fields.value("kind", "") + "/" + e.fields.value("action", "") + "/" +
                      e.fields.value("control", ""));
      }
    }
    return out;
  };
  click("diagButton");
  click("diagSwitch");
  click("diagField");  // inside a pressable card: still a text field
  click("diagFocusable");
  QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier,
                    QPoint(380, 700));  // nothing there
  EXPECT_EQ(records(), (std::vector<std::string>{"mouse/tap/button", "mouse/tap/toggle",
                                                 "mouse/tap/text_field", "mouse/tap/button"}));
  // Typing Enter in the text field is input; Tab is navigation; Space on a
  // focused button is an activation of a button.
  QTest::keyClick(view_.get(), Qt::Key_Return);
  QTest::keyClick(view_.get(), Qt::Key_A);
  find("diagButton")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(view_.get(), Qt::Key_Tab);
  find("diagButton")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(view_.get(), Qt::Key_Space);
  EXPECT_EQ(records().back(), "keyboard/activation/button");

  services::ClientDiagnostics::setScreen("Elsewhere");
  std::map<std::string, int> counted;
  for (const auto& e : ::tolvan::testing::recordedEvents()) {
    if (e.fields.contains("aggregated")) {
      counted[e.fields.value("kind", "") + "/" + e.fields.value("action", "")] =
          e.fields["occurrence_count"];
    }
  }
  EXPECT_EQ(counted,
            (std::map<std::string, int>{
                {"mouse/pointer_down", 1}, {"keyboard/input", 2}, {"keyboard/navigation", 1}}));
  services::ClientDiagnostics::resetInteractionsForTesting();
}

TEST_F(ComponentsTest, EveryComponentLoadsOnItsOwn) {
  load("host.qml");
  const QStringList files = QDir(":/Tolvan/Widgets").entryList({"*.qml"}, QDir::Files, QDir::Name);
  ASSERT_GE(files.size(), 40);
  for (const QString& file : files) {
    if (file == "Theme.qml") continue;  // a singleton
    QQmlComponent component(view_->engine(), QUrl("qrc:/Tolvan/Widgets/" + file));
    QObject* object = component.createWithInitialProperties(
        {{"parent", QVariant::fromValue(root())}}, view_->engine()->rootContext());
    EXPECT_NE(object, nullptr) << file.toStdString() << ": "
                               << component.errorString().toStdString();
    QTest::qWait(5);
    delete object;
  }
}

// The update card's pills are filled buttons with their icon, and run their action.
TEST_F(ComponentsTest, UpdatePillsAreFilledAndCarryTheirIcons) {
  UpdateStatusCardModel card;
  int retried = 0;
  card.onRetry = [&] { ++retried; };
  UpdateState failed;
  failed.phase = UpdatePhase::failed;
  card.show(failed, QStringLiteral("1.4.0+57"), true);
  showUpdateCard(card);
  QQuickItem* pill = find("update-card-retry");
  ASSERT_NE(pill, nullptr);
  ASSERT_TRUE(pill->isVisible());
  ASSERT_NE(find("update-pill-icon"), nullptr);
  ASSERT_TRUE(find("update-pill-icon")->isVisible()) << "the retry pill carries its icon";
  EXPECT_EQ(find("update-pill-icon")->property("name").toString(), "refresh");
  const QImage image = looksLike("update_card_failed");
  // Filled: above its label the pill shows the accent, not the card behind it.
  const qreal ratio = image.devicePixelRatio();
  const QPointF top = pill->mapToScene({pill->width() / 2, 3});
  const QColor fill = image.pixelColor(int(top.x() * ratio), int(top.y() * ratio));
  EXPECT_TRUE(fill.blue() > 180 && fill.red() < 120) << fill.name().toStdString();
  QTest::mouseClick(view_.get(), Qt::LeftButton, {},
                    pill->mapToScene({pill->width() / 2, pill->height() / 2}).toPoint());
  EXPECT_EQ(retried, 1);
}

// The download's progress bar shows the accent on a dark track and its
// spinner is light; the default style drew a white strip across the dark card
// and a dark arc on it.
TEST_F(ComponentsTest, TheUpdateDownloadsProgressAndSpinnerReadOnTheDarkCard) {
  UpdateStatusCardModel card;
  UpdateState downloading;
  downloading.phase = UpdatePhase::downloading;
  downloading.received = 30;
  downloading.total = 100;
  card.show(downloading, QStringLiteral("1.4.0+57"), true);
  showUpdateCard(card);
  QQuickItem* bar = find("update-card-progress");
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(bar->isVisible());
  ASSERT_TRUE(tolvan::testing::placedMiddle(bar).has_value());
  const QImage image = looksLike("update_card_downloading");
  const qreal ratio = image.devicePixelRatio();
  const auto at = [&](qreal share) {
    const QPointF p = bar->mapToScene({bar->width() * share, bar->height() / 2});
    return image.pixelColor((p * ratio).toPoint());
  };
  EXPECT_LT(at(0.9).lightness(), 80)
      << "the track past the progress, " << at(0.9).name().toStdString();
  EXPECT_TRUE(at(0.1).blue() > 180 && at(0.1).red() < 120) << at(0.1).name().toStdString();
  // The badge's spinner is light on the dark card, not the default style's dark arc.
  QQuickItem* spinner = find("update-card-spinner");
  ASSERT_NE(spinner, nullptr);
  ASSERT_TRUE(spinner->isVisible());
  // The colour the style's spinner draws its arc in.
  auto* arc = spinner->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(arc, nullptr);
  EXPECT_GT(arc->property("color").value<QColor>().lightness(), 200)
      << arc->property("color").value<QColor>().name().toStdString();
}

// Every letter of every language's texts has a font the program finds (the
// system's and the app's own): without one the Chinese interface, and the
// language page's "中文", drew as empty boxes.
TEST(AppFonts, EveryLanguagesTextsHaveAFont) {
  const QString assets = QStringLiteral(TOLVAN_APP_QML_DIR "assets/");
  for (QDirIterator fonts(assets + "fonts", {QStringLiteral("*.ttf")}, QDir::Files,
                          QDirIterator::Subdirectories);
       fonts.hasNext();)
    ASSERT_GE(QFontDatabase::addApplicationFont(fonts.next()), 0) << fonts.filePath().toStdString();
  std::vector<QRawFont> fonts;
  for (const QString& family : QFontDatabase::families())
    if (QRawFont font = QRawFont::fromFont(QFont(family)); font.isValid()) fonts.push_back(font);
  std::set<char32_t> missing;
  QStringList where;  // the first text of each missing letter
  int files = 0;
  for (QDirIterator it(assets + "translations", {QStringLiteral("*.json")}, QDir::Files,
                       QDirIterator::Subdirectories);
       it.hasNext();) {
    QFile file(it.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    ++files;
    const QJsonObject texts = QJsonDocument::fromJson(file.readAll()).object();
    for (auto text = texts.begin(); text != texts.end(); ++text)
      for (const char32_t c : text.value().toString().toUcs4()) {
        if (c < 0x80 || QChar::category(c) == QChar::Other_Format || missing.count(c)) continue;
        if (std::none_of(fonts.begin(), fonts.end(),
                         [c](const QRawFont& f) { return f.supportsCharacter(uint(c)); })) {
          missing.insert(c);
          if (where.size() < 10)
            where << QDir(assets).relativeFilePath(it.filePath()) + " " + text.key() + ": U+" +
                         QString::number(uint(c), 16).toUpper();
        }
      }
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " letters without a font, first in\n"
                               << where.join('\n').toStdString();
  EXPECT_GE(files, 100);
}

// Each symbol the app's QML (and, with `cpp`, its C++, which hands some to
// the QML) writes as a character or a \u escape, with the first file it is in.
std::map<char32_t, QString> appSymbols(bool cpp) {
  // Symbols only: letters and punctuation of the scripts come with the
  // languages' own fonts.
  const auto symbol = [](char32_t c) { return (c >= 0x2100 && c < 0x2e00) || c >= 0x1f000; };
  static const QRegularExpression escape(
      R"(\\u\{([0-9A-Fa-f]+)\}|\\u([dD][89abAB][0-9A-Fa-f]{2})\\u([dD][c-fC-F][0-9A-Fa-f]{2})|\\u([0-9A-Fa-f]{4}))");
  std::map<char32_t, QString> found;
  QStringList kinds{QStringLiteral("*.qml")};
  if (cpp) kinds << QStringLiteral("*.cpp");
  QDirIterator it(QStringLiteral(TOLVAN_APP_QML_DIR), kinds, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    std::vector<char32_t> seen;
    for (const char32_t c : text.toUcs4()) seen.push_back(c);
    for (auto m = escape.globalMatch(text); m.hasNext();) {
      const auto e = m.next();
      const auto hex = [&e](int group) { return e.captured(group).toUInt(nullptr, 16); };
      if (e.hasCaptured(1)) {
        seen.push_back(hex(1));
      } else if (e.hasCaptured(2)) {
        seen.push_back(0x10000 + ((hex(2) - 0xd800) << 10) + (hex(3) - 0xdc00));
      } else {
        seen.push_back(hex(4));
      }
    }
    for (const char32_t c : seen)
      if (symbol(c)) found.emplace(c, it.fileName());
  }
  return found;
}

// Every symbol the app draws as text has a font the program finds: a
// symbol no font has shows as an empty box, as the copy icon, the lock and
// the gift did on a stock Debian desktop, which has no emoji font.
TEST(AppSymbols, EverySymbolTheQmlDrawsHasAFont) {
  std::vector<QRawFont> fonts;
  for (const QString& family : QFontDatabase::families())
    if (QRawFont font = QRawFont::fromFont(QFont(family)); font.isValid()) fonts.push_back(font);
  ASSERT_FALSE(fonts.empty());
  const auto drawn = [&](char32_t c) {
    return std::any_of(fonts.begin(), fonts.end(),
                       [c](const QRawFont& f) { return f.supportsCharacter(uint(c)); });
  };
  const std::map<char32_t, QString> symbols = appSymbols(false);
  EXPECT_GE(symbols.size(), 50u);
  for (const auto& [c, file] : symbols)
    EXPECT_TRUE(drawn(c)) << file.toStdString() << ": U+"
                          << QString::number(uint(c), 16).toUpper().toStdString();
}

// Nor does one draw as an empty frame, which reads as a character no font
// has: the referral page's payout and spending buttons led with a hollow
// rectangle and a hollow square. The check knows a frame from a drawn box.
TEST(AppSymbols, NoSymbolDrawsAsAnEmptyFrame) {
  for (QDirIterator fonts(QStringLiteral(TOLVAN_APP_QML_DIR "assets/fonts"), {QStringLiteral("*.ttf")},
                          QDir::Files, QDirIterator::Subdirectories);
       fonts.hasNext();)
    ASSERT_GE(QFontDatabase::addApplicationFont(fonts.next()), 0);
  QFont font(QStringLiteral("Raleway"));
  font.setPixelSize(16);
  for (const auto& [text, framed] : {std::pair{"\u25ad", true}, std::pair{"\u25a2", true},
                                     std::pair{"\u25a1", true}, std::pair{"\u25a4", false},
                                     std::pair{"\u25a3", false}, std::pair{"\u2190", false},
                                     std::pair{"\u2713", false}, std::pair{"\u2302", false},
                                     std::pair{"\u25ce", false}, std::pair{"\u25cb", false}})
    EXPECT_EQ(!tolvan::testing::framedSymbols(QString::fromUtf8(text), font).isEmpty(), framed)
        << text;
  for (const auto& [c, file] : appSymbols(true)) {
    const QString one = QString::fromUcs4(&c, 1);
    EXPECT_TRUE(tolvan::testing::framedSymbols(one, font).isEmpty())
        << file.toStdString() << ": U+" << QString::number(uint(c), 16).toUpper().toStdString()
        << " draws as an empty frame";
  }
}

// The kit's endless animations run while their owner asks and the window is
// on screen, and come back when it shows again.
TEST_F(ComponentsTest, EndlessAnimationsRunOnlyWhileAskedAndShown) {
  load("endless.qml");
  auto& lifecycle = services::AppLifecycle::instance().state();
  const std::string before = lifecycle.value();
  lifecycle.setValue("resumed");
  for (const char* name : {"turn", "run", "pulse"}) {
    QObject* animation = root()->findChild<QObject*>(name);
    ASSERT_NE(animation, nullptr) << name;
    EXPECT_TRUE(animation->property("running").toBool()) << name;
    for (const char* hidden : {"hidden", "paused"}) {
      lifecycle.setValue(hidden);
      EXPECT_FALSE(animation->property("running").toBool()) << name << " while " << hidden;
      lifecycle.setValue("resumed");
      EXPECT_TRUE(animation->property("running").toBool()) << name << " after " << hidden;
    }
    root()->setProperty("on", false);
    EXPECT_FALSE(animation->property("running").toBool()) << name << " once not asked";
    root()->setProperty("on", true);
    EXPECT_TRUE(animation->property("running").toBool()) << name << " asked again";
  }
  lifecycle.setValue(before);
}

// The connect label's button takes the look of each phase as the phase
// changes, not only the look it was made with.
TEST_F(ComponentsTest, ConnectLabelButtonFollowsThePhase) {
  load("host.qml");
  QQmlComponent component(view_->engine(), QUrl("qrc:/Tolvan/Widgets/home/ConnectStatusLabel.qml"));
  std::unique_ptr<QObject> label(
      component.createWithInitialProperties({{"parent", QVariant::fromValue(root())},
                                             {"variant", "b"},
                                             {"phase", "off"},
                                             {"hasAction", true}},
                                            view_->engine()->rootContext()));
  ASSERT_TRUE(label) << component.errorString().toStdString();
  QObject* button = label->findChild<QObject*>("connectLabelBButton");
  QObject* state = label->property("state_").value<QObject*>();
  ASSERT_TRUE(button && state);
  QObject* text = nullptr;
  for (QObject* child : button->findChildren<QObject*>())
    if (child->property("text") == state->property("buttonText")) text = child;
  ASSERT_TRUE(text);
  const QColor offFill = state->property("dangerFill").value<QColor>();
  for (const char* phase : {"on", "connecting", "off"}) {
    label->setProperty("phase", phase);
    const QColor fill = state->property("dangerFill").value<QColor>();
    // The fill fades over 200 ms: wait for it to land.
    for (int i = 0; i < 1000 && button->property("color").value<QColor>() != fill; ++i)
      QTest::qWait(10);
    EXPECT_EQ(button->property("color").value<QColor>(), fill) << phase;
    EXPECT_EQ(text->property("color").value<QColor>(),
              state->property("dangerTextColor").value<QColor>())
        << phase;
    EXPECT_EQ(button->property("border").value<QObject*>()->property("color").value<QColor>(),
              state->property("dangerOutline").value<QColor>())
        << phase;
    if (std::string(phase) == "on") {
      EXPECT_NE(fill, offFill) << "one look for both";
    }
  }
}

TEST(OutboundLinks, OnlyHttpsAddressesOpen) {
  std::vector<QUrl> opened;
  urlOpener() = [&](const QUrl& url) {
    opened.push_back(url);
    return true;
  };
  EXPECT_TRUE(async::waitFor(launchUrl("https://www.example.com/review")));
  for (const char* refused :
       {"http://www.example.com/", "file:///etc/passwd", "javascript:alert(1)", "https://"}) {
    EXPECT_FALSE(async::waitFor(launchUrl(refused))) << refused;
  }
  EXPECT_EQ(opened.size(), 1u);
  urlOpener() = {};
}

TEST(StoreRestoreOffer, NeverOffersHere) {
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(async::waitFor(StoreRestoreOffer::maybeOffer()));
  EXPECT_EQ(StoreRestoreOffer::restoredRevision().value(), 0);
}

}  // namespace
}  // namespace tolvan::app
