/*
 * Builds the app's window and the services behind it, starts the app library in it and takes the
 * services down again. The constructor makes the engine, the messengers and the bridge; Create()
 * then loads the library, registers the channels and calls the app's entry. The app's calls arrive
 * on messenger_, and events for the app leave on appMessenger_. HandOver() passes a second
 * launch's arguments to the running app. started_ marks a successful Create() and lets OnDestroy()
 * do its work only once.
 */
#include "runner/shell/main_window.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <algorithm>
#include <cstdio>

#include "runner/shell/app_library.h"
#include "runner/shell/artifact_export.h"
#include "runner/shell/desktop_login.h"

namespace tolvan::runner {

namespace {

void shellLog(const std::string& text) {
  std::fprintf(stderr, "[TolvanShell] %s\n", text.c_str());
}

}  // namespace

// orvix_ is built from bridge_, so the class must declare bridge_ before it: members are
// initialised in declaration order, not in the order written here.
MainWindow::MainWindow(std::vector<std::string> launchArgs)
    : launchArgs_(std::move(launchArgs)),
      engine_(std::make_unique<QQmlEngine>()),
      messenger_(std::make_unique<channels::EventLoopMessenger>()),
      appMessenger_(std::make_unique<channels::EventLoopMessenger>()),
      bridge_(VpnBridge::Create({})),
      orvix_(OrvixDriver::Create(bridge_)),
      saveDialog_(sys::makeQtSaveDialog()) {
  setTitle(QStringLiteral("TolvanVPN"));
  // Fixed size, like a phone-shaped panel, centred in the primary screen's work area.
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen the area has the full size, so OpeningSize() returns it unchanged and no
  // position is set.
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, kWidth, kHeight);
  const QSize size = OpeningSize(area);
  setMinimumSize(size);
  setMaximumSize(size);
  resize(size);
  setColor(QColor(11, 23, 48));
  if (screen) {
    setPosition(area.x() + (area.width() - size.width()) / 2,
                area.y() + (area.height() - size.height()) / 2);
  }
}

// Only the height gives way: a work area lower than kHeight sets it, while the width stays kWidth.
// An area without height gives the full size.
QSize MainWindow::OpeningSize(const QRect& available) {
  if (available.height() <= 0) return {kWidth, kHeight};
  return {kWidth, std::min(kHeight, available.height())};
}

MainWindow::~MainWindow() {
  OnDestroy();
  // The app's items belong to the engine's components: release them first.
  const auto children = contentItem()->childItems();
  // childItems() returned a list of its own, so deleting an item, which takes it out of
  // contentItem(), does not upset this loop. It runs in the destructor's body because engine_, a
  // member, is destroyed after it.
  for (QQuickItem* item : children) delete item;
}

void MainWindow::RegisterChannels() {
  // The bridge's channels, in their order.
  bridge_->RegisterVpnChannel(*messenger_);
  orvix_->RegisterOrvixChannel(*messenger_);
  channels::MethodChannel(*messenger_, "app.tolvanvpn/artifact_export")
      .setMethodCallHandler(
          [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
            HandleArtifactExportCall(call, std::move(result), *saveDialog_);
          });
  channels::MethodChannel(*messenger_, "app.tolvanvpn/desktop_login")
      .setMethodCallHandler(
          [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
            const DesktopLogin login{
                loginItem_, QCoreApplication::applicationFilePath().toStdString(), launchArgs_};
            HandleDesktopLoginCall(call, std::move(result), login);
          });
  cliPipe_.Register(*messenger_, *appMessenger_);
  installedPrograms_.Register(*messenger_);
  reconnectHold_.RegisterReconnectHold(*messenger_);
}

bool MainWindow::Create(const std::filesystem::path& dataDir, std::string& error) {
  TolvanAppMainFn entry = AppLibrary::load(dataDir, error);
  if (entry == nullptr) return false;

  // Before the app starts: its start-up already calls some of them.
  RegisterChannels();
  // argv and host live only until this method returns, so the app must copy what it keeps of them;
  // the strings themselves belong to launchArgs_.
  std::vector<const char*> argv;
  for (const auto& arg : launchArgs_) argv.push_back(arg.c_str());
  const TolvanAppHost host{sizeof(TolvanAppHost),
                           static_cast<int>(argv.size()),
                           argv.data(),
                           engine_.get(),
                           this,
                           messenger_.get(),
                           appMessenger_.get()};
  if (int code = entry(&host); code != 0) {
    error = "the application library failed to start (code " + std::to_string(code) + ")";
    return false;
  }
  started_ = true;
  if (LaunchedHidden(launchArgs_)) {
    shellLog("started hidden for the login launch");
  } else {
    show();
  }
  return true;
}

void MainWindow::HandOver(const std::vector<std::string>& args) {
  showNormal();
  raise();
  requestActivate();
  // Each argument stays whole: a link may hold a space.
  channels::EncodableList words;
  for (const auto& arg : args) words.emplace_back(arg);
  // Without arguments the window is only brought forward and no "onLink" is sent.
  if (!words.empty()) {
    channels::MethodChannel(*appMessenger_, kLinksChannel)
        .invokeMethod("onLink", channels::EncodableValue(std::move(words)));
  }
  shellLog("a second launch handed over " + std::to_string(args.size()) +
           " argument(s); the window was brought forward");
}

void MainWindow::OnDestroy() {
  if (!started_) return;
  started_ = false;
  // The control pipe, which brings commands from outside, stops first, and the bridge that does
  // the VPN work stops last.
  cliPipe_.Shutdown();
  shellLog("control pipe stopped");
  installedPrograms_.Shutdown();
  shellLog("installed-programs service stopped");
  reconnectHold_.ShutdownHold();
  shellLog("reconnect hold released");
  bridge_->Shutdown();
  shellLog("VPN bridge shut down");
}

}  // namespace tolvan::runner
