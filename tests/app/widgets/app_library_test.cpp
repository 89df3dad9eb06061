// The kit as the window's program meets it: libapp.so carries the module and its
// resources, and its engine imports Tolvan.Widgets.

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include "app/program/shell/main_window.h"
#include "tests/support/own_deployment_file.h"

namespace tolvan {
namespace {

TEST(WidgetsInAppLibrary, EngineImportsTheKit) {
  // No socket: never the machine's service.
  program::MainWindow window({}, std::string());
  std::string error;
  ASSERT_TRUE(window.Create(test::ownDataFolder(TOLVAN_DATA_DIR), error)) << error;
  QQmlComponent component(&window.engine());
  component.setData(R"(
      import QtQuick
      import Tolvan.Widgets
      PrimaryBackground {
          kind: BgType.Circle
          PrimaryTextButton { label: I18n.strings["cancel"]; width: 200; height: 56 }
      })",
                    QUrl("qrc:/widgets_probe.qml"));
  std::unique_ptr<QObject> object(component.create());
  ASSERT_NE(object, nullptr) << component.errorString().toStdString();
  auto* page = qobject_cast<QQuickItem*>(object.get());
  EXPECT_EQ(page->property("imageSource").toString(), "qrc:/assets/images/bg/iphone_bg_2.jpg");
  auto* image = page->findChild<QQuickItem*>("primaryBackgroundImage");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->property("status").toInt(), 1);  // Image.Ready: the asset is in the library
}

}  // namespace
}  // namespace tolvan
