#pragma once

// An X server of a test's own for the real program's window: Xvfb on a free
// display, clicks, typing and screenshots from outside the program.

#include <sys/prctl.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>
#include <csignal>

namespace tolvan::test {

// As large as the program's window.
class XServer {
 public:
  XServer() {
    server_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    for (int n = 70; n < 100 && display_.isEmpty(); ++n) {
      if (QFile::exists(QString("/tmp/.X%1-lock").arg(n))) continue;
      server_.start("Xvfb",
                    {QString(":%1").arg(n), "-screen", "0", "400x720x24", "-nolisten", "tcp"});
      server_.waitForStarted(5000);
      for (int i = 0; i < 100 && server_.state() == QProcess::Running; ++i) {
        if (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n))) {
          display_ = QString(":%1").arg(n);
          break;
        }
        QThread::msleep(50);
      }
      if (display_.isEmpty()) server_.kill(), server_.waitForFinished();
    }
  }
  ~XServer() {
    server_.terminate();
    if (!server_.waitForFinished(5000)) server_.kill(), server_.waitForFinished();
  }
  const QString& display() const { return display_; }
  bool screenshot(const QString& path) const {
    return run("/usr/bin/import", {"-window", "root", path});
  }
  bool click(int x, int y) const {
    return run("xdotool", {"mousemove", QString::number(x), QString::number(y), "click", "1"});
  }
  // A click held for a moment after the pointer came to rest, as a hand makes it.
  bool press(int x, int y) const {
    return run("xdotool", {"mousemove", QString::number(x), QString::number(y), "sleep", "0.3",
                           "mousedown", "1", "sleep", "0.15", "mouseup", "1"});
  }
  // One turn of the wheel down over (x, y).
  bool wheelDown(int x, int y) const {
    return run("xdotool", {"mousemove", QString::number(x), QString::number(y), "click", "5"});
  }
  // One turn of the wheel up over (x, y).
  bool wheelUp(int x, int y) const {
    return run("xdotool", {"mousemove", QString::number(x), QString::number(y), "click", "4"});
  }
  // Types `text` into the focused window, or presses one key ("Return").
  bool type(const QString& text) const { return run("xdotool", {"type", "--delay", "20", text}); }
  bool key(const QString& name) const { return run("xdotool", {"key", name}); }

 private:
  bool run(const QString& tool, const QStringList& args) const {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    p.setProcessEnvironment(env);
    p.start(tool, args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  }

  QProcess server_;
  QString display_;
};

}  // namespace tolvan::test
