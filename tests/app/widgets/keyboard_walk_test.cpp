// The keyboard walk that every page's check relies on, against a fixture:
// each kind of control a pointer can use and Tab never reaches is reported,
// by its name, and a page without one reports nothing.

#include <QQuickItem>

#include "tests/app/support/accessible_walk.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::testing {
namespace {

class KeyboardWalkTest : public QmlViewFixture {};

TEST_F(KeyboardWalkTest, EachKindOfControlTabNeverReachesIsReported) {
  show(QUrl::fromLocalFile(WIDGETS_TEST_QML_DIR "/walk_fixture.qml"), {400, 400});
  const struct {
    const char* unreachable;
    std::vector<std::string> reported;
  } cases[] = {
      {"", {}},
      {"button", {"button"}},
      {"mouseArea", {"mouseArea"}},
      {"tapHandler", {"tapHandler"}},
      {"link", {"link"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unreachable);
    root()->setProperty("unreachable", QString::fromLatin1(c.unreachable));
    ASSERT_TRUE(waitPlaced(view_.get()));
    const KeyboardWalk walk = keyboardWalk(*view_);
    ASSERT_EQ(walk.stops.size(), 1u);
    EXPECT_EQ(walk.stops[0].name, "reachable");
    EXPECT_EQ(walk.unreached, c.reported);
  }
}

}  // namespace
}  // namespace tolvan::testing
