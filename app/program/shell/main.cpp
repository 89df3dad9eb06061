// The window's program: one process per user that owns the window, hosts the
// app and serves its channels. A later launch hands its arguments to the
// first and exits.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/program/shell/app_identity.h"
#include "app/program/shell/command_line.h"
#include "app/program/shell/main_window.h"
#include "app/program/shell/program_file.h"
#include "platform/svc/vpn_dir.h"
#include "platform/sys/private_file.h"
#include "platform/sys/quit_signals.h"
#include "platform/sys/single_instance.h"

namespace {

// Said on stderr, and in a window where there is a display: a start from the
// desktop's menu has no terminal to read it in.
int reportStartFailure(int argc, char** argv, const std::string& text) {
  std::fprintf(stderr, "tolvan_vpn: %s\n", text.c_str());
  if (!qEnvironmentVariableIsSet("DISPLAY") && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY") &&
      !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    return 1;
  QApplication application(argc, argv);
  tolvan::program::ApplyAppIdentity();
  QMessageBox box(QMessageBox::Critical, "TolvanVPN",
                  QString::fromStdString("TolvanVPN cannot start: " + text));
  QTimer::singleShot(
      0, &box, [] { std::fprintf(stderr, "[STARTUP] the start failure is shown in a window\n"); });
  box.exec();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Every cache its libraries write in the user's folders (fonts, shaders)
  // names what the user runs: none of it is for other users.
  tolvan::sys::keepCreatedFilesPrivate();
  tolvan::sys::makeCacheFoldersPrivate();

  // The app gets the launch arguments without the program path.
  std::vector<std::string> launchArgs(argv + std::min(argc, 1), argv + argc);
  // --help and --version answer from a terminal with no display.
  if (const auto code = tolvan::program::AnswerCommandLine(launchArgs, stdout)) return *code;

  // Before any window exists: a later launch never opens one.
  std::optional<tolvan::sys::SingleInstance> instance(std::in_place);
  std::string error;
  switch (instance->acquire(error)) {
    case tolvan::sys::SingleInstance::Role::failed:
      return reportStartFailure(argc, argv, "cannot tell whether TolvanVPN runs already: " + error);
    case tolvan::sys::SingleInstance::Role::second:
      if (instance->handOver(launchArgs)) return 0;
      std::fprintf(stderr, "tolvan_vpn: the running TolvanVPN did not answer\n");
      return 1;
    case tolvan::sys::SingleInstance::Role::first:
      break;
  }

  int code = 0;
  std::optional<tolvan::program::ProgramFile> relaunch;
  {
    // Widgets only for the save dialog.
    QApplication application(argc, argv);
    tolvan::program::ApplyAppIdentity();

    // The network work is the service's, found at its socket; the service
    // moves this window into a cgroup of its user, which its hold lets through.
    tolvan::program::MainWindow window(launchArgs);
    if (!window.Create(tolvan::svc::GetProgramDir() / "data", error)) {
      std::fprintf(stderr, "tolvan_vpn: %s\n", error.c_str());
      return 1;
    }
    if (!instance->listen([&window](std::vector<std::string> args) { window.HandOver(args); },
                          error)) {
      std::fprintf(stderr, "tolvan_vpn: later launches cannot reach this one: %s\n", error.c_str());
    }
    // Until the event loop runs (the app's start reads the preferences before
    // it), a termination signal ends the process at once: a quit request
    // would wait for a loop that has not started.
    tolvan::sys::QuitOnTerminationSignals();
    code = QApplication::exec();
    window.OnDestroy();
    if (window.relaunchRequested()) relaunch = window.programFile();
  }
  if (!relaunch) return code;
  // The new program starts once nothing of this one holds on: its window,
  // tray and service connection are gone with the application, and the
  // instance lock and socket with `instance`.
  instance.reset();
  if (const int e = relaunch->startAgain(launchArgs)) {
    std::fprintf(stderr, "tolvan_vpn: %s could not be started: %s\n", relaunch->path().c_str(),
                 std::strerror(e));
    return 1;
  }
  return code;
}
