// The share speed-limit page's hint: plain muted text without an action, a
// link that runs its action by tap or by a remote's focus with one.

#include <QQuickItem>
#include <QTest>

#include "app/localization/translations.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/wait.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

class SpeedLimitHintTest : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override { async::waitFor(Translations::instance().initialize(QString("en"))); }
  QQuickItem* inside(const char* hint, const char* name) { return findIn(find(hint), name); }
};

TEST_F(SpeedLimitHintTest, OnlyAHintWithAnActionIsALink) {
  show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/speed_limit_hint.qml")), {420, 300},
       [](QQmlEngine& engine) { installWidgets(engine); });
  shoot(WIDGETS_SCREENSHOT_DIR, "speed_limit_recreate_hint");
  const QString text = "A new limit applies once the guest's VPN is set up again.";

  QQuickItem* plain = inside("plainHint", "speed-limit-recreate-text");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->isVisible());
  EXPECT_EQ(plain->property("text").toString(), text);
  EXPECT_FALSE(inside("plainHint", "speed-limit-recreate-link")->isVisible());
  EXPECT_FALSE(inside("plainHint", "speed-limit-recreate-focus")->property("enabled").toBool())
      << "plain text takes no focus";

  QQuickItem* link = inside("linkHint", "speed-limit-recreate-link");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->isVisible());
  EXPECT_FALSE(inside("linkHint", "speed-limit-recreate-text")->isVisible());
  // A tap on the plain hint does nothing; a tap on the link runs the action.
  const auto tap = [&](QQuickItem* item) { EXPECT_TRUE(tolvan::testing::clickPlaced(item)); };
  tap(plain);
  EXPECT_EQ(root()->property("runs").toInt(), 0);
  tap(link);
  EXPECT_EQ(root()->property("runs").toInt(), 1);
  // A remote's select on the focused link runs it too.
  inside("linkHint", "speed-limit-recreate-focus")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(view_.get(), Qt::Key_Select);
  QTest::keyClick(view_.get(), Qt::Key_Return);
  EXPECT_EQ(root()->property("runs").toInt(), 3);
}

}  // namespace
}  // namespace tolvan::app
