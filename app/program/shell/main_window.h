#pragma once

// The main window: it hosts the QML engine that runs the app, and the two
// binary messengers between the app and the window's program. It owns the window program's
// services, registers their channels in a fixed order and stops them in a
// fixed order when it goes. Handlers run on this, the platform, thread.
//
// The window hosts no privileged work, whoever runs it: the engine, core and
// reconnect-hold channels go to the service, whose socket is tried again on
// each call while nobody answers, and the app is told whenever the service
// goes or comes back.

#include <QQmlEngine>
#include <QQuickWindow>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/program/apps/installed_programs.h"
#include "app/program/cli/cli_pipe_server.h"
#include "app/program/shell/program_file.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/service_socket.h"
#include "platform/channels/socket_channel_client.h"
#include "platform/sys/login_item.h"
#include "platform/sys/save_dialog.h"

namespace tolvan::program {

class MainWindow : public QQuickWindow {
  Q_OBJECT
 public:
  static constexpr int kWidth = 400;
  static constexpr int kHeight = 720;
  // The size the window opens at on a screen whose work area is `available`:
  // kWidth by kHeight, or as high as the work area where that is lower (the
  // pages then scroll), so that no part of the window is off the screen.
  static QSize OpeningSize(const QRect& available);
  // Links that a later launch hands over reach the app here, as "onLink".
  static constexpr const char* kLinksChannel = "app.tolvanvpn/app_links";

  // `serviceSocket`: where the service is looked for.
  explicit MainWindow(std::vector<std::string> launchArgs,
                      std::string serviceSocket = channels::ServiceSocketPath());
  ~MainWindow() override;

  // Registers the channels, loads the app from `dataDir` and lets it show
  // its root page; the window is shown unless this is a launch at login.
  // False with the reason in `error` when that fails.
  bool Create(const std::filesystem::path& dataDir, std::string& error);

  // A later launch's arguments: the window comes forward and the app gets
  // them as a link.
  void HandOver(const std::vector<std::string>& args);

  // Stops the services, in order; once.
  void OnDestroy();

  // The app asked to end this window and start the installed program in
  // its place (after a package upgrade replaced it): main does that once
  // everything of this one is gone.
  bool relaunchRequested() const { return relaunch_; }
  const ProgramFile& programFile() const { return programFile_; }
  const std::vector<std::string>& launchArgs() const { return launchArgs_; }
  static constexpr const char* kProgramChannel = "app.tolvanvpn/program";

  channels::BinaryMessenger& messenger() { return *messenger_; }
  QQmlEngine& engine() { return *engine_; }
  // Null until Create.
  channels::SocketChannelClient* serviceClient() { return serviceClient_.get(); }

 private:
  void RegisterChannels();
  // Tells the app that the service went or came back.
  void TellServiceState(bool available);

  std::vector<std::string> launchArgs_;
  std::string serviceSocket_;
  // Named at start, before any upgrade can replace it.
  ProgramFile programFile_ = ProgramFile::ofThisProcess();
  bool relaunch_ = false;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<channels::EventLoopMessenger> messenger_;
  std::unique_ptr<channels::EventLoopMessenger> appMessenger_;
  // The service's socket, carrying its channels; the rest go to messenger_.
  std::unique_ptr<channels::SocketChannelClient> serviceClient_;
  bool started_ = false;
  // The services, in the order they are registered; stopped in OnDestroy.
  sys::LoginItem loginItem_;
  std::unique_ptr<sys::SaveDialog> saveDialog_;
  CliPipeServer cliPipe_;
  InstalledPrograms installedPrograms_;
};

}  // namespace tolvan::program
