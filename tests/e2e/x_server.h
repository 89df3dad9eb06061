#pragma once

// An X server of a test's own for the real program's window: Xvfb on a free
// display, clicks, typing and screenshots from outside the program.

#include <sys/prctl.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "tests/support/x_display_lock.h"

namespace tolvan::test {

// As large as the program's window, or as `screen` for a window that grows.
class XServer {
 public:
  explicit XServer(QSize screen = QSize(400, 720)) {
    const QString size = QString("%1x%2x24").arg(screen.width()).arg(screen.height());
    // A display whose lock file this process takes first (x_display_lock.h):
    // the socket file in /tmp/.X11-unix, through which the windows the roads
    // run in namespaces of their own connect, is then this server's alone.
    // The abstract socket, which X clients in this network namespace try
    // first, must be its own too: a server started without a lock (by other
    // code) may hold it, and this one would then fail to start or share it.
    // Such a one is kept until a server that owns its socket runs, then
    // stopped.
    std::vector<std::pair<std::unique_ptr<QProcess>, int>> refused;
    for (int n = 0; n < kDisplays && display_.isEmpty(); ++n) {
      if (!takeXDisplay(n)) continue;
      auto server = std::make_unique<QProcess>();
      const Start started = start(*server, n, size);
      if (started != Start::Listening) {
        unlockXDisplay(n);
        if (started == Start::NoServer) break;
        continue;
      }
      if (ownsAbstractSocket(*server, n)) {
        server_.swap(server);
        number_ = n;
        display_ = QString(":%1").arg(n);
      } else {
        refused.emplace_back(std::move(server), n);
      }
    }
    for (auto& [server, n] : refused) {
      stop(*server);
      unlockXDisplay(n);
    }
  }
  ~XServer() {
    if (server_) {
      stop(*server_);
      unlockXDisplay(number_);
    }
  }
  const QString& display() const { return display_; }
  // The screen's pixels, read by this process: a road that waits for its
  // window to settle shoots again and again, and a screenshot tool's process
  // per shot cost more CPU than the program under test. Shots come a quarter
  // of a second apart, as far as a tool's process and the pause after it
  // kept them: two shots of a fade taken closer can be the same frame on a
  // loaded machine, which draws late, and the road takes the fade as settled.
  // Null when the server could not be read or holds other than 24-bit colour
  // in 32-bit pixels.
  QImage grab() const {
    const qint64 since = lastShot_.isValid() ? lastShot_.elapsed() : kShotSpacingMs;
    if (since < kShotSpacingMs) QThread::msleep(static_cast<unsigned long>(kShotSpacingMs - since));
    if (display_.isEmpty()) return {};  // xcb would take $DISPLAY's server
    // A connection per shot, as a tool's process had.
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display_.toLocal8Bit().constData(), &screenNumber);
    const QImage image = rootImage(connection, screenNumber);
    xcb_disconnect(connection);
    lastShot_.start();
    return image;
  }
  // `image` kept at `path` as a PNG at zlib's fastest level (20 on Qt's
  // scale of 0 to 100): the same pixels, somewhat larger, in a third of the
  // default level's CPU.
  static bool keep(const QImage& image, const QString& path) {
    if (image.isNull()) return false;
    QImageWriter writer(path, "png");
    writer.setCompression(20);
    return writer.write(image);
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
  // Makes `text` the clipboard's content; xclip hands it out until another
  // owner takes the clipboard or the display ends.
  bool setClipboard(const QString& text) const {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    p.setProcessEnvironment(env);
    // xclip's server outlives the call: it must not hold our pipes.
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start("xclip", {"-i", "-selection", "clipboard"});
    if (!p.waitForStarted(10000)) return false;
    p.write(text.toUtf8());
    p.closeWriteChannel();
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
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
  // The key every server of this process admits clients by (a cookie in an
  // authority file of its own), named by XAUTHORITY for this process and the
  // tools it starts; a window of another user gets a copy of its own. Any
  // address and display number match it. Empty when it could not be made.
  static QString authority() {
    static const QString path = [] {
      static QTemporaryDir dir;
      if (!dir.isValid()) return QString();
      const QString file = dir.filePath("Xauthority");
      QFile out(file);
      if (!out.open(QIODevice::WriteOnly)) return QString();
      QByteArray cookie(16, 0);
      QFile random("/dev/urandom");
      if (!random.open(QIODevice::ReadOnly) || random.read(cookie.data(), 16) != 16) return QString();
      const auto field = [](const QByteArray& bytes) {
        return QByteArray(1, char(bytes.size() >> 8)) + char(bytes.size() & 0xff) + bytes;
      };
      // FamilyWild, no address, no display number: every display of this key.
      out.write(QByteArray("\xff\xff", 2) + field({}) + field({}) + field("MIT-MAGIC-COOKIE-1") +
                field(cookie));
      out.close();
      qputenv("XAUTHORITY", file.toLocal8Bit());
      return file;
    }();
    return path;
  }
  enum class Start { Listening, Failed, NoServer };
  // Starts Xvfb on `server` at display `n`, whose lock this process holds;
  // it names the display once it listens.
  static Start start(QProcess& server, int n, const QString& size) {
    server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // -noreset: a server resets once its last client leaves, and a client
    // that connects meanwhile (openbox, the program) fails to open the display.
    QStringList args = {QString(":%1").arg(n), "-displayfd", "1", "-screen", "0", size,
                        "-nolisten", "tcp", "-noreset"};
    // Only holders of the key: the roads' windows run as another user.
    if (const QString key = authority(); !key.isEmpty()) args += {"-auth", key};
    server.start("Xvfb", args);
    if (!server.waitForStarted(5000)) return Start::NoServer;
    QByteArray named;
    while (!named.contains('\n') && server.waitForReadyRead(30000))
      named += server.readAllStandardOutput();
    bool ok = false;
    if (named.trimmed().toInt(&ok) == n && ok) return Start::Listening;
    stop(server);
    return Start::Failed;
  }
  static void stop(QProcess& server) {
    server.terminate();
    if (!server.waitForFinished(5000)) server.kill(), server.waitForFinished();
  }
  // Whether the abstract socket of display `n` is one of `server`'s own.
  static bool ownsAbstractSocket(const QProcess& server, int n) {
    // The server's own table: a server started from a thread that entered
    // another namespace is not in this process's.
    QFile table(QString("/proc/%1/net/unix").arg(server.processId()));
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

  static QImage rootImage(xcb_connection_t* connection, int screenNumber) {
    if (xcb_connection_has_error(connection)) return {};
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.rem > 0 ? screens.data : nullptr;
    if (!screen || screen->root_depth != 24 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
      return {};
    bool wordPixels = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f))
      wordPixels |= f.data->depth == 24 && f.data->bits_per_pixel == 32;
    if (!wordPixels) return {};
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
        nullptr);
    if (!reply) return {};
    QImage image;
    if (xcb_get_image_data_length(reply) == width * height * 4) {
      image = QImage(width, height, QImage::Format_RGB32);
      const auto* from = reinterpret_cast<const quint32*>(xcb_get_image_data(reply));
      for (int y = 0; y < height; ++y) {
        auto* to = reinterpret_cast<quint32*>(image.scanLine(y));
        // The unused top byte reads as opaque, as from a PNG without alpha.
        for (int x = 0; x < width; ++x) to[x] = from[y * width + x] | 0xff000000u;
      }
    }
    std::free(reply);
    return image;
  }

  static constexpr qint64 kShotSpacingMs = 250;
  // Display numbers tried, from 0.
  static constexpr int kDisplays = 64;
  std::unique_ptr<QProcess> server_;
  int number_ = -1;
  QString display_;
  mutable QElapsedTimer lastShot_;
};

}  // namespace tolvan::test
