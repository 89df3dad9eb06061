// An app library for roads: it loads the real one (the file named by
// $TOLVAN_REAL_APP) and starts it as the runner would, and beside it keeps a
// map of the window's visible named items in the file $TOLVAN_UI_MAP: one
// JSON object per line, {"name", "x", "y", "width", "height", "text"} in
// window pixels, rewritten whenever it changes. A road then clicks a
// control by its name instead of hunting for it in screenshots.
//
// A page no control of the program opens (the split tunnelling page, which
// only the assistant opens) is shown when the file $TOLVAN_UI_MAP.open
// appears: its text is a QML document, made in the program's engine (and so
// with the real app's types) and laid over the window's content.

#include <dlfcn.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/main/app_entry.h"

namespace {

bool shownOnScreen(const QQuickItem* item) {
  return item->isVisible() && item->opacity() > 0.01 && item->width() > 0 && item->height() > 0;
}

void write(const QObject* named, const QRectF& r, QByteArray& out) {
  if (named->objectName().isEmpty() || r.isEmpty()) return;
  QJsonObject line{{"name", named->objectName()},
                   {"x", qRound(r.x())},
                   {"y", qRound(r.y())},
                   {"width", qRound(r.width())},
                   {"height", qRound(r.height())}};
  const QVariant text = named->property("text");
  if (text.typeId() == QMetaType::QString) line.insert("text", text.toString());
  out += QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

void collect(const QQuickItem* item, const QRectF& window, QByteArray& out) {
  if (!shownOnScreen(item)) return;
  write(item, item->mapRectToScene(item->boundingRect()).intersected(window), out);
  // Popups and dialogs are no items: their names sit on the popup objects,
  // children of the item that declares them, placed relative to it.
  for (const QObject* child : item->children()) {
    if (!child->inherits("QQuickPopup") || !child->property("opened").toBool()) continue;
    const QRectF local(child->property("x").toReal(), child->property("y").toReal(),
                       child->property("width").toReal(), child->property("height").toReal());
    const auto* parent = qvariant_cast<QQuickItem*>(child->property("parent"));
    write(child, (parent ? parent->mapRectToScene(local) : local).intersected(window), out);
  }
  for (const QQuickItem* child : item->childItems()) collect(child, window, out);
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
  QQmlEngine* engine = host->engine;
  QObject::connect(timer, &QTimer::timeout, window, [engine, window, mapPath, last] {
    if (QFile::exists(mapPath + ".open")) openPage(engine, window, mapPath + ".open");
    QQuickItem* root = window->contentItem();
    while (root->parentItem() != nullptr) root = root->parentItem();
    QByteArray map;
    collect(root, QRectF(0, 0, window->width(), window->height()), map);
    if (map == *last) return;
    QSaveFile file(mapPath);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(map);
    if (file.commit()) *last = map;
  });
  timer->start(150);
  return 0;
}
