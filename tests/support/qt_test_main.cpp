// Runs the tests inside a Qt application, so that event loops, timers and
// posted calls work.

#include <gtest/gtest.h>

#ifdef TOLVAN_GUI_TEST
#include <QGuiApplication>
using Application = QGuiApplication;
#else
#include <QCoreApplication>
using Application = QCoreApplication;
#endif

int main(int argc, char** argv) {
#ifdef TOLVAN_GUI_TEST
  qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
  ::testing::InitGoogleTest(&argc, argv);
  Application app(argc, argv);
  return RUN_ALL_TESTS();
}
