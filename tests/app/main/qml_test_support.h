#pragma once

// Offscreen QML views of the app's own module (the build tree's copy, since
// tests run without the app library's resources), with every QML warning
// collected so that a test can fail on it, and screenshots saved.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/localization/live_translations.h"
#include "app/localization/translations.h"
#include "app/main/shell_types.h"
#include "app/pages/pages_module.h"
#include "app/utils/qml_urls.h"
#include "platform/async/wait.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app::testing {

// Every QML warning or error while a collector lives.
using QmlWarningCollector = ::tolvan::testing::QmlWarnings;
inline QStringList& qmlWarnings() {
  return QmlWarningCollector::messages();
}

// A copy of the build tree's module whose qmldir does not send the engine to
// the library's resources, which tests do not have.
inline QString testQmlDir() {
  // An object, not a leaked pointer: the copy goes when the program ends.
  static const std::unique_ptr<QTemporaryDir> dir = [] {
    auto d = std::make_unique<QTemporaryDir>();
    QDirIterator it(TOLVAN_QML_DIR, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString from = it.next();
      const QString to = d->filePath(QDir(TOLVAN_QML_DIR).relativeFilePath(from));
      QDir().mkpath(QFileInfo(to).path());
      QFile::copy(from, to);
      if (QFileInfo(from).fileName() == QLatin1String("qmldir")) {
        QFile file(to);
        file.setPermissions(file.permissions() | QFileDevice::WriteOwner);
        file.open(QIODevice::ReadOnly);
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        file.close();
        lines.removeIf(
            [](const QString& line) { return line.startsWith(QLatin1String("prefer ")); });
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(lines.join('\n').toUtf8());
      }
    }
    return d;
  }();
  return dir->path();
}

// A view whose engine finds the Tolvan.App module and the shell's C++ types.
inline std::unique_ptr<QQuickView> makeAppView(QSize size = QSize(400, 720)) {
  registerShellTypes();
  appQmlBase() = QUrl::fromLocalFile(testQmlDir() + "/Tolvan/App/").toString();
  auto view = std::make_unique<QQuickView>();
  view->engine()->addImportPath(testQmlDir());
  installPages(*view->engine());
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(size);
  view->rootContext()->setContextProperty("I18n", LiveTranslations::of(view->engine()));
  return view;
}

// How long a test waits for what the app does on its own: only a fault
// takes this long, however busy the machine.
inline constexpr int kEventWaitMs = 30000;

inline void loadAndShow(QQuickView& view, const QString& relativePath) {
  view.setSource(appQmlUrl(relativePath));
  for (const auto& e : view.errors()) ADD_FAILURE() << e.toString().toStdString();
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
}

inline void saveScreenshot(QQuickView& view, const QString& name) {
  QTest::qWait(350);  // let route animations end
  QDir().mkpath(TOLVAN_SCREENSHOT_DIR);
  const QImage image = view.grabWindow();
  ASSERT_FALSE(image.isNull());
  ASSERT_TRUE(image.save(QStringLiteral(TOLVAN_SCREENSHOT_DIR "/%1.png").arg(name)));
}

}  // namespace tolvan::app::testing
