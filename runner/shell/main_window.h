#pragma once

// The main window: it hosts the QML engine that runs the app, and the
// binary messenger on which the runner serves the app's method channels.
// Handlers run on this, the platform, thread.

#include <QQmlEngine>
#include <QQuickWindow>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/channels/event_loop_messenger.h"

namespace tolvan::runner {

class MainWindow : public QQuickWindow {
  Q_OBJECT
 public:
  static constexpr int kWidth = 400;
  static constexpr int kHeight = 720;

  explicit MainWindow(std::vector<std::string> launchArgs);
  ~MainWindow() override;

  // Loads the app from `dataDir` and lets it show its root page. False with
  // the reason in `error` when that fails.
  bool Create(const std::filesystem::path& dataDir, std::string& error);

  channels::BinaryMessenger& messenger() { return *messenger_; }
  QQmlEngine& engine() { return *engine_; }

 private:
  std::vector<std::string> launchArgs_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<channels::EventLoopMessenger> messenger_;
};

}  // namespace tolvan::runner
