#pragma once

// The real program installed in a folder of its own as the installer lays
// it out (tolvan_vpn and tolvan-vpnd beside data/ with the app library and
// vpn/ with the core), started inside a network namespace with its own
// runtime and data folders, and its output read as it comes.
//
// Started by root, it runs as installs run it: the privileged service
// tolvan-vpnd as root in the namespace, on a socket in a folder of root's
// and in cgroups below the test's own base (svc::cgroupBase), and the window as an unprivileged user (no capabilities, checked from
// /proc) whose folders it owns, talking to the service.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/program/crash_watch.h"

namespace tolvan::program {

// The user a window runs as when root starts it.
struct WindowUser {
  uid_t uid = 0;
  gid_t gid = 0;

  // The user who started root's command through sudo or pkexec, when not root.
  static std::optional<WindowUser> invoking() {
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
      const char* text = std::getenv(name);
      if (!text || !*text) continue;
      char* end = nullptr;
      const unsigned long uid = std::strtoul(text, &end, 10);
      if (*end != '\0' || uid == 0) continue;
      const passwd* entry = ::getpwuid(uid_t(uid));
      const char* gidText = std::getenv("SUDO_GID");
      const gid_t gid = entry     ? entry->pw_gid
                        : gidText ? gid_t(std::strtoul(gidText, nullptr, 10))
                                  : gid_t(uid);
      return WindowUser{uid_t(uid), gid};
    }
    return std::nullopt;
  }

  // The system user made for these windows by scripts/install-deps.sh (no
  // login, no home of its own). Never made here: tests leave the machine's
  // accounts as they found them.
  static std::optional<WindowUser> dedicated(std::string& error) {
    constexpr const char* kName = "tolvan-window";
    std::ifstream in("/etc/passwd");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(std::string(kName) + ":", 0) != 0) continue;
      unsigned uid = 0, gid = 0;
      const size_t fields = line.find(':', line.find(':') + 1);
      if (fields != std::string::npos &&
          std::sscanf(line.c_str() + fields + 1, "%u:%u", &uid, &gid) == 2 && uid != 0) {
        return WindowUser{uid_t(uid), gid_t(gid)};
      }
    }
    error = std::string("no user ") + kName + ": scripts/install-deps.sh makes it";
    return std::nullopt;
  }
};

// What `ip netns exec <name>` does before it runs a program, for a child
// between fork and exec (nothing allocated there), and one thing more that
// an installed service has and the namespace's fresh /sys lacks: the cgroup
// v2 hierarchy at /sys/fs/cgroup, so that the service (and a window without
// one) runs in a cgroup of its own as on the machine.
struct NamespaceEntry {
  std::string netns;
  // The namespace's own /etc entries, each bound over the one of its name.
  std::vector<std::pair<std::string, std::string>> etc;

  static NamespaceEntry of(const std::string& name) {
    NamespaceEntry entry{"/run/netns/" + name, {}};
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator("/etc/netns/" + name, ec))
      entry.etc.emplace_back(file.path().string(), "/etc/" + file.path().filename().string());
    return entry;
  }
  // In the child; false when it cannot be in the namespace as `ip` would put it.
  bool enter() const {
    const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return false;
    ::close(fd);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", "none", MS_SLAVE | MS_REC, nullptr) != 0)
      return false;
    struct statvfs sys {};
    const unsigned long flags =
        ::statvfs("/sys", &sys) == 0 && (sys.f_flag & ST_RDONLY) ? MS_RDONLY : 0;
    ::umount2("/sys", MNT_DETACH);
    if (::mount("sysfs", "/sys", "sysfs", flags, nullptr) != 0) return false;
    // Without a hierarchy on the machine the service goes without, as it would.
    ::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr);
    for (const auto& [from, to] : etc) ::mount(from.c_str(), to.c_str(), "none", MS_BIND, nullptr);
    return true;
  }
};

struct InstalledProgram {
  ~InstalledProgram() { stopService(); }

  // Puts the program in place, `app` as data/libapp.so and `core` as
  // vpn/liborvix_core.so, and the other files of `dataFolder`, when given,
  // in data/. Hard links where it can: the libraries are large.
  bool install(const char* program, const char* app, const char* core,
               const char* dataFolder = nullptr) {
    namespace fs = std::filesystem;
    if (!folder.isValid() || !home.isValid() || !runtime.isValid() || !probe.isValid())
      return false;
    ::chmod(probe.path().toLocal8Bit().constData(), 0777);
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
    // The service is built beside the window.
    const fs::path service = fs::path(program).parent_path() / "tolvan-vpnd";
    if (fs::exists(service) && !place(service, root / "tolvan-vpnd")) return false;
    // The window's user reads the program's files; only root writes them.
    fs::permissions(root,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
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

  // Where a window's death by a signal goes: a test's fixture fails its
  // case with it; unset, it is printed.
  std::function<void(const std::string&)> onCrash;
  std::function<void(const std::string&)> crashReport() const {
    if (onCrash) return onCrash;
    return [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); };
  }

  // Whether start() runs the service and the window as a user: when root
  // starts it, unless `windowAsUser` was turned off.
  bool asWindowUser() const { return ::geteuid() == 0 && windowAsUser; }
  // Starts the program inside the namespace `netns` with `arguments`; it
  // dies with the test. As a user (asWindowUser), the service runs first
  // (once, until the namespace changes) and the window as `user`, which must
  // hold no capability once it runs; else the window alone, as root.
  bool start(QProcess& program, const std::string& netns, const QProcessEnvironment& extra = {},
             const QStringList& arguments = {}) const {
    QProcessEnvironment env = environment(extra);
    QStringList command;
    const bool asUser = asWindowUser();
    if (asUser) {
      env.insert("HOME", home.path());
      std::string error;
      if (!windowUser(&error) || (serviceWithWindow && !startService(netns, error, serviceWrapper)) ||
          !handOverFolders(error, env)) {
        std::fprintf(stderr, "the window cannot start as a user: %s\n", error.c_str());
        return false;
      }
      if (socketByVariable) env.insert("TOLVAN_VPND_SOCKET", socketPath());
      command += {"setpriv", "--reuid=" + QString::number(user->uid),
                  "--regid=" + QString::number(user->gid), "--clear-groups", "--inh-caps=-all",
                  "--"};
    }
    program.setProcessEnvironment(env);
    runInNamespace(program, netns);
    program.setProcessChannelMode(QProcess::MergedChannels);
    watchForCrash(program, crashReport());
    command += QStringList{folder.filePath("tolvan_vpn")} + arguments;
    program.start(command.front(), command.mid(1));
    // A later launch that hands over to a running window leaves it the one read.
    if (!started_ || started_->state() == QProcess::NotRunning) started_ = &program;
    if (!program.waitForStarted(10000)) return false;
    if (!asUser) return true;
    std::string status;
    if (!runsUnprivileged(program, status)) {
      std::fprintf(stderr, "the window runs with rights: %s\n", status.c_str());
      return false;
    }
    return true;
  }

  // Who the window runs as when root starts it: `user`, else the dedicated user.
  std::optional<WindowUser> windowUser(std::string* error = nullptr) const {
    std::string why;
    if (!user) user = WindowUser::dedicated(why);
    if (error) *error = why;
    return user;
  }
  // The service's socket.
  QString socketPath() const { return serviceFolder.filePath("tolvan-vpnd.sock"); }
  // Starts the service in `netns` (a running one in another namespace stops
  // first); `wrapper` comes before its program (setpriv, for one without a
  // right). Waits until it serves.
  bool startService(const std::string& netns, std::string& error,
                    const QStringList& wrapper = {}) const {
    if (service_ && service_->state() == QProcess::Running && serviceNetns_ == netns) return true;
    stopService();
    ::chmod(serviceFolder.path().toLocal8Bit().constData(), 0755);
    service_ = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    if (socketByVariable) env.insert("TOLVAN_VPND_SOCKET", socketPath());
    // Root's own data folders: what the core keeps (its path policies) is the service's.
    env.insert("XDG_DATA_HOME", serviceHome.path());
    env.insert("XDG_CONFIG_HOME", serviceHome.filePath("config"));
    env.insert("XDG_CACHE_HOME", serviceHome.filePath("cache"));
    env.insert("HOME", serviceHome.path());
    for (const QString& key : serviceEnvironment.keys())
      env.insert(key, serviceEnvironment.value(key));
    service_->setProcessEnvironment(env);
    runInNamespace(*service_, netns);
    service_->setProcessChannelMode(QProcess::MergedChannels);
    // The window's user may call it through the group it runs with, as a
    // member of the service's group would (a test bed has no seat of logind's).
    QStringList arguments = {folder.filePath("tolvan-vpnd")};
    std::string noUser;
    if (const auto window = asWindowUser() ? windowUser(&noUser) : std::nullopt)
      arguments << "--access-group=" + QString::number(window->gid);
    const QStringList command = wrapper + arguments;
    // Only this service's words: a service before it said "serving " too.
    const qsizetype from = serviceOutput_.size();
    service_->start(command.front(), command.mid(1));
    serviceNetns_ = netns;
    if (!readUntil(
            *service_, serviceOutput_,
            [&] { return serviceOutput_.indexOf("serving ", from) >= 0; }, 30000)) {
      error = "the service did not start: " + serviceOutput_.toStdString();
      return false;
    }
    return true;
  }
  // Stops the service as a system stops it.
  void stopService() const {
    if (!service_) return;
    if (service_->state() != QProcess::NotRunning) {
      service_->terminate();
      if (!service_->waitForFinished(30000)) service_->kill(), service_->waitForFinished(5000);
    }
    serviceOutput_ += service_->readAll();
    service_.reset();
  }
  // Ends the service at once, as a crash would.
  void killService() const {
    if (!service_) return;
    service_->kill();
    service_->waitForFinished(10000);
    serviceOutput_ += service_->readAll();
    service_.reset();
  }
  // The running service's process; 0 when none runs.
  qint64 servicePid() const { return service_ ? service_->processId() : 0; }
  // What the service said so far.
  QByteArray serviceLog() const {
    if (service_) serviceOutput_ += service_->readAll();
    return serviceOutput_;
  }
  // Reads the service's output until it holds `needle` at or after `from`.
  bool waitForService(const QByteArray& needle, qsizetype from = 0, int limitMs = 30000) const {
    if (!service_) return serviceOutput_.indexOf(needle, from) >= 0;
    return waitFor(*service_, serviceOutput_, from, needle, limitMs);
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

  // The bridge's lines: the service's, in its state folder, and a window's
  // that ran the bridge itself, beside the core.
  std::string bridgeLog() const {
    std::string lines;
    for (const QString& path :
         {serviceHome.filePath("TolvanVPN/log/vpn_bridge.log"), folder.filePath("vpn/vpn_bridge.log")}) {
      QFile log(path);
      if (log.open(QIODevice::ReadOnly)) lines += log.readAll().toStdString();
    }
    return lines;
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
        if ((st.permissions() & (fs::perms::group_read | fs::perms::others_read)) !=
            fs::perms::none)
          out.push_back(fs::relative(it->path(), root).string());
      }
    };
    walk(home.path().toStdString(), {});
    walk(runtime.path().toStdString(), {});
    // The desktop entries a road installs as programs are made to be read by
    // every user. What the program's libraries write there (font, shader and
    // GL caches, Qt's settings) is the program's as much as its own files.
    std::erase_if(out, [](const std::string& path) { return path.starts_with("applications/"); });
    // The core beside it is the test's own file, placed by install().
    const fs::path vpn = fs::path(folder.path().toStdString()) / "vpn";
    walk(vpn, vpn / "liborvix_core.so");
    return out;
  }

  QTemporaryDir folder, home, runtime;
  // Where a test and a probe inside the window leave each other messages:
  // open to the window's user, who is not the test's.
  QTemporaryDir probe;
  // Root's folder of the service's socket, and the service's data folder.
  QTemporaryDir serviceFolder, serviceHome;
  // Who the window runs as when root starts it; unset: the dedicated user.
  mutable std::optional<WindowUser> user;
  // Runs the window as a user beside the service, as installs run it; off:
  // root's window alone, with no service, as a run from the build tree.
  bool windowAsUser = true;
  // Added to the service's environment (a system bus of the test's own).
  QProcessEnvironment serviceEnvironment;
  // Comes before the service's program when the window starts it: setpriv
  // with the unit's rights, as make run starts it.
  QStringList serviceWrapper;
  // Off: neither the service nor the window is told the socket by the
  // variable; they find it as installs do, by its path, which the test's
  // deployment file (data/deployment.json's "service_socket") sets to socketPath().
  bool socketByVariable = true;
  // Off: start() starts the window alone; the test starts the service when it wants one.
  bool serviceWithWindow = true;

 private:
  // The program dies with the test, and runs in `netns` (NamespaceEntry).
  static void runInNamespace(QProcess& program, const std::string& netns) {
    program.setChildProcessModifier([entry = NamespaceEntry::of(netns)] {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!entry.enter()) {
        constexpr char kFailed[] = "cannot enter the test's network namespace\n";
        [[maybe_unused]] const auto written = ::write(2, kFailed, sizeof kFailed - 1);
        ::_exit(126);
      }
    });
  }
  // The window's own folders become its user's, with what the test put in
  // them; the display's key goes to a copy of its own.
  bool handOverFolders(std::string& error, QProcessEnvironment& env) const {
    namespace fs = std::filesystem;
    for (const QTemporaryDir* dir : {&home, &runtime}) {
      const std::string root = dir->path().toStdString();
      if (::lchown(root.c_str(), user->uid, user->gid) != 0) {
        error = "cannot hand " + root + " over";
        return false;
      }
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (::lchown(it->path().c_str(), user->uid, user->gid) != 0) {
          error = "cannot hand " + it->path().string() + " over";
          return false;
        }
      }
    }
    // The display admits whoever holds its key.
    const QString authority = env.value("XAUTHORITY");
    if (!authority.isEmpty() && authority != home.filePath(".Xauthority")) {
      const QString copy = home.filePath(".Xauthority");
      QFile::remove(copy);
      if (QFile::copy(authority, copy)) {
        const QByteArray path = copy.toLocal8Bit();
        if (::chown(path.constData(), user->uid, user->gid) != 0 ||
            ::chmod(path.constData(), 0600) != 0) {
          error = "cannot hand the display's key over";
          return false;
        }
        env.insert("XAUTHORITY", copy);
      }
    }
    return true;
  }
  // Waits until the window's process runs the program itself (past
  // setpriv), then reads its rights: not root, no effective or permitted
  // capability. A window that ended first (a later launch that handed its
  // arguments over) has nothing left to check.
  bool runsUnprivileged(QProcess& program, std::string& status) const {
    const std::string proc = "/proc/" + std::to_string(program.processId());
    const std::string exe =
        std::filesystem::weakly_canonical(folder.filePath("tolvan_vpn").toStdString());
    QElapsedTimer waited;
    waited.start();
    for (;;) {
      if (waited.elapsed() > 30000) {
        status = "it never ran " + exe;
        return false;
      }
      std::error_code ec;
      const auto running = std::filesystem::read_symlink(proc + "/exe", ec);
      if (!ec && running == exe) break;
      if (program.state() == QProcess::NotRunning) return true;
      QThread::msleep(10);
    }
    std::ifstream in(proc + "/status");
    std::string line, uid, capEff, capPrm;
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) == 0) uid = line;
      if (line.rfind("CapEff:", 0) == 0) capEff = line.substr(7);
      if (line.rfind("CapPrm:", 0) == 0) capPrm = line.substr(7);
    }
    status = uid + " CapEff:" + capEff + " CapPrm:" + capPrm;
    const auto zero = [](std::string text) {
      text.erase(0, text.find_first_not_of(" \t"));
      return !text.empty() && text.find_first_not_of('0') == std::string::npos;
    };
    unsigned real = 0, effective = 0;
    const bool parsed = std::sscanf(uid.c_str(), "Uid: %u %u", &real, &effective) == 2;
    return parsed && real != 0 && effective != 0 && zero(capEff) && zero(capPrm);
  }

  mutable QPointer<QProcess> started_;
  mutable std::unique_ptr<QProcess> service_;
  mutable std::string serviceNetns_;
  mutable QByteArray serviceOutput_;
};

}  // namespace tolvan::program
