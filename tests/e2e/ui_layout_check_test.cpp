// The layout check's rules on small frames of the window, as the probe
// describes them: a card under the location sheet nobody raised, a text
// that runs sideways out of its card, and a text past the window's foot in
// a view that scrolls.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "tests/e2e/ui_layout_check.h"

namespace tolvan::test {
namespace {

QJsonObject box(int i, int p, const QString& name, QRectF r, bool frame) {
  QJsonObject o{{"i", i},         {"p", p},         {"cls", "QQuickRectangle"},
                {"name", name},   {"x", r.x()},     {"y", r.y()},
                {"w", r.width()}, {"h", r.height()}};
  if (frame) o.insert("frame", true);
  return o;
}

QJsonObject text(int i, int p, QRectF r, qreal painted) {
  QJsonObject o = box(i, p, "", r, false);
  o.insert("cls", "QQuickText");
  o.insert("text", "Keep this location");
  o.insert("color", "#ffffffff");
  o.insert("px", 14);
  o.insert("two", 14);
  o.insert("cw", painted);
  o.insert("ch", r.height());
  o.insert("iw", painted);
  o.insert("halign", int(Qt::AlignLeft));
  o.insert("valign", int(Qt::AlignTop));
  return o;
}

struct Frame {
  qreal cardBottom;  // where the card ends; the sheet starts at 448
  bool raised;       // the user raised the sheet
  qreal painted;     // the width the card's text paints, from x 40
};

std::vector<std::string> problemsOf(const Frame& f) {
  const QRectF card(24, f.cardBottom - 118, 352, 118);
  QJsonObject sheet = box(4, 0, "locationSheet", QRectF(0, 448, 400, 112), false);
  sheet.insert("cls", "LocationSheet_QMLTYPE_1");
  if (f.raised) sheet.insert("raised", true);
  const QJsonArray items{box(0, -1, "", QRectF(0, 0, 400, 560), false),
                         // The page's ground holds the whole sheet.
                         box(1, 0, "ground", QRectF(0, 0, 400, 560), true),
                         box(2, 0, "card", card, true),
                         text(3, 2, QRectF(40, card.top() + 16, 320, 16), f.painted), sheet,
                         box(5, 4, "", QRectF(0, 448, 400, 112), true)};
  const QByteArray json =
      QJsonDocument(QJsonObject{{"width", 400}, {"height", 560}, {"items", items}}).toJson();
  std::vector<QRectF> marks;
  return LayoutCheck().problems(LayoutCheck::parse(json, QImage()), marks);
}

// Whether a line of `found` starts with `item` and says `what`.
bool says(const std::vector<std::string>& found, const std::string& item,
          const std::string& what) {
  return std::any_of(found.begin(), found.end(), [&](const std::string& line) {
    return line.rfind(item, 0) == 0 && line.find(what) != std::string::npos;
  });
}

TEST(LayoutCheckRules, ACardOrTextPartlyUnderTheSheetOrOutOfItsCard) {
  struct Case {
    const char* name;
    Frame frame;
    bool underTheSheet, outOfTheCard;
  };
  const Case cases[] = {
      {"the card's foot under the sheet nobody raised", {460, false, 200}, true, false},
      {"the same card under a sheet the user raised", {460, true, 200}, false, false},
      {"the card wholly above the sheet", {440, false, 200}, false, false},
      {"a text that runs out of its card's right edge", {440, false, 360}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> found = problemsOf(c.frame);
    std::string all;
    for (const std::string& line : found) all += "\n  " + line;
    EXPECT_EQ(says(found, "QQuickRectangle 'card'", "under the location sheet"), c.underTheSheet)
        << all;
    EXPECT_FALSE(says(found, "QQuickRectangle 'ground'", "under the location sheet")) << all;
    EXPECT_EQ(says(found, "QQuickText", "the card it runs out of"), c.outOfTheCard) << all;
  }
}

// A sheet's scrolling body whose last line lies past the window's foot: the
// body ends at `viewBottom` and scrolls its 900 px content.
std::vector<std::string> scrolledProblemsOf(qreal viewBottom) {
  QJsonObject view = box(1, 0, "sheetBody", QRectF(0, viewBottom - 400, 400, 400), false);
  view.insert("flick", true);
  view.insert("clip", true);
  view.insert("cw", 400);
  view.insert("ch", 900);
  const QJsonArray items{box(0, -1, "", QRectF(0, 0, 400, 560), false), view,
                         text(2, 1, QRectF(40, viewBottom - 20, 200, 16), 150)};
  const QByteArray json =
      QJsonDocument(QJsonObject{{"width", 400}, {"height", 560}, {"items", items}}).toJson();
  std::vector<QRectF> marks;
  return LayoutCheck().problems(LayoutCheck::parse(json, QImage()), marks);
}

TEST(LayoutCheckRules, AViewThatRunsPastTheWindowCannotScrollItsTextIntoSight) {
  struct Case {
    const char* name;
    qreal viewBottom;
    bool cut;
  };
  const Case cases[] = {
      {"the view ends inside the window", 540, false},
      {"the view runs 140 px past the window's foot", 700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> found = scrolledProblemsOf(c.viewBottom);
    std::string all;
    for (const std::string& line : found) all += "\n  " + line;
    EXPECT_EQ(says(found, "QQuickText", "is cut by the window"), c.cut) << all;
  }
}

}  // namespace
}  // namespace tolvan::test
