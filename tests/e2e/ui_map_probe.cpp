// An app library for roads: it loads the real one (the file named by
// $TOLVAN_REAL_APP) and starts it as the window's program would, and beside it keeps a
// map of the window's visible named items in the file $TOLVAN_UI_MAP: one
// JSON object per line, {"name", "x", "y", "width", "height", "text"} in
// window pixels, rewritten whenever it changes. A road then clicks a
// control by its name instead of hunting for it in screenshots. A route
// that fades in carries its opacity; $TOLVAN_UI_MAP.tick counts the probe's
// looks at the window.
//
// A page no control of the program opens (the split tunnelling page, which
// only the assistant opens) is shown when the file $TOLVAN_UI_MAP.open
// appears: its text is a QML document, made in the program's engine (and so
// with the real app's types) and laid over the window's content.
//
// For the roads' layout check, each time the file $TOLVAN_UI_MAP.layout
// appears (its text "W H" first sets the window to that size, and restores
// it before answering) the probe waits until the window has that size and its items
// hold still, then writes every shown item in paint order with what the check
// needs (class, scene rectangle, clipping, text, colour and font, whether a
// control draws the Qt style's own parts) to $TOLVAN_UI_MAP.layout.json, and
// the frame it grabbed to $TOLVAN_UI_MAP.layout.png, with the views that
// scroll to an end the window shows empty ("emptyEnds").
//
// The map's line {"focus": true, ...} is the item that holds the keyboard's
// focus: its own name, or its nearest named ancestor's name and its class.
// Each time the file $TOLVAN_UI_MAP.a11y appears, the window's
// accessibility tree is walked and each focusable control on screen without
// an accessible name or role is written to $TOLVAN_UI_MAP.a11y.json, with
// the count of focusable controls the walk met and the controls Tab reaches,
// in its order, each with whether its focus ring showed while it held the
// focus, each step of that order that goes against the reading order, where
// Tab stuck or Shift+Tab went another way, and the controls a pointer can
// use that Tab never reaches (tests/app/support/accessible_walk.h).
// An ask that holds "names" is answered with the names alone: the Tab walk
// focuses every control in turn, which a page being looked at is spared.
//
// $TOLVAN_UI_MAP.pages holds, one name a line, each page a route of the
// navigator showed as it came, seen on every frame rather than at each
// look: a page that stood for less than the looks' pause is in it too.

#include <dlfcn.h>

#include <QColor>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJSValue>
#include <QJsonObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/main/app_entry.h"
#include "tests/app/support/accessible_walk.h"
#include "tests/app/support/glyph_frames.h"

namespace {

bool shownOnScreen(const QQuickItem* item) {
  return item->isVisible() && item->opacity() > 0.01 && item->width() > 0 && item->height() > 0;
}

void write(const QObject* named, const QRectF& r, QByteArray& out, qreal opacity = 1) {
  if (named->objectName().isEmpty() || r.isEmpty()) return;
  QJsonObject line{{"name", named->objectName()},
                   {"x", qRound(r.x())},
                   {"y", qRound(r.y())},
                   {"width", qRound(r.width())},
                   {"height", qRound(r.height())}};
  // A route while it fades in: the map holds still only once it has.
  if (opacity < 0.995 && named->objectName() == QLatin1String("navigatorRoute"))
    line.insert("opacity", qRound(opacity * 100) / 100.0);
  // The kit's buttons hold what they say in `label`.
  QVariant text = named->property("text");
  if (text.typeId() != QMetaType::QString) text = named->property("label");
  if (text.typeId() == QMetaType::QString) line.insert("text", text.toString());
  out += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

// The open popups among `owner`'s children: popups and dialogs are no
// items, and their names sit on the popup objects, placed relative to the
// item they are shown over.
void writePopups(const QObject* owner, const QRectF& window, QByteArray& out) {
  for (const QObject* child : owner->children()) {
    if (!child->inherits("QQuickPopup") || !child->property("opened").toBool()) continue;
    const QRectF local(child->property("x").toReal(), child->property("y").toReal(),
                       child->property("width").toReal(), child->property("height").toReal());
    const auto* parent = qvariant_cast<QQuickItem*>(child->property("parent"));
    write(child, (parent ? parent->mapRectToScene(local) : local).intersected(window), out);
  }
}

void collect(const QQuickItem* item, const QRectF& window, QByteArray& out, qreal opacity = 1) {
  if (!shownOnScreen(item)) return;
  opacity *= item->opacity();
  write(item, item->mapRectToScene(item->boundingRect()).intersected(window), out, opacity);
  // A popup declared in QML is a child of the item that declares it.
  writePopups(item, window, out);
  for (const QQuickItem* child : item->childItems()) collect(child, window, out, opacity);
}

// Whether `part` (a control's background, indicator or content) is the
// Qt style's own: made by a document of the style rather than the app's.
bool styleMade(const QQuickItem* part) {
  if (part == nullptr || !shownOnScreen(part)) return false;
  const QQmlContext* context = qmlContext(part);
  return context != nullptr && context->baseUrl().toString().contains("/QtQuick/Controls/");
}

bool inputControl(const QObject* o) {
  for (const char* type : {"QQuickAbstractButton", "QQuickComboBox", "QQuickSpinBox", "QQuickSlider",
                           "QQuickRangeSlider", "QQuickTextField", "QQuickTextArea", "QQuickDial"})
    if (o->inherits(type)) return true;
  return false;
}

// The parts of `control` that the style drew, by their property names.
QStringList styledParts(const QQuickItem* control) {
  QStringList parts;
  const auto part = [&](const char* name) {
    return qvariant_cast<QQuickItem*>(control->property(name));
  };
  if (styleMade(part("background"))) parts << "background";
  if (styleMade(part("indicator"))) parts << "indicator";
  const QQuickItem* content = part("contentItem");
  if (content != control && styleMade(content) &&
      !content->property("text").toString().trimmed().isEmpty())
    parts << "contentItem";
  return parts;
}

// Whether a Rectangle's `gradient` (an object, a preset or nothing) paints.
bool painted(const QVariant& gradient) {
  if (gradient.canConvert<QJSValue>()) {
    const QJSValue js = gradient.value<QJSValue>();
    return !js.isUndefined() && !js.isNull() && !(js.isNumber() && js.toInt() == 0);
  }
  return gradient.value<QObject*>() != nullptr;
}

struct LayoutWalk {
  QJsonArray items;
  int next = 0;
};

void describe(const QQuickItem* item, int parent, qreal opacity, LayoutWalk& walk) {
  if (!shownOnScreen(item)) return;
  opacity *= item->opacity();
  const int index = walk.next++;
  const QRectF r = item->mapRectToScene(item->boundingRect());
  QJsonObject o{{"i", index},
                {"p", parent},
                {"cls", QString::fromLatin1(item->metaObject()->className())},
                {"name", item->objectName()},
                {"x", r.x()},
                {"y", r.y()},
                {"w", r.width()},
                {"h", r.height()},
                {"clip", item->clip()},
                {"enabled", item->isEnabled()},
                {"op", opacity}};
  if (item->inherits("QQuickFlickable")) {
    o.insert("flick", true);
    o.insert("cw", item->property("contentWidth").toReal());
    o.insert("ch", item->property("contentHeight").toReal());
  }
  if (item->inherits("QQuickPopupItem")) o.insert("popup", true);
  // A sheet the user raised over the page on purpose.
  if (item->property("raised").toBool()) o.insert("raised", true);
  if (item->inherits("QQuickFlow")) {
    o.insert("flow", true);
    o.insert("spacing", item->property("spacing").toReal());
  }
  // A plain opaque fill hides whatever was painted under it.
  if (item->inherits("QQuickRectangle") && opacity >= 0.99 &&
      item->property("color").value<QColor>().alpha() == 255 &&
      item->property("radius").toReal() <= 0)
    o.insert("cover", true);
  // A painted box (a card's face or frame): what a sheet laid over it cuts shows.
  if (item->inherits("QQuickRectangle") && opacity > 0.05) {
    const QObject* border = qvariant_cast<QObject*>(item->property("border"));
    const bool edged = border && border->property("width").toReal() > 0 &&
                       border->property("color").value<QColor>().alpha() > 0;
    if (edged || item->property("color").value<QColor>().alpha() > 0 ||
        painted(item->property("gradient")))
      o.insert("frame", true);
  }
  const bool textItem = item->inherits("QQuickText") || item->inherits("QQuickTextEdit") ||
                        item->inherits("QQuickTextInput");
  if (textItem) {
    const QFont font = item->property("font").value<QFont>();
    const QFontMetricsF metrics(font);
    o.insert("text", item->property("text").toString());
    o.insert("color", item->property("color").value<QColor>().name(QColor::HexArgb));
    o.insert("px", font.pixelSize() > 0 ? qreal(font.pixelSize()) : font.pointSizeF() * 4 / 3);
    o.insert("bold", font.weight() >= QFont::DemiBold);
    o.insert("two", 2 * metrics.averageCharWidth());
    o.insert("cw", item->property("contentWidth").toReal());
    o.insert("ch", item->property("contentHeight").toReal());
    o.insert("iw", item->implicitWidth());
    o.insert("lines", item->property("lineCount").toInt());
    o.insert("truncated", item->property("truncated").toBool());
    o.insert("halign", item->property("effectiveHorizontalAlignment").toInt());
    o.insert("valign", item->property("verticalAlignment").toInt());
    o.insert("pl", item->property("leftPadding").toReal());
    o.insert("pr", item->property("rightPadding").toReal());
    o.insert("pt", item->property("topPadding").toReal());
    o.insert("pb", item->property("bottomPadding").toReal());
    // Characters no font here draws (they show as empty boxes).
    QTextLayout shaped(item->property("text").toString(), font);
    shaped.beginLayout();
    while (shaped.createLine().isValid()) {
    }
    shaped.endLayout();
    QString missing;
    for (const QGlyphRun& run : shaped.glyphRuns())
      for (const quint32 glyph : run.glyphIndexes())
        if (glyph == 0) missing = QStringLiteral("yes");
    if (!missing.isEmpty()) o.insert("missing", true);
    const QString framed = tolvan::testing::framedSymbols(item->property("text").toString(), font);
    if (!framed.isEmpty()) o.insert("framed", framed);
  }
  if (inputControl(item)) {
    o.insert("control", true);
    o.insert("styled", QJsonArray::fromStringList(styledParts(item)));
    const QQuickItem* background = qvariant_cast<QQuickItem*>(item->property("background"));
    o.insert("drawn", !item->inherits("QQuickAbstractButton") || item->inherits("QQuickSwitch") ||
                          item->inherits("QQuickCheckBox") || item->inherits("QQuickRadioButton") ||
                          (background != nullptr && shownOnScreen(background)));
  } else if (item->inherits("QQuickPopupItem")) {
    o.insert("styled", QJsonArray::fromStringList(
                           styleMade(qvariant_cast<QQuickItem*>(item->property("background")))
                               ? QStringList{"background"}
                               : QStringList{}));
  }
  walk.items.append(o);
  QList<QQuickItem*> children = item->childItems();
  std::stable_sort(children.begin(), children.end(),
                   [](const QQuickItem* a, const QQuickItem* b) { return a->z() < b->z(); });
  for (const QQuickItem* child : children) describe(child, index, opacity, walk);
}

// Whether anything the user reads or uses (a text, a picture, a control)
// under `item` shows in `band`.
bool contentIn(const QQuickItem* item, const QRectF& band) {
  if (!shownOnScreen(item)) return false;
  const bool content = (item->inherits("QQuickText") &&
                        !item->property("text").toString().trimmed().isEmpty()) ||
                       item->inherits("QQuickImage") || inputControl(item);
  const QRectF r = item->mapRectToScene(item->boundingRect()).intersected(band);
  if (content && r.width() >= 2 && r.height() >= 4) return true;
  for (const QQuickItem* child : item->childItems())
    if (contentIn(child, band)) return true;
  return false;
}

// The views a wheel or a drag scrolls to an end where the part of them the
// window shows holds nothing (a sheet whose list scrolls out of its
// collapsed part): each scrolled to either end and back.
QJsonArray emptyEnds(QQuickWindow* window) {
  QJsonArray out;
  QQuickItem* root = window->contentItem();
  while (root->parentItem() != nullptr) root = root->parentItem();
  const QRectF shown(0, 0, window->width(), window->height());
  std::vector<std::pair<QQuickItem*, QRectF>> todo{{root, shown}};
  while (!todo.empty()) {
    auto [item, band] = todo.back();
    todo.pop_back();
    if (!shownOnScreen(item)) continue;
    const QRectF r = item->mapRectToScene(item->boundingRect());
    if (item->clip()) band = band.intersected(r);
    if (band.isEmpty()) continue;
    for (QQuickItem* child : item->childItems()) todo.emplace_back(child, band);
    const qreal height = item->height();
    if (!item->inherits("QQuickFlickable") || !item->property("interactive").toBool() ||
        item->property("contentHeight").toReal() <= height + 1)
      continue;
    const QRectF view = band.intersected(r);
    if (view.height() < 8) continue;
    const auto* content = item->property("contentItem").value<QQuickItem*>();
    const QVariant was = item->property("contentY");
    const qreal origin = item->property("originY").toReal();
    const qreal top = origin - item->property("topMargin").toReal();
    const qreal bottom = origin + item->property("contentHeight").toReal() - height +
                         item->property("bottomMargin").toReal();
    QStringList empty;
    for (const auto& [end, at] : {std::pair{"top", top}, std::pair{"end", bottom}}) {
      item->setProperty("contentY", at);
      if (content != nullptr && !contentIn(content, view)) empty << end;
    }
    item->setProperty("contentY", was);
    if (empty.isEmpty()) continue;
    QString name = item->objectName();
    for (const QObject* up = item->parent(); name.isEmpty() && up != nullptr; up = up->parent())
      name = up->objectName();
    out.append(QJsonObject{{"name", name},
                           {"ends", empty.join(',')},
                           {"x", view.x()},
                           {"y", view.y()},
                           {"w", view.width()},
                           {"h", view.height()}});
  }
  return out;
}

// One layout request of the road: the window shrunk first when asked, the
// description written once two looks in a row agree.
struct LayoutRequest {
  bool active = false;
  QSize asked;   // the size to look at; invalid for the window as it is
  QSize before;  // the window's size, minimum and maximum before
  QSize beforeMin, beforeMax;
  QSize restoring;  // the size a restore waits for, until the window has it
  QByteArray answer;  // the description, written once the restore has landed
  int restoreLooks = 0;
  QByteArray last;
  int still = 0;
  int looks = 0;
  int sizeLooks = 0;
};

QByteArray describeWindow(QQuickWindow* window) {
  QQuickItem* root = window->contentItem();
  while (root->parentItem() != nullptr) root = root->parentItem();
  LayoutWalk walk;
  describe(root, -1, 1.0, walk);
  const QJsonObject all{{"width", window->width()},
                        {"height", window->height()},
                        {"items", walk.items}};
  return QJsonDocument(all).toJson(QJsonDocument::Compact);
}

void writeLayout(const QString& mapPath, const QByteArray& description) {
  QSaveFile out(mapPath + ".layout.json");
  if (out.open(QIODevice::WriteOnly)) {
    out.write(description);
    out.commit();
  }
}

void serveLayout(QQuickWindow* window, const QString& mapPath, LayoutRequest& request) {
  // The answer to a look at another size waits until the window has its own
  // size back: a road that reads the map next must not find the page still
  // laid out for the smaller window (a late restore on a loaded machine).
  if (request.restoring.isValid()) {
    if (window->size() != request.restoring && ++request.restoreLooks < 200) return;
    request.restoring = QSize();
    writeLayout(mapPath, request.answer);
  }
  const QString asked = mapPath + ".layout";
  if (!request.active && QFile::exists(asked)) {
    QFile file(asked);
    const QList<QByteArray> words =
        file.open(QIODevice::ReadOnly) ? file.readAll().simplified().split(' ') : QList<QByteArray>();
    file.close();
    QFile::remove(asked);
    request = LayoutRequest{};
    request.active = true;
    if (words.size() == 2) request.asked = QSize(words[0].toInt(), words[1].toInt());
    request.before = window->size();
    request.beforeMin = window->minimumSize();
    request.beforeMax = window->maximumSize();
    if (request.asked.isValid() && request.asked != window->size()) {
      // The window's size is fixed: the lower size it takes on a lower work
      // area is set as its new fixed size for the look.
      window->setMinimumSize(request.asked.boundedTo(request.beforeMin));
      window->setMaximumSize(request.asked.expandedTo(request.beforeMax));
      window->resize(request.asked);
    }
    return;
  }
  if (!request.active) return;
  if (request.asked.isValid() && window->size() != request.asked) {
    if (++request.sizeLooks < 200) return;  // the size never came: the layout says so
  }
  const QByteArray now = describeWindow(window);
  request.still = now == request.last ? request.still + 1 : 0;
  request.last = now;
  // A page with something that never rests (a spinner) is taken as it
  // shows after a while.
  if (request.still < 2 && ++request.looks < 40) return;
  const QImage frame = window->grabWindow();
  QJsonObject whole = QJsonDocument::fromJson(now).object();
  whole.insert("emptyEnds", emptyEnds(window));
  const QByteArray answer = QJsonDocument(whole).toJson(QJsonDocument::Compact);
  frame.save(mapPath + ".layout.png.part", "PNG");
  QFile::remove(mapPath + ".layout.png");
  QFile::rename(mapPath + ".layout.png.part", mapPath + ".layout.png");
  const bool restore = window->size() != request.before;
  if (restore) window->resize(request.before);
  window->setMinimumSize(request.beforeMin);
  window->setMaximumSize(request.beforeMax);
  request.active = false;
  if (restore) {
    request.restoring = request.before;
    request.answer = answer;
    return;
  }
  writeLayout(mapPath, answer);
}

// The item that holds the keyboard's focus, as the map's focus line.
void writeFocus(QQuickWindow* window, const QRectF& shown, QByteArray& out) {
  QQuickItem* item = window->activeFocusItem();
  if (item == nullptr || item == window->contentItem() || !item->isVisible()) return;
  QString name = item->objectName();
  if (name.isEmpty()) {
    QString owner;
    for (QObject* up = item->parent(); up != nullptr && owner.isEmpty(); up = up->parent())
      owner = up->objectName();
    name = owner + " > " + QString::fromLatin1(item->metaObject()->className());
  }
  const QRectF r = item->mapRectToScene(item->boundingRect()).intersected(shown);
  const QJsonObject line{{"focus", true},
                         {"name", name},
                         {"x", qRound(r.x())},
                         {"y", qRound(r.y())},
                         {"width", qRound(r.width())},
                         {"height", qRound(r.height())}};
  out += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

// Answers an accessibility walk the road asked for.
void serveAccessibleWalk(QQuickWindow* window, const QString& mapPath) {
  QFile ask(mapPath + ".a11y");
  if (!ask.open(QIODevice::ReadOnly)) return;
  const bool namesOnly = ask.readAll().trimmed() == "names";
  ask.close();
  ask.remove();
  QJsonArray unnamed;
  for (const std::string& path : tolvan::testing::unnamedFocusableControls(*window))
    unnamed.append(QString::fromStdString(path));
  const tolvan::testing::KeyboardWalk walk =
      namesOnly ? tolvan::testing::KeyboardWalk() : tolvan::testing::keyboardWalk(*window);
  QJsonArray breaks;
  for (const std::string& step : tolvan::testing::readingOrderBreaks(walk.stops))
    breaks.append(QString::fromStdString(step));
  const auto strings = [](const std::vector<std::string>& lines) {
    QJsonArray out;
    for (const std::string& line : lines) out.append(QString::fromStdString(line));
    return out;
  };
  QJsonArray stops;
  for (const auto& stop : walk.stops)
    stops.append(QJsonObject{{"name", QString::fromStdString(stop.name)},
                             {"x", qRound(stop.rect.x())},
                             {"y", qRound(stop.rect.y())},
                             {"width", qRound(stop.rect.width())},
                             {"height", qRound(stop.rect.height())},
                             {"ring", stop.ring},
                             {"shown", stop.shown}});
  const QJsonObject answer{{"unnamed", unnamed},
                           {"focusable", tolvan::testing::focusableControls(*window)},
                           {"stops", stops},
                           {"orderBreaks", breaks},
                           {"stuck", strings(walk.stuck)},
                           {"backwards", strings(walk.backwards)},
                           {"unreached", strings(walk.unreached)}};
  QSaveFile out(mapPath + ".a11y.json");
  if (!out.open(QIODevice::WriteOnly)) return;
  out.write(QJsonDocument(answer).toJson(QJsonDocument::Compact));
  out.commit();
}

// The pages the navigator's routes show in the frame being made; each one
// that was not shown in the frame before goes on the end of `path`.
struct PageLog {
  QPointer<QQuickItem> navigator;
  QStringList shown;
};

QQuickItem* namedBelow(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = namedBelow(child, name)) return found;
  return nullptr;
}

void notePages(QQuickWindow* window, const QString& path, PageLog& log) {
  if (!log.navigator) log.navigator = namedBelow(window->contentItem(), "appNavigator");
  if (!log.navigator) return;
  QStringList now;
  for (QQuickItem* route : log.navigator->childItems()) {
    if (route->objectName() != QLatin1String("navigatorRoute") || !shownOnScreen(route)) continue;
    auto* page = qobject_cast<QQuickItem*>(route->property("page").value<QObject*>());
    if (page != nullptr && shownOnScreen(page) && !page->objectName().isEmpty())
      now << page->objectName();
  }
  QByteArray added;
  for (const QString& name : now)
    if (!log.shown.contains(name)) added += name.toUtf8() + '\n';
  log.shown = now;
  if (added.isEmpty()) return;
  QFile file(path);
  if (file.open(QIODevice::Append)) file.write(added);
}

// Makes the document of `path` over the window's content, once.
void openPage(QQmlEngine* engine, QQuickWindow* window, const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray source = file.readAll();
  file.close();
  QFile::remove(path);
  auto* component = new QQmlComponent(engine, window);
  component->setData(source, QUrl(QStringLiteral("qrc:/Tolvan/Pages/UiMapOpened.qml")));
  QObject* object = component->beginCreate(engine->rootContext());
  auto* page = qobject_cast<QQuickItem*>(object);
  if (page == nullptr) {
    std::fprintf(stderr, "UI MAP page not made: %s\n", qPrintable(component->errorString()));
    delete object;
    return;
  }
  page->setParent(window->contentItem());
  page->setParentItem(window->contentItem());
  page->setZ(1000);
  page->setSize(window->contentItem()->size());
  component->completeCreate();
  std::fprintf(stderr, "UI MAP page opened: %s\n", qPrintable(page->objectName()));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int TolvanAppMain(const TolvanAppHost* host) {
  const char* realPath = std::getenv("TOLVAN_REAL_APP");
  const QString mapPath = QString::fromLocal8Bit(qgetenv("TOLVAN_UI_MAP"));
  void* real = realPath != nullptr ? ::dlopen(realPath, RTLD_NOW | RTLD_LOCAL) : nullptr;
  auto* start = real != nullptr
                    ? reinterpret_cast<TolvanAppMainFn>(::dlsym(real, kTolvanAppEntryName))
                    : nullptr;
  if (start == nullptr || mapPath.isEmpty()) {
    std::fprintf(stderr, "UI MAP no real app to start (%s)\n", realPath ? ::dlerror() : "unset");
    return 3;
  }
  const int rc = start(host);
  if (rc != 0) return rc;
  // Popups live beside the content item, under the window's root item.
  QQuickWindow* window = host->window;
  auto* timer = new QTimer(window);
  auto last = std::make_shared<QByteArray>();
  auto looks = std::make_shared<qint64>(0);
  auto layout = std::make_shared<LayoutRequest>();
  QQmlEngine* engine = host->engine;
  QObject::connect(timer, &QTimer::timeout, window, [engine, window, mapPath, last, looks, layout] {
    if (QFile::exists(mapPath + ".open")) openPage(engine, window, mapPath + ".open");
    serveLayout(window, mapPath, *layout);
    QQuickItem* root = window->contentItem();
    while (root->parentItem() != nullptr) root = root->parentItem();
    QByteArray map;
    collect(root, QRectF(0, 0, window->width(), window->height()), map);
    // The kit's dialogs made from C++ are children of the window.
    writePopups(window, QRectF(0, 0, window->width(), window->height()), map);
    writeFocus(window, QRectF(0, 0, window->width(), window->height()), map);
    serveAccessibleWalk(window, mapPath);
    if (map != *last) {
      QSaveFile file(mapPath);
      if (file.open(QIODevice::WriteOnly) && file.write(map) == map.size() && file.commit())
        *last = map;
    }
    // Each look at the window counted, after the map it wrote: a road tells
    // a window at rest from a probe that has not looked again.
    QSaveFile tick(mapPath + ".tick");
    if (tick.open(QIODevice::WriteOnly)) {
      tick.write(QByteArray::number(++*looks));
      tick.commit();
    }
  });
  timer->start(150);
  auto pages = std::make_shared<PageLog>();
  QObject::connect(
      window, &QQuickWindow::afterAnimating, window,
      [window, mapPath, pages] { notePages(window, mapPath + ".pages", *pages); },
      Qt::DirectConnection);
  return 0;
}
