#include <gtest/gtest.h>

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include "app/localization/translations.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

TEST(PagesScreens, Loads) {
  async::waitFor(Translations::instance().initialize(QString("en")));
  QQuickView view;
  view.rootContext()->setContextProperty("I18n", &Translations::instance());
  view.setInitialProperties({{"deviceName", "x"}, {"layout", "page"}});
  view.setSource(QUrl("qrc:/Tolvan/Pages/TvQrSignIn.qml"));
  for (const auto& e : view.errors()) ADD_FAILURE() << e.toString().toStdString();
  qDebug() << view.engine()->importPathList();
}

}  // namespace
}  // namespace tolvan::app
