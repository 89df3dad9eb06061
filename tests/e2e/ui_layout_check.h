#pragma once

// The roads' layout check of the page the window shows, from the probe's
// description of every shown item and the frame it grabbed (ui_map_probe.cpp):
// - no text or drawn control overlaps another that is not its own child,
//   unless the pair is one of the few layered on purpose;
// - nothing that holds text is cut by the window or by a clipping ancestor,
//   except by a Flickable that scrolls that way (against the window, one
//   inside it), nothing lies past the window in a view or popup that runs
//   past it, and no text runs sideways out of the card it is written on;
// - no text has characters no font draws, or symbols drawn as an empty
//   frame (which read as such);
// - no text is narrower than two of its characters while it holds more than
//   one, and none elides a line that would fit across the page;
// - no Flow breaks its parts into lines where they fit in one beside it;
// - text contrast against the median of the pixels behind it is at least
//   4.5:1 (3:1 for large text, 18 pt or 14 pt bold, and for one-glyph icons);
// - no input control draws the Qt style's own parts;
// - no view scrolls to an end where the part of it the window shows holds
//   nothing;
// - nothing of the page (a card's box, a control, a text) lies partly under
//   the location sheet while the user has not raised it.
// A failure names the page and the items, and keeps the frame with the
// offending rectangles drawn beside the road's screenshots.

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/ui_map.h"

namespace tolvan::test {

struct LayoutItem {
  int index = -1;
  int parent = -1;
  QString cls, name, text;
  QRectF rect;     // the item, in window pixels
  QRectF box;      // what it paints: the text's own extent, or the item
  QRectF visible;  // `box` as the window and the clipping ancestors leave it
  bool clip = false, enabled = true, flick = false, popup = false, flow = false;
  qreal spacing = 0;
  bool isText = false, control = false, drawn = false;
  bool cover = false;    // an opaque fill that hides what lies under it
  bool frame = false;    // a painted box: a card's face or its frame
  bool raised = false;   // a sheet the user raised over the page
  bool missing = false;  // its text has characters no font draws
  QString framed;        // its symbols drawn as an empty frame, like a missing one
  bool covered = false;  // under an opaque fill painted later
  qreal opacity = 1, contentWidth = 0, contentHeight = 0;
  QColor color;
  qreal px = 0, twoChars = 0, implicitWidth = 0;
  bool bold = false, truncated = false;
  int lines = 0;
  QStringList styled;
};

// A view that scrolls to an end where the part of it the window shows
// holds nothing.
struct EmptyEnd {
  QString name, ends;
  QRectF shown;
};

struct LayoutFrame {
  QSize size;
  std::vector<LayoutItem> items;
  std::vector<EmptyEnd> emptyEnds;
  QImage image;
};

// Two items laid over each other on purpose: a name of each (its own or an
// ancestor's objectName).
struct LayeredPair {
  QString under, over;
};

class LayoutCheck {
 public:
  // `layered`: the pairs a road's pages lay over each other on purpose;
  // `artwork`: names of pictures whose own texts are part of the picture
  // (a gift card's face in its design's colours), held to no contrast.
  explicit LayoutCheck(std::vector<LayeredPair> layered = {}, QStringList artwork = {})
      : layered_(std::move(layered)), artwork_(std::move(artwork)) {}

  static LayoutFrame parse(const QByteArray& json, const QImage& image) {
    LayoutFrame frame;
    const QJsonObject all = QJsonDocument::fromJson(json).object();
    frame.size = QSize(all["width"].toInt(), all["height"].toInt());
      frame.image = image;
    for (const QJsonValue v : all["items"].toArray()) {
      const QJsonObject o = v.toObject();
      LayoutItem item;
      item.index = o["i"].toInt();
      item.parent = o["p"].toInt();
      item.cls = o["cls"].toString();
      item.name = o["name"].toString();
      item.rect = QRectF(o["x"].toDouble(), o["y"].toDouble(), o["w"].toDouble(), o["h"].toDouble());
      item.clip = o["clip"].toBool();
      item.enabled = o["enabled"].toBool(true);
      item.opacity = o["op"].toDouble(1);
      item.flick = o["flick"].toBool();
      item.popup = o["popup"].toBool();
      item.flow = o["flow"].toBool();
      item.spacing = o["spacing"].toDouble();
      item.contentWidth = o["cw"].toDouble();
      item.contentHeight = o["ch"].toDouble();
      item.control = o["control"].toBool();
      item.drawn = o["drawn"].toBool();
      item.cover = o["cover"].toBool();
      item.frame = o["frame"].toBool();
      item.raised = o["raised"].toBool();
      item.missing = o["missing"].toBool();
      item.framed = o["framed"].toString();
      for (const QJsonValue s : o["styled"].toArray()) item.styled << s.toString();
      item.box = item.rect;
      if (o.contains("text")) {
        item.text = o["text"].toString();
        item.isText = !item.text.trimmed().isEmpty();
        item.color = QColor::fromString(o["color"].toString());
        item.px = o["px"].toDouble();
        item.bold = o["bold"].toBool();
        item.twoChars = o["two"].toDouble();
        item.implicitWidth = o["iw"].toDouble();
        item.lines = o["lines"].toInt();
        item.truncated = o["truncated"].toBool();
        item.box = paintedText(item.rect, o);
        // A glyph standing for an icon paints about its font's size, not
        // the line's height.
        if (iconGlyph(item.text) && item.box.height() > item.px * 1.2)
          item.box = QRectF(item.box.x(), item.box.center().y() - item.px * 0.6, item.box.width(),
                            item.px * 1.2);
      }
      frame.items.push_back(item);
    }
    for (const QJsonValue v : all["emptyEnds"].toArray()) {
      const QJsonObject o = v.toObject();
      frame.emptyEnds.push_back({o["name"].toString(), o["ends"].toString(),
                                 QRectF(o["x"].toDouble(), o["y"].toDouble(), o["w"].toDouble(),
                                        o["h"].toDouble())});
    }
    std::sort(frame.items.begin(), frame.items.end(),
              [](const LayoutItem& a, const LayoutItem& b) { return a.index < b.index; });
    const QRectF window(QPointF(0, 0), QSizeF(frame.size));
    for (LayoutItem& item : frame.items) {
      item.visible = item.box.intersected(window);
      for (int p = item.parent; p >= 0; p = frame.items[p].parent)
        if (frame.items[p].clip) item.visible = item.visible.intersected(frame.items[p].rect);
    }
    // What an opaque fill painted later covers is not seen: a full-page
    // sheet over home hides home's items.
    std::vector<const LayoutItem*> covers;
    for (const LayoutItem& item : frame.items)
      if (item.cover) covers.push_back(&item);
    for (LayoutItem& item : frame.items)
      for (const LayoutItem* c : covers)
        if (c->index > item.index && !ancestor(frame.items, item, c->index) &&
            c->visible.contains(item.visible)) {
          item.covered = true;
          break;
        }
    return frame;
  }

  // What is wrong with the frame, one line per fault; `marks` gets the
  // rectangles to draw.
  std::vector<std::string> problems(const LayoutFrame& frame, std::vector<QRectF>& marks) const {
    std::vector<std::string> found;
    const auto& items = frame.items;
    const QRectF window(QPointF(0, 0), QSizeF(frame.size));
    const int top = topPopup(items);
    std::vector<const LayoutItem*> boxes;
    for (const LayoutItem& item : items) {
      if (!shown(item) && !pastTheWindowInAView(items, item, window)) continue;
      if (item.isText || (item.control && item.drawn)) boxes.push_back(&item);
      if (!item.styled.isEmpty() && layerOf(items, item) == top) {
        found.push_back(describe(item) + " is drawn by the Qt style (" +
                        item.styled.join(", ").toStdString() + "), not the app's kit");
        marks.push_back(item.rect);
      }
    }
    // Squeezed text, even one laid out with no width at all (its letters
    // still draw, one a line).
    for (const LayoutItem& item : items) {
      if (!item.isText || item.covered || item.opacity <= 0.05 || !item.box.intersects(window))
        continue;
      const QString letters = item.text.trimmed();
      const bool squeezed = item.lines > 1 || item.contentWidth > item.rect.width() + 1;
      if (letters.size() > 1 && item.rect.width() < item.twoChars && squeezed) {
        found.push_back(describe(item) + " is " + std::to_string(qRound(item.rect.width())) +
                        " px wide, narrower than two of its characters");
        marks.push_back(item.box);
      }
    }
    for (const LayoutItem& item : items)
      if (item.flow && shown(item))
        if (const std::string broken = brokenFlow(frame, item); !broken.empty()) {
          found.push_back(describe(item) + broken);
          marks.push_back(item.rect);
        }
    for (const LayoutItem* item : boxes) {
      if (item->missing) {
        found.push_back(describe(*item) + " has characters no font draws (empty boxes)");
        marks.push_back(item->box);
      }
      if (!item->framed.isEmpty()) {
        found.push_back(describe(*item) + " draws \"" + item->framed.toStdString() +
                        "\" as an empty box, which reads as a character no font has");
        marks.push_back(item->box);
      }
      if (const std::string cut = clipped(items, *item, window); !cut.empty()) {
        found.push_back(describe(*item) + " is cut by " + cut);
        marks.push_back(item->box);
      }
      if (!item->isText) continue;
      if (item->truncated && item->implicitWidth <= window.width() - 48) {
        found.push_back(describe(*item) + " is elided though its " +
                        std::to_string(qRound(item->implicitWidth)) + " px fit across the page");
        marks.push_back(item->box);
      }
      const bool art = std::any_of(artwork_.begin(), artwork_.end(),
                                   [&](const QString& name) { return named(items, *item, name); });
      if (!art && layerOf(items, *item) == top && item->enabled && item->opacity >= 0.6) {
        const double needed = largeText(*item) ? 3.0 : 4.5;
        const double ratio = contrast(frame.image, *item);
        if (ratio > 0 && ratio < needed) {
          found.push_back(describe(*item) + " has contrast " + QString::number(ratio, 'f', 2).toStdString() +
                          ":1, below " + QString::number(needed, 'f', 1).toStdString() + ":1");
          marks.push_back(item->box);
        }
      }
    }
    // A page's way back is the back arrow every page has, not a close mark
    // or word.
    for (const LayoutItem& back : items) {
      if (!shown(back) || !backControl(back.name)) continue;
      for (const LayoutItem& face : items) {
        if (!face.isText || !shown(face) || !ancestor(items, face, back.index)) continue;
        const QString t = face.text.trimmed();
        if ((iconGlyph(t) && t != QStringLiteral("\u2190")) ||
            t.compare(QLatin1String("close"), Qt::CaseInsensitive) == 0) {
          found.push_back(describe(back) + " is a page's back control showing \"" +
                          t.toStdString() + "\", not the back arrow of every page");
          marks.push_back(back.visible);
        }
      }
    }
    for (const LayoutItem& item : underTheSheet(items)) {
      found.push_back(describe(item) + " lies partly under the location sheet");
      marks.push_back(item.visible);
    }
    for (const EmptyEnd& end : frame.emptyEnds) {
      found.push_back("the view '" + end.name.toStdString() + "' scrolls to an empty " +
                      (end.ends.contains("end") ? "end" : "top") + " where the window shows it");
      marks.push_back(end.shown);
    }
    for (size_t a = 0; a < boxes.size(); ++a)
      for (size_t b = a + 1; b < boxes.size(); ++b) {
        const LayoutItem& under = *boxes[a];
        const LayoutItem& over = *boxes[b];
        const QRectF both = under.visible.intersected(over.visible);
        if (both.width() < 2 || both.height() < 2) continue;
        if (related(items, under, over) || layerOf(items, under) != layerOf(items, over)) continue;
        if (inside(under, over) || inside(over, under) || listed(items, under, over)) continue;
        found.push_back(describe(under) + " and " + describe(over) + " overlap");
        marks.push_back(under.visible);
        marks.push_back(over.visible);
      }
    return found;
  }

  // The frame with the rectangles drawn in red.
  static QImage marked(const QImage& image, const std::vector<QRectF>& marks) {
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    QPainter painter(&out);
    painter.setPen(QPen(Qt::red, 2));
    for (const QRectF& r : marks) painter.drawRect(r.adjusted(-1, -1, 1, 1));
    return out;
  }

  // WCAG's contrast ratio of two opaque colours.
  static double ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
  }

 private:
  static QRectF paintedText(const QRectF& rect, const QJsonObject& o) {
    const QRectF inner = rect.adjusted(o["pl"].toDouble(), o["pt"].toDouble(), -o["pr"].toDouble(),
                                       -o["pb"].toDouble());
    const qreal w = o["cw"].toDouble(), h = o["ch"].toDouble();
    if (w <= 0 || h <= 0) return inner;
    const int ha = o["halign"].toInt(), va = o["valign"].toInt();
    qreal x = inner.x(), y = inner.y();
    if (ha & Qt::AlignRight) x = inner.right() - w;
    if (ha & Qt::AlignHCenter) x = inner.x() + (inner.width() - w) / 2;
    if (va & Qt::AlignBottom) y = inner.bottom() - h;
    if (va & Qt::AlignVCenter) y = inner.y() + (inner.height() - h) / 2;
    return QRectF(x, y, w, h);
  }
  // Whether `item` lies wholly past the window's edge in the part of a
  // scrolling view or a popup that runs past it: no scroll brings it into
  // sight.
  static bool pastTheWindowInAView(const std::vector<LayoutItem>& items, const LayoutItem& item,
                                   const QRectF& window) {
    if (item.covered || item.opacity <= 0.05 || item.box.intersects(window)) return false;
    QRectF seen = item.box;
    bool inView = false;
    for (int p = item.parent; p >= 0; p = items[p].parent) {
      const LayoutItem& f = items[p];
      if (f.clip) seen = seen.intersected(f.rect);
      if ((f.flick || f.popup) && !window.contains(f.rect.adjusted(1, 1, -1, -1))) inView = true;
    }
    return inView && seen.width() >= 1 && seen.height() >= 1;
  }
  static bool shown(const LayoutItem& item) {
    return !item.covered && item.visible.width() >= 1 && item.visible.height() >= 1 &&
           item.opacity > 0.05;
  }
  static std::string describe(const LayoutItem& item) {
    QString what = item.cls.section("_QML", 0, 0);
    if (!item.name.isEmpty()) what += " '" + item.name + "'";
    if (item.isText) what += " \"" + item.text.left(40).simplified() + "\"";
    what += QString(" at %1,%2 %3x%4")
                .arg(qRound(item.box.x()))
                .arg(qRound(item.box.y()))
                .arg(qRound(item.box.width()))
                .arg(qRound(item.box.height()));
    return what.toStdString();
  }
  // The index of the open popup `item` sits in, -1 for the page.
  static int layerOf(const std::vector<LayoutItem>& items, const LayoutItem& item) {
    for (int p = item.index; p >= 0; p = items[p].parent)
      if (items[p].popup) return p;
    return -1;
  }
  // The popup painted last: the page and the popups under it are dimmed
  // behind it, and only its own layer is held to the contrast and style rules.
  static int topPopup(const std::vector<LayoutItem>& items) {
    int top = -1;
    for (const LayoutItem& item : items)
      if (item.popup && shown(item)) top = item.index;
    return top;
  }
  static bool ancestor(const std::vector<LayoutItem>& items, const LayoutItem& of, int p) {
    for (int i = of.parent; i >= 0; i = items[i].parent)
      if (i == p) return true;
    return false;
  }
  static bool related(const std::vector<LayoutItem>& items, const LayoutItem& a,
                      const LayoutItem& b) {
    return ancestor(items, a, b.index) || ancestor(items, b, a.index);
  }
  // A text drawn wholly inside a drawn control (a field's placeholder, a
  // switch's label laid on its row) is part of that control's face.
  static bool inside(const LayoutItem& control, const LayoutItem& text) {
    return control.control && text.isText && control.visible.contains(text.visible);
  }
  static bool named(const std::vector<LayoutItem>& items, const LayoutItem& item,
                    const QString& name) {
    for (int p = item.index; p >= 0; p = items[p].parent)
      if (items[p].name == name) return true;
    return false;
  }
  bool listed(const std::vector<LayoutItem>& items, const LayoutItem& a,
              const LayoutItem& b) const {
    for (const LayeredPair& pair : layered_)
      if ((named(items, a, pair.under) && named(items, b, pair.over)) ||
          (named(items, b, pair.under) && named(items, a, pair.over)))
        return true;
    return false;
  }
  // Why the Flow `flow` is broken into lines needlessly, or nothing: its
  // parts stand on more than one line though, in one, they fit in the room
  // beside them. The room is that of the first ancestor wider than the Flow
  // (a layout no wider than a Flow laid out at no width keeps it, and
  // itself, one part a line), less its left inset taken on both sides and
  // the parts it holds beside the Flow's branch.
  static std::string brokenFlow(const LayoutFrame& frame, const LayoutItem& flow) {
    const auto& items = frame.items;
    // A line spans its parts' heights: a text's drawn box, lower and shorter
    // than its line's chip, still stands on that line.
    std::vector<std::pair<qreal, qreal>> lines;
    qreal oneLine = 0;
    int parts = 0;
    for (const LayoutItem& part : items) {
      if (part.parent != flow.index || part.rect.width() < 1 || part.opacity <= 0.05) continue;
      oneLine += part.rect.width() + (parts++ > 0 ? flow.spacing : 0);
      const auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
        return part.rect.top() < l.second - 1 && part.rect.bottom() > l.first + 1;
      });
      if (line == lines.end())
        lines.emplace_back(part.rect.top(), part.rect.bottom());
      else
        *line = {std::min(line->first, part.rect.top()), std::max(line->second, part.rect.bottom())};
    }
    if (lines.size() < 2) return {};
    const LayoutItem* branch = &flow;
    while (branch->parent >= 0 && items[branch->parent].rect.width() <= flow.rect.width() + 1)
      branch = &items[branch->parent];
    qreal room = frame.size.width();
    if (branch->parent >= 0) {
      const LayoutItem& wider = items[branch->parent];
      room = wider.rect.width() - 2 * std::max<qreal>(0, branch->rect.left() - wider.rect.left());
      for (const LayoutItem& beside : items)
        if (beside.parent == wider.index && beside.index != branch->index &&
            beside.rect.top() < branch->rect.bottom() && beside.rect.bottom() > branch->rect.top())
          room -= beside.rect.width();
    }
    if (oneLine > room + 0.5) return {};
    return " breaks its " + std::to_string(parts) + " parts into " + std::to_string(lines.size()) +
           " lines, though in one (" + std::to_string(qRound(oneLine)) + " px) they fit in " +
           std::to_string(qRound(room)) + " px";
  }
  // What cuts `item` off, or nothing: the window, or a clipping ancestor
  // that does not scroll the way it cuts.
  static std::string clipped(const std::vector<LayoutItem>& items, const LayoutItem& item,
                             const QRectF& window) {
    const auto cuts = [&](const QRectF& by, bool& across, bool& down) {
      across = item.box.left() < by.left() - 1 || item.box.right() > by.right() + 1;
      down = item.box.top() < by.top() - 1 || item.box.bottom() > by.bottom() + 1;
      return across || down;
    };
    // Whether a Flickable between the item and `upTo` (the clipper, or the
    // window when -1) scrolls the way it is cut. Against the window, only a
    // Flickable inside it counts: one that runs past the window's edge
    // scrolls its content into the part nobody sees.
    const auto scrolls = [&](bool across, bool down, int upTo = -1) {
      for (int p = item.parent; p >= 0; p = items[p].parent) {
        const LayoutItem& f = items[p];
        if (!f.flick) continue;
        if (upTo < 0) {
          const bool outAcross = f.rect.left() < window.left() - 1 || f.rect.right() > window.right() + 1;
          const bool outDown = f.rect.top() < window.top() - 1 || f.rect.bottom() > window.bottom() + 1;
          if ((across && outAcross) || (down && outDown)) continue;
        }
        const bool h = f.contentWidth > f.rect.width() + 1, v = f.contentHeight > f.rect.height() + 1;
        if ((!across || h) && (!down || v)) return true;
        if (p == upTo) break;
      }
      return false;
    };
    bool across = false, down = false;
    if (cuts(window, across, down) && !scrolls(across, down)) return "the window";
    // A text that runs sideways out of the card it is written on, where
    // nothing clips it: past the card's edge it reads on the page.
    if (item.isText)
      for (int p = item.parent; p >= 0; p = items[p].parent) {
        const LayoutItem& card = items[p];
        if (items[p].flick) break;
        if (!card.frame || card.rect.width() >= window.width() - 1) continue;
        if (item.box.left() < card.rect.left() - 1 || item.box.right() > card.rect.right() + 1)
          return describe(card) + ", the card it runs out of";
        break;
      }
    for (int p = item.parent; p >= 0; p = items[p].parent) {
      const LayoutItem& by = items[p];
      if (!by.clip || !cuts(by.rect, across, down)) continue;
      if (scrolls(across, down, p)) continue;
      return describe(by);
    }
    return {};
  }
  // What the page painted before the location sheet, while nobody raised
  // it, that the sheet covers in part: a card whose foot, or a control
  // whose edge, is hidden there. A box that holds the whole sheet is the
  // page's ground.
  std::vector<LayoutItem> underTheSheet(const std::vector<LayoutItem>& items) const {
    std::vector<LayoutItem> under;
    const auto sheet = std::find_if(items.begin(), items.end(), [](const LayoutItem& i) {
      return i.name == QLatin1String("locationSheet") && shown(i);
    });
    if (sheet == items.end() || sheet->raised) return under;
    const QRectF face = sheet->visible;
    for (const LayoutItem& item : items) {
      if (item.index >= sheet->index || !(item.isText || item.control || item.frame)) continue;
      if (!shown(item) || related(items, item, *sheet) ||
          layerOf(items, item) != layerOf(items, *sheet) || listed(items, item, *sheet))
        continue;
      const QRectF both = item.visible.intersected(face);
      if (both.width() < 2 || both.height() < 2) continue;
      if (item.visible.contains(face) || face.contains(item.visible)) continue;
      under.push_back(item);
    }
    return under;
  }
  // A name the pages give their way back: "back", "pageBack", "gift-app-bar-back".
  static bool backControl(const QString& name) {
    return name == QLatin1String("back") || name.endsWith(QLatin1String("Back")) ||
           name.endsWith(QLatin1String("-back")) || name.endsWith(QLatin1String("_back"));
  }
  static bool iconGlyph(const QString& text) {
    const QString t = text.trimmed();
    return t.size() <= 2 && !t.isEmpty() && !t.at(0).isLetterOrNumber();
  }
  static bool largeText(const LayoutItem& item) {
    return iconGlyph(item.text) || item.px >= 24 || (item.bold && item.px >= 18.6);
  }
  static double channel(double c) {
    c /= 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  }
  static double luminance(const QColor& c) {
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
  }
  // The item's colour, as dim as its opacity makes it, against the median
  // of the frame's pixels in and around its text; 0 when none can be read.
  static double contrast(const QImage& image, const LayoutItem& item) {
    const QRect area = item.visible.adjusted(-3, -3, 3, 3).toAlignedRect().intersected(image.rect());
    if (area.width() < 2 || area.height() < 2) return 0;
    std::vector<int> r, g, b;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        const QRgb p = image.pixel(x, y);
        r.push_back(qRed(p));
        g.push_back(qGreen(p));
        b.push_back(qBlue(p));
      }
    const auto median = [](std::vector<int>& v) {
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      return v[v.size() / 2];
    };
    const QColor behind(median(r), median(g), median(b));
    const double alpha = item.color.alphaF() * item.opacity;
    const QColor text(qRound(item.color.red() * alpha + behind.red() * (1 - alpha)),
                      qRound(item.color.green() * alpha + behind.green() * (1 - alpha)),
                      qRound(item.color.blue() * alpha + behind.blue() * (1 - alpha)));
    return ratio(text, behind);
  }

  std::vector<LayeredPair> layered_;
  QStringList artwork_;
};

// Every focusable control on screen has a name and a role (`walk`, of the
// page `page`).
inline void expectNamed(const std::string& page, const UiMap::AccessibleWalk& walk) {
  EXPECT_GT(walk.focusable, 0) << page << ": the walk met no control (accessibility off?)";
  EXPECT_TRUE(walk.unnamed.isEmpty()) << page << ": unnamed or roleless controls:\n  "
                                      << walk.unnamed.join("\n  ").toStdString();
}

// What a screen reader and the keyboard find on the page the window shows:
// every focusable control on screen has a name and a role; Tab, from the
// page's first control, reaches every control a pointer can use there and
// comes back round, Shift+Tab goes back the same way, and each stop lies in
// the window wearing a focus ring while it holds the focus, in reading
// order. `page` names it in a failure.
inline void expectKeyboardFindsEveryControl(const UiMap& ui, const std::string& page) {
  const std::optional<UiMap::AccessibleWalk> walk = ui.accessibleWalk();
  ASSERT_TRUE(walk.has_value()) << page << ": the probe never walked the window";
  expectNamed(page, *walk);
  QStringList ringless, unseen;
  for (const auto& stop : walk->stops) {
    if (!stop.shown)
      unseen << stop.item.name;
    else if (!stop.ring)
      ringless << stop.item.name;
  }
  const auto lines = [](const QStringList& all) { return all.join("\n  ").toStdString(); };
  EXPECT_TRUE(walk->unreached.isEmpty())
      << page << ": controls a pointer can use that Tab never reaches:\n  "
      << lines(walk->unreached);
  EXPECT_TRUE(walk->stuck.isEmpty()) << page << ": " << lines(walk->stuck);
  EXPECT_TRUE(walk->backwards.isEmpty()) << page << ": " << lines(walk->backwards);
  EXPECT_TRUE(unseen.isEmpty()) << page << ": controls Tab focuses out of sight:\n  "
                                << lines(unseen);
  EXPECT_TRUE(walk->orderBreaks.isEmpty()) << page << ": Tab goes against the reading order:\n  "
                                           << lines(walk->orderBreaks);
  EXPECT_TRUE(ringless.isEmpty()) << page << ": controls Tab reaches that show no focus ring:\n  "
                                  << lines(ringless);
}

// The keyboard's focus lies in `field` once the panel around it has opened:
// on it, on an item named inside it, or on one within its frame.
inline void expectFocusIn(const UiMap& ui, const QString& field) {
  std::optional<UiItem> focused;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        focused = ui.focus();
        if (!focused) return false;
        const std::optional<UiItem> holder = ui.find(field);
        return focused->name.startsWith(field) ||
               (holder && !focused->rect.isEmpty() &&
                holder->rect.contains(focused->rect.center()));
      },
      20000))
      << field.toStdString() << " never took the focus; it is on "
      << (focused ? focused->name.toStdString() : "nothing");
}

// The lowest window the pages are held to: the window takes the work area's
// height where that is below its own 720, and the pages must still work at
// 560.
inline constexpr QSize kSmallestWindow{400, 560};

// Asks the probe for the window's layout (at `size` first when one is
// given), and waits for it.
inline std::optional<LayoutFrame> readLayout(const UiMap& ui, QSize size = {},
                                             int limitMs = 60000) {
  const QString json = ui.path() + ".layout.json";
  QFile::remove(json);
  QFile::remove(ui.path() + ".layout.png");
  QFile request(ui.path() + ".layout.part");
  if (!request.open(QIODevice::WriteOnly)) return std::nullopt;
  request.write(size.isValid() ? QByteArray::number(size.width()) + ' ' +
                                     QByteArray::number(size.height())
                               : QByteArray("as-is"));
  request.close();
  if (!QFile::rename(ui.path() + ".layout.part", ui.path() + ".layout")) return std::nullopt;
  if (!QTest::qWaitFor([&] { return QFile::exists(json); }, limitMs)) return std::nullopt;
  QFile file(json);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return LayoutCheck::parse(file.readAll(), QImage(ui.path() + ".layout.png"));
}

// Checks the page the window shows, as it is and at kSmallestWindow when
// that is smaller; each frame is kept as `folder`/`page`.png (and
// `page`_smallest.png), a failing one also with its faults drawn
// (`page`_layout.png). Then walks it with the keyboard, as
// expectKeyboardFindsEveryControl does.
inline void expectLaidOut(const UiMap& ui, const QString& folder, const std::string& page,
                          const LayoutCheck& check = LayoutCheck()) {
  SCOPED_TRACE("layout of " + page);
  QDir().mkpath(folder);
  std::optional<LayoutFrame> frame = readLayout(ui);
  ASSERT_TRUE(frame) << "the probe gave no layout of " << page;
  const bool smaller = frame->size.height() > kSmallestWindow.height();
  for (int pass = 0; pass < (smaller ? 2 : 1); ++pass) {
    if (pass == 1) {
      frame = readLayout(ui, kSmallestWindow);
      ASSERT_TRUE(frame) << "the probe gave no layout of " << page << " at its smallest";
      ASSERT_EQ(frame->size, kSmallestWindow) << "the window did not take the smallest size";
    }
    const std::string name = page + (pass == 1 ? "_smallest" : "");
    const QString base = folder + "/" + QString::fromStdString(name);
    frame->image.save(base + ".png");
    QFile::remove(base + "_layout.png");
    std::vector<QRectF> marks;
    const std::vector<std::string> found = check.problems(*frame, marks);
    if (found.empty()) continue;
    LayoutCheck::marked(frame->image, marks).save(base + "_layout.png");
    std::string all;
    for (const std::string& line : found) all += "\n  " + line;
    ADD_FAILURE() << "page " << name << " is laid out wrongly (" << base.toStdString()
                  << "_layout.png):" << all;
  }
  expectKeyboardFindsEveryControl(ui, page);
}

}  // namespace tolvan::test
