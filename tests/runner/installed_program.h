#pragma once

// The real program installed in a folder of its own as the installer lays
// it out (tolvan_vpn beside data/ with the app library and vpn/ with the
// core), started inside a network namespace with its own runtime and data
// folders, and its output read as it comes.

#include <sys/prctl.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tolvan::runner {

struct InstalledProgram {
  // Puts the program in place, `app` as data/libapp.so and `core` as
  // vpn/liborvix_core.so, and the other files of `dataFolder`, when given,
  // in data/. Hard links where it can: the libraries are large.
  bool install(const char* program, const char* app, const char* core,
               const char* dataFolder = nullptr) {
    namespace fs = std::filesystem;
    if (!folder.isValid() || !home.isValid() || !runtime.isValid()) return false;
    const fs::path root = folder.path().toStdString();
    std::error_code ec;
    fs::create_directories(root / "vpn", ec);
    fs::create_directories(root / "data", ec);
    const auto place = [](const fs::path& from, const fs::path& to) {
      std::error_code error;
      fs::create_hard_link(from, to, error);
      return !error || fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    };
    if (dataFolder)
      for (const auto& entry : fs::directory_iterator(dataFolder, ec))
        if (entry.is_regular_file() && entry.path().filename() != "libapp.so" &&
            !place(entry.path(), root / "data" / entry.path().filename()))
          return false;
    return place(program, root / "tolvan_vpn") && place(app, root / "data" / "libapp.so") &&
           place(core, root / "vpn" / "liborvix_core.so");
  }

  // The program's environment: its own runtime and data folders, no session
  // bus (secrets go to the file store in the data folder), and `extra`.
  QProcessEnvironment environment(const QProcessEnvironment& extra = {}) const {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("XDG_DATA_HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
    return env;
  }

  // Starts the program inside the namespace `netns` with `arguments`; it dies with the test.
  bool start(QProcess& program, const std::string& netns, const QProcessEnvironment& extra = {},
             const QStringList& arguments = {}) const {
    program.setProcessEnvironment(environment(extra));
    program.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start("ip", QStringList{"netns", "exec", QString::fromStdString(netns),
                                    folder.filePath("tolvan_vpn")} +
                            arguments);
    started_ = &program;
    return program.waitForStarted(10000);
  }
  // What the program started last printed that no wait has read, for a
  // failure's message: a line printed as the failure came (the core's reason
  // for a reset) is not in a road's output yet. It waits a moment for one.
  QByteArray unread() const {
    if (!started_) return {};
    started_->waitForReadyRead(1000);
    return started_->readAll();
  }

  // Reads the program's output into `output` until it holds `needle`, the
  // program ends or `limitMs` pass.
  static bool waitFor(QProcess& program, QByteArray& output, const QByteArray& needle,
                      int limitMs = 30000) {
    return waitFor(program, output, 0, needle, limitMs);
  }
  // The same for `needle` at or after `from`: a line an earlier step left
  // does not count.
  static bool waitFor(QProcess& program, QByteArray& output, qsizetype from,
                      const QByteArray& needle, int limitMs = 30000) {
    return readUntil(
        program, output, [&] { return output.indexOf(needle, from) >= 0; }, limitMs);
  }
  // Reads the program's output into `output` until `done` holds, the program
  // ends or `limitMs` of wall time pass (a chatty program wakes the read
  // often): whether `done` held. The output is read meanwhile, so the
  // program never blocks on a full pipe.
  static bool readUntil(QProcess& program, QByteArray& output, const std::function<bool()>& done,
                        int limitMs = 30000) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < limitMs && !done()) {
      program.waitForReadyRead(50);
      output += program.readAll();
      if (program.state() != QProcess::Running) break;
    }
    output += program.readAll();
    return done();
  }

  std::string bridgeLog() const {
    QFile log(folder.filePath("vpn/vpn_bridge.log"));
    return log.open(QIODevice::ReadOnly) ? log.readAll().toStdString() : std::string();
  }

  // The files the program left that others than its user may read: every
  // file under its data, config, cache and runtime folders, and what it wrote
  // beside the core. Paths relative to their folder.
  std::vector<std::string> readableByOthers() const {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    const auto walk = [&](const fs::path& root, const fs::path& skip) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code statError;
        const fs::file_status st = it->symlink_status(statError);
        if (statError || !fs::is_regular_file(st) || it->path() == skip) continue;
        if ((st.permissions() & (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none)
          out.push_back(fs::relative(it->path(), root).string());
      }
    };
    walk(home.path().toStdString(), {});
    walk(runtime.path().toStdString(), {});
    // What other programs keep in the same folders is theirs: Qt's and Mesa's
    // shader caches, Qt's own settings, and the desktop entries a road installs
    // as programs (made to be read by every user).
    std::erase_if(out, [](const std::string& path) {
      return path.starts_with("cache/qtshadercache-") ||
             path.starts_with("cache/mesa_shader_cache") || path == "config/QtProject.conf" ||
             path.starts_with("applications/");
    });
    // The core beside it is the test's own file, placed by install().
    const fs::path vpn = fs::path(folder.path().toStdString()) / "vpn";
    walk(vpn, vpn / "liborvix_core.so");
    return out;
  }

  QTemporaryDir folder, home, runtime;

 private:
  mutable QPointer<QProcess> started_;
};

}  // namespace tolvan::runner
