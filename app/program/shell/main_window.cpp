/*
 * Builds a fixed-size window, binds the app's method channels to handlers and starts the app
 * library inside the window. Create loads the library first, then registers the channels, then
 * calls the library's entry with a host struct of raw pointers to objects this window owns. Calls
 * from the app reach the handlers through serviceClient_ and messenger_, while news for the app,
 * such as service state and handed-over links, goes out through appMessenger_. started_ is set
 * once the entry has succeeded, and OnDestroy does its work only while it is set.
 */
#include "app/program/shell/main_window.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>

#include "app/program/shell/app_library.h"
#include "app/program/shell/artifact_export.h"
#include "app/program/shell/desktop_login.h"
#include "platform/channels/service_socket.h"

namespace tolvan::program {

namespace {

void shellLog(const std::string& text) {
  std::fprintf(stderr, "[TolvanShell] %s\n", text.c_str());
}

}  // namespace

MainWindow::MainWindow(std::vector<std::string> launchArgs, std::string serviceSocket)
    : launchArgs_(std::move(launchArgs)),
      serviceSocket_(std::move(serviceSocket)),
      engine_(std::make_unique<QQmlEngine>()),
      messenger_(std::make_unique<channels::EventLoopMessenger>()),
      appMessenger_(std::make_unique<channels::EventLoopMessenger>()),
      saveDialog_(sys::makeQtSaveDialog()) {
  setTitle(QStringLiteral("TolvanVPN"));
  // Fixed size, like a phone-shaped panel, centred in the primary screen's work area.
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen the nominal size stands in as the work area, and no position is set further
  // down.
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, kWidth, kHeight);
  const QSize size = OpeningSize(area);
  // An equal minimum and maximum keep the window from being resized.
  setMinimumSize(size);
  setMaximumSize(size);
  resize(size);
  setColor(QColor(11, 23, 48));
  if (screen) {
    // The area's own offset counts, since a panel or a second screen can move its origin. A work
    // area of 1920 by 1040 at (0, 40) puts a 400 by 720 window at x = 0 + 1520 / 2 = 760 and y =
    // 40 + 320 / 2 = 200.
    setPosition(area.x() + (area.width() - size.width()) / 2,
                area.y() + (area.height() - size.height()) / 2);
  }
}

QSize MainWindow::OpeningSize(const QRect& available) {
  // An empty or negative height says nothing useful about the screen, so the nominal size is used
  // rather than a window without height.
  if (available.height() <= 0) return {kWidth, kHeight};
  // Only the height gives way: a work area 600 high gives 400 by 600, one 1040 high gives 400 by
  // 720.
  return {kWidth, std::min(kHeight, available.height())};
}

MainWindow::~MainWindow() {
  // Returns at once if OnDestroy has already run. The services must stop while the members they
  // use still exist, which holds throughout this body.
  OnDestroy();
  // The app's items belong to the engine's components: release them first.
  const auto children = contentItem()->childItems();
  // childItems() returned its own list, so an item that leaves its parent as it is deleted does
  // not disturb this loop. The engine and both messengers are members, destroyed only after this
  // body.
  for (QQuickItem* item : children) delete item;
}

// The handlers capture this window, so they may run only while it exists.
void MainWindow::RegisterChannels() {
  serviceClient_ = std::make_unique<channels::SocketChannelClient>(
      serviceSocket_, channels::ServiceChannels(), *messenger_);
  shellLog(serviceClient_->connected() ? "the service answers at " + serviceSocket_
                                       : "no service answers at " + serviceSocket_);
  serviceClient_->setConnectionListener([this](bool up) { TellServiceState(up); });
  channels::MethodChannel(*messenger_, "app.tolvanvpn/artifact_export")
      .setMethodCallHandler(
          [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
            HandleArtifactExportCall(call, std::move(result), *saveDialog_);
          });
  channels::MethodChannel(*messenger_, "app.tolvanvpn/desktop_login")
      .setMethodCallHandler(
          [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
            // Built anew for each call from the current program path and the arguments of this
            // launch.
            const DesktopLogin login{
                loginItem_, QCoreApplication::applicationFilePath().toStdString(), launchArgs_};
            HandleDesktopLoginCall(call, std::move(result), login);
          });
  channels::MethodChannel(*messenger_, kProgramChannel)
      .setMethodCallHandler(
          [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
            if (call.method == "replaced") return result->success(programFile_.replaced());
            if (call.method != "relaunch") return result->notImplemented();
            // Checked again here rather than trusting an earlier "replaced" answer: a relaunch
            // with the file unchanged would only start the same program again.
            if (!programFile_.replaced()) {
              return result->error("NOT_REPLACED", "the program file still holds this program");
            }
            shellLog("the program was replaced: this window ends and starts " + programFile_.path());
            relaunch_ = true;
            result->success();
            // After the reply: the quit runs the app's own steps (its
            // preferences written, the tray and the instance lock released).
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                      Qt::QueuedConnection);
          });
  cliPipe_.Register(*messenger_, *appMessenger_);
  installedPrograms_.Register(*messenger_);
}

void MainWindow::TellServiceState(bool available) {
  // A refusal is kept apart from plain absence: its text becomes the message the app gets, in
  // place of the general one.
  const std::string refusal = serviceClient_ ? serviceClient_->refusal() : std::string();
  shellLog(available         ? "the service is back"
           : refusal.empty() ? "the service is gone"
                             : "the service refuses this user: " + refusal);
  channels::EncodableMap state{{"available", available},
                               {"message", available         ? ""
                                           : refusal.empty() ? channels::kServiceUnavailableMessage
                                                             : refusal}};
  // The key is present only for a refusal, so the app has to read a missing "refused" as false.
  if (!available && !refusal.empty()) state[channels::EncodableValue("refused")] = true;
  channels::MethodChannel(*appMessenger_, "app.tolvanvpn/service_state")
      .invokeMethod("changed", std::move(state));
}

bool MainWindow::Create(const std::filesystem::path& dataDir, std::string& error) {
  TolvanAppMainFn entry = AppLibrary::load(dataDir, error);
  if (entry == nullptr) return false;

  // Before the app starts: its start-up already calls some of them.
  RegisterChannels();
  // The pointers refer to the strings in launchArgs_, which must not change while they are in use.
  // The array itself and the host struct are gone when Create returns. There is no closing null
  // entry; the count in the host struct gives the length.
  std::vector<const char*> argv;
  for (const auto& arg : launchArgs_) argv.push_back(arg.c_str());
  const TolvanAppHost host{sizeof(TolvanAppHost),
                           static_cast<int>(argv.size()),
                           argv.data(),
                           engine_.get(),
                           this,
                           serviceClient_.get(),
                           appMessenger_.get()};
  if (int code = entry(&host); code != 0) {
    error = "the application library failed to start (code " + std::to_string(code) + ")";
    return false;
  }
  // From here on OnDestroy has work to do; after either failure above it returns without doing
  // anything.
  started_ = true;
  if (LaunchedHidden(launchArgs_)) {
    shellLog("started hidden for the login launch");
  } else {
    show();
  }
  return true;
}

void MainWindow::HandOver(const std::vector<std::string>& args) {
  // The window may be hidden after a login launch or minimised, so it is shown first, then raised
  // and given the focus.
  showNormal();
  raise();
  requestActivate();
  // Each argument stays whole: a link may hold a space.
  channels::EncodableList words;
  for (const auto& arg : args) words.emplace_back(arg);
  // A later launch without arguments only brings the window forward and sends no "onLink".
  if (!words.empty()) {
    channels::MethodChannel(*appMessenger_, kLinksChannel)
        .invokeMethod("onLink", channels::EncodableValue(std::move(words)));
  }
  shellLog("a second launch handed over " + std::to_string(args.size()) +
           " argument(s); the window was brought forward");
}

void MainWindow::OnDestroy() {
  if (!started_) return;
  // Cleared before the first shutdown, so that a second call, such as the destructor's, returns at
  // once. The two local services stop before the wait for the socket service.
  started_ = false;
  cliPipe_.Shutdown();
  shellLog("control pipe stopped");
  installedPrograms_.Shutdown();
  shellLog("installed-programs service stopped");
  // The service ends this window's tunnel and hold when it goes: wait for
  // that, so that a quit leaves nothing.
  shellLog(serviceClient_->finish(std::chrono::seconds(30))
               ? "the service ended this window's work"
               : "the service did not confirm the end of this window's work");
  // Kept until the window goes: the app holds it as its messenger, and its
  // items still call through it as they are destroyed.
}

}  // namespace tolvan::program
