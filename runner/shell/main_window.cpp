#include "runner/shell/main_window.h"

#include <QQuickItem>

#include "runner/shell/app_library.h"

namespace tolvan::runner {

MainWindow::MainWindow(std::vector<std::string> launchArgs)
    : launchArgs_(std::move(launchArgs)),
      engine_(std::make_unique<QQmlEngine>()),
      messenger_(std::make_unique<channels::EventLoopMessenger>()) {
  setTitle(QStringLiteral("TolvanVPN"));
  // Fixed size, like a phone-shaped panel.
  setMinimumSize(QSize(kWidth, kHeight));
  setMaximumSize(QSize(kWidth, kHeight));
  resize(kWidth, kHeight);
  setColor(QColor(11, 23, 48));
}

MainWindow::~MainWindow() {
  // The app's items belong to the engine's components: release them first.
  const auto children = contentItem()->childItems();
  for (QQuickItem* item : children) delete item;
}

bool MainWindow::Create(const std::filesystem::path& dataDir, std::string& error) {
  TolvanAppMainFn entry = AppLibrary::load(dataDir, error);
  if (entry == nullptr) return false;

  std::vector<const char*> argv;
  for (const auto& arg : launchArgs_) argv.push_back(arg.c_str());
  const TolvanAppHost host{
      sizeof(TolvanAppHost), static_cast<int>(argv.size()), argv.data(), engine_.get(), this,
      messenger_.get()};
  if (int code = entry(&host); code != 0) {
    error = "the application library failed to start (code " + std::to_string(code) + ")";
    return false;
  }
  return true;
}

}  // namespace tolvan::runner
