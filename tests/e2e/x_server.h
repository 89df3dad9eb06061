#pragma once

// An X server of a test's own for the real program's window: Xvfb on a free
// display, clicks, typing and screenshots from outside the program.

#include <sys/prctl.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThread>
#include <csignal>

namespace tolvan::test {

// As large as the program's window, or as `screen` for a window that grows.
class XServer {
 public:
  explicit XServer(QSize screen = QSize(400, 720)) {
    const QString size = QString("%1x%2x24").arg(screen.width()).arg(screen.height());
    server_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Xvfb takes a free display under its own lock and names it once it
    // listens: two tests that start at once never end up on one server, as
    // they could when each probed the lock files itself.
    server_.start("Xvfb", {"-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"});
    if (!server_.waitForStarted(5000)) return;
    QByteArray named;
    while (!named.contains('\n') && server_.waitForReadyRead(30000))
      named += server_.readAllStandardOutput();
    bool ok = false;
    const int n = named.trimmed().toInt(&ok);
    if (ok) {
      display_ = QString(":%1").arg(n);
    } else {
      server_.kill();
      server_.waitForFinished();
    }
  }
  ~XServer() {
    server_.terminate();
    if (!server_.waitForFinished(5000)) server_.kill(), server_.waitForFinished();
  }
  const QString& display() const { return display_; }
  // The fastest zlib level (quality 10, no filter): the same pixels, a quarter
  // larger, in a fifth of the CPU. A road that waits for its window to settle
  // shoots again and again: a tenth of a second between shots halves their
  // number, and each shot costs the CPU of a whole process.
  bool screenshot(const QString& path) const {
    const qint64 since = lastShot_.isValid() ? lastShot_.elapsed() : kShotSpacingMs;
    if (since < kShotSpacingMs) QThread::msleep(static_cast<unsigned long>(kShotSpacingMs - since));
    const bool ok = run("/usr/bin/import", {"-window", "root", "-quality", "10", path});
    lastShot_.start();
    return ok;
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
  // Presses at (x, y), moves `dy` up in steps of 10 px, rests and lets go:
  // a slow drag that ends without a flick.
  bool dragUp(int x, int y, int dy) const {
    if (!run("xdotool", {"mousemove", QString::number(x), QString::number(y), "mousedown", "1"}))
      return false;
    for (int moved = 10; moved <= dy; moved += 10) {
      QThread::msleep(30);
      if (!run("xdotool", {"mousemove", QString::number(x), QString::number(y - moved)}))
        return false;
    }
    QThread::msleep(400);
    return run("xdotool", {"mouseup", "1"});
  }
  // Moves or resizes the shown top-level window whose title matches the
  // regular expression `title` (a client without a window manager takes the
  // geometry as it is given).
  bool moveWindow(const QString& title, int x, int y) const {
    return run("xdotool", {"search", "--sync", "--onlyvisible", "--name", title, "windowmove", "%@",
                           QString::number(x), QString::number(y)});
  }
  bool resizeWindow(const QString& title, int width, int height) const {
    return run("xdotool", {"search", "--sync", "--onlyvisible", "--name", title, "windowsize", "%@",
                           QString::number(width), QString::number(height)});
  }
  // The text the clipboard's owner hands out, empty when none owns it.
  QString clipboard() const {
    QString text;
    run("xclip", {"-o", "-selection", "clipboard"}, &text);
    return text;
  }
  // Types `text` into the focused window, or presses one key ("Return").
  bool type(const QString& text) const { return run("xdotool", {"type", "--delay", "20", text}); }
  bool key(const QString& name) const { return run("xdotool", {"key", name}); }

  // Runs an X client on this display (wmctrl, xwininfo): whether it exited 0.
  bool run(const QString& tool, const QStringList& args, QString* output = nullptr) const {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    p.setProcessEnvironment(env);
    p.start(tool, args);
    const bool ok =
        p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output) *output = QString::fromUtf8(p.readAllStandardOutput());
    return ok;
  }

 private:
  static constexpr qint64 kShotSpacingMs = 100;
  QProcess server_;
  QString display_;
  mutable QElapsedTimer lastShot_;
};

}  // namespace tolvan::test
