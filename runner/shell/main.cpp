// The runner program: one process that owns the window, hosts the app and
// serves its channels.

#include <QGuiApplication>
#include <cstdio>

#include "runner/bridge/vpn_dir.h"
#include "runner/shell/app_identity.h"
#include "runner/shell/main_window.h"
#include "runner/shell/quit_signals.h"

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  tolvan::runner::ApplyAppIdentity();

  // The app gets the launch arguments without the program path.
  std::vector<std::string> launchArgs;
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) launchArgs.push_back(args[i].toStdString());

  tolvan::runner::MainWindow window(std::move(launchArgs));
  std::string error;
  if (!window.Create(tolvan::runner::GetProgramDir() / "data", error)) {
    std::fprintf(stderr, "tolvan_vpn: %s\n", error.c_str());
    return 1;
  }
  window.show();
  // Until the event loop runs (the app's start reads the preferences before
  // it), a termination signal ends the process at once: a quit request
  // would wait for a loop that has not started.
  tolvan::runner::QuitOnTerminationSignals();
  return QGuiApplication::exec();
}
