// Runs the tests inside a Qt application, so that event loops, timers and
// posted calls work. A folder's tests share one program: CTest names the
// application each test runs in with --tolvan-main=plain|qt|gui; run by
// hand, the program uses the offscreen QGuiApplication, which serves all.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  std::string_view kind = "gui";
  constexpr std::string_view flag = "--tolvan-main=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(flag)) kind = arg.substr(flag.size());
  }
  if (kind != "plain" && kind != "qt" && kind != "gui") {
    std::fprintf(stderr, "unknown %s%.*s (plain, qt or gui)\n", flag.data(),
                 static_cast<int>(kind.size()), kind.data());
    return 2;
  }
  if (kind == "gui") qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  if (kind == "plain") return RUN_ALL_TESTS();
  if (kind == "qt") {
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
  }
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
