#pragma once

// An X server of a test's own for the real program's window: Xvfb on a free
// display, clicks, typing and screenshots from outside the program.

#include <sys/prctl.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThread>
#include <csignal>
#include <memory>
#include <vector>

namespace tolvan::test {

// As large as the program's window, or as `screen` for a window that grows.
class XServer {
 public:
  explicit XServer(QSize screen = QSize(400, 720)) {
    const QString size = QString("%1x%2x24").arg(screen.width()).arg(screen.height());
    // Xvfb takes a free display under its own lock and names it once it
    // listens: two tests that start at once never end up on one server, as
    // they could when each probed the lock files itself. The lock and the
    // socket file sit in this test's folders, which tests with folders of
    // their own cannot see; the abstract socket, which X clients try first,
    // is one for the whole network namespace. A server that found its
    // abstract socket taken still starts, and every tool run here would then
    // reach the other test's server: such a one is kept until a server that
    // owns its socket runs (so that the next one skips its display), then
    // stopped.
    std::vector<std::unique_ptr<QProcess>> refused;
    for (int attempt = 0; attempt < 10 && display_.isEmpty(); ++attempt) {
      auto server = std::make_unique<QProcess>();
      const int n = start(*server, size);
      if (n < 0) break;
      if (ownsAbstractSocket(*server, n)) {
        server_.swap(server);
        display_ = QString(":%1").arg(n);
      } else {
        refused.push_back(std::move(server));
      }
    }
    for (auto& server : refused) stop(*server);
  }
  ~XServer() {
    if (server_) stop(*server_);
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
  // Starts Xvfb on `server`: the display it took, or -1.
  static int start(QProcess& server, const QString& size) {
    server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    server.start("Xvfb", {"-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"});
    if (!server.waitForStarted(5000)) return -1;
    QByteArray named;
    while (!named.contains('\n') && server.waitForReadyRead(30000))
      named += server.readAllStandardOutput();
    bool ok = false;
    const int n = named.trimmed().toInt(&ok);
    if (ok) return n;
    stop(server);
    return -1;
  }
  static void stop(QProcess& server) {
    server.terminate();
    if (!server.waitForFinished(5000)) server.kill(), server.waitForFinished();
  }
  // Whether the abstract socket of display `n` is one of `server`'s own.
  static bool ownsAbstractSocket(const QProcess& server, int n) {
    QFile table("/proc/net/unix");
    if (!table.open(QIODevice::ReadOnly)) return false;
    const QByteArray name = "@/tmp/.X11-unix/X" + QByteArray::number(n);
    QSet<QByteArray> inodes;
    for (const QByteArray& line : table.readAll().split('\n')) {
      const QList<QByteArray> fields = line.simplified().split(' ');
      if (fields.size() >= 8 && fields[7] == name) inodes.insert(fields[6]);
    }
    const QString fds = QString("/proc/%1/fd").arg(server.processId());
    for (const QFileInfo& fd : QDir(fds).entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
      const QString target = fd.symLinkTarget().section('/', -1);
      if (target.startsWith("socket:[") && inodes.contains(target.mid(8).chopped(1).toUtf8()))
        return true;
    }
    return false;
  }

  static constexpr qint64 kShotSpacingMs = 100;
  std::unique_ptr<QProcess> server_;
  QString display_;
  mutable QElapsedTimer lastShot_;
};

}  // namespace tolvan::test
