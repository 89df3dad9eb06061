/*
 * Checks the host it is handed, stores the arguments and messenger in AppHost, then creates the
 * root page in the given QML engine and places it in the window. It returns 2 for an incomplete
 * host, 1 when the page cannot be created.
 */
#include "app/main/app_entry.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/main/app_host.h"

namespace {
constexpr const char* kRootPageUrl = "qrc:/Tolvan/App/main/RootPage.qml";
}

extern "C" int TolvanAppMain(const TolvanAppHost* host) {
  // The size is compared before any later field is read, since another layout would put those
  // fields elsewhere.
  if (host == nullptr || host->structSize != sizeof(TolvanAppHost) || host->engine == nullptr ||
      host->window == nullptr || host->messenger == nullptr) {
    qCritical("[STARTUP] the runner handed over an incomplete host");
    return 2;
  }
  std::vector<std::string> args;
  for (int i = 0; i < host->argc; ++i) args.emplace_back(host->argv[i]);
  tolvan::app::AppHost::instance().set(std::move(args), host->messenger);

  QQmlComponent component(host->engine, QUrl(QString::fromLatin1(kRootPageUrl)));
  // Parent the page before its bindings complete, so that it lays out in the window at once.
  QObject* object = component.beginCreate(host->engine->rootContext());
  auto* root = qobject_cast<QQuickItem*>(object);
  if (root == nullptr) {
    qCritical("[STARTUP] the root page could not be created: %s",
              qPrintable(component.errorString()));
    // Also reached when the page's root is not a QQuickItem; deleting null does nothing.
    delete object;
    return 1;
  }
  // The window owns the page from here on.
  root->setParent(host->window->contentItem());
  root->setParentItem(host->window->contentItem());
  component.completeCreate();
  qInfo("[STARTUP] root page shown");
  return 0;
}
