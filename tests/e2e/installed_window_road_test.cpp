// The installed package as a desktop user meets it, in the bed of
// app_bed.h: the package packed from this build tree and installed with
// dpkg on the machine's own paths, under writable layers of the test's own
// over /usr, /etc and /var (private_root.h), which take every change. A user
// made there as a member of the package's group (as `adduser <user>
// tolvan-vpn` makes one) starts the installed command with only what a menu
// start gives it (no TOLVAN_VPND_SOCKET); the service runs from the installed
// unit's ExecStart under its rights, on its socket's default path. The
// guest signs in by e-mail against the testbed (the device key the account
// enrols is already in the user's store), connects from the power ring and
// carries a page through the tunnel. A newer package packed from the same
// tree, signed by a release key made here and served by the testbed's
// release bucket, is found by the window's own check and staged, proven;
// home's card restarts to update, the VPN goes down and the service installs
// the package with apt-get. With no help the window sees the install done,
// ends and starts the new package's program, which reports the newer
// version and reconnects by itself. Removal and purge then leave nothing of
// the package in the layers, and the user's own data stays.

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/release/release_manifest.h"
#include "tests/app/program/crash_watch.h"
#include "tests/app/services/update/gpg_home.h"
#include "tests/e2e/app_bed.h"
#include "tests/e2e/private_root.h"
#include "tests/e2e/sign_in_form.h"
#include "tests/e2e/unit_service.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"
#include "tolvan_identity.h"

namespace tolvan::test {
namespace {

class InstalledWindowRoad : public AppBed {
 protected:
  static constexpr const char* kUser = "tolvan-road";

  void SetUp() override {
    release = gpg.makeKey("Tolvan Releases <releases@example.test>", 4096);
    deploymentExtra = {{"update_release_key", gpg.publicKeyBase64(release)},
                       {"update_release_fingerprint", release}};
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "iw1"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(signOutSession());
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    ASSERT_TRUE(machine.valid() && userHome.isValid());
    for (const char* folder : {"/latest", "/releases"})
      ASSERT_TRUE(QDir().mkpath(backend->releaseFolder() + folder));
  }
  void TearDown() override {
    if (window.state() != QProcess::NotRunning) {
      window.kill();
      window.waitForFinished(10000);
    }
    if (relaunched > 0) ::kill(relaunched, SIGKILL);
    service.stop();
    machine.uncover();
    AppBed::TearDown();
  }

  // The release bucket's signed manifest of `package` as `version`, under
  // the Linux package's key for this machine's architecture.
  void publish(const QByteArray& package, const std::string& version) {
    const auto write = [&](const QString& path, const QByteArray& data) {
      QFile file(backend->releaseFolder() + path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
      ASSERT_EQ(file.write(data), data.size());
    };
    const std::string key = update::linuxPackageKey();
    ASSERT_NO_FATAL_FAILURE(write(QString::fromStdString("/releases/" + key), package));
    const Json entry{{"key", key},
                     {"version", version},
                     {"bytes", package.size()},
                     {"sha256", sha256(package)},
                     {"url", backend->base().toStdString() + "/releases/" + key}};
    const std::string manifest = Json{{"version", version}, {"files", Json::array({entry})}}.dump();
    ASSERT_NO_FATAL_FAILURE(write("/latest/release.json", QByteArray::fromStdString(manifest)));
    ASSERT_NO_FATAL_FAILURE(
        write("/latest/release.json.asc", QByteArray::fromStdString(gpg.sign(release, manifest))));
  }
  static std::string sha256(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
  }
  // The SHA-256 of the file the updater staged in the user's updates
  // folder; empty while none is whole.
  std::string staged() const {
    const QDir updates(program.home.filePath("Tolvan/tolvan_vpn/updates"));
    for (const QString& name : updates.entryList(QDir::Files)) {
      if (name.endsWith(".part")) continue;
      QFile file(updates.filePath(name));
      if (file.open(QIODevice::ReadOnly)) return sha256(file.readAll());
    }
    return {};
  }

  // A uid no account of the machine has.
  static uid_t freeUid() {
    uid_t uid = 47100;
    while (::getpwuid(uid) || ::getgrgid(uid)) ++uid;
    return uid;
  }
  // The user, a member of the package's group, in the overlaid accounts.
  void makeUser() {
    uid = freeUid();
    std::string out;
    ASSERT_EQ(runToEnd("useradd",
                       {"--no-create-home", "--home-dir", userHome.path(), "--uid",
                        QString::number(uid), "--user-group", "--groups", "tolvan-vpn", kUser},
                       out),
              0)
        << out;
  }

  // The user's home: its data folder the bed's (the saved session), the
  // display's key where a session keeps it, all of it the user's.
  void handOver() {
    const fs::path home = userHome.path().toStdString();
    fs::create_directories(home / ".local");
    fs::create_symlink(program.home.path().toStdString(), home / ".local/share");
    const QString key = qEnvironmentVariable("XAUTHORITY");
    if (!key.isEmpty()) {
      ASSERT_TRUE(QFile::copy(key, userHome.filePath(".Xauthority")));
    }
    for (const QTemporaryDir* dir : {&userHome, &program.home, &program.runtime}) {
      const std::string top = dir->path().toStdString();
      ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0) << top;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(top, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        ::lchown(it->path().c_str(), uid, uid);
    }
    ::chmod(userHome.filePath(".Xauthority").toLocal8Bit().constData(), 0600);
  }

  // The installed command as the desktop entry's Exec runs it, as the user
  // with the groups a login gives, in the computer's network namespace.
  void startWindow() {
    QProcessEnvironment env;
    env.insert("DISPLAY", x.display());
    env.insert("HOME", userHome.path());
    env.insert("XDG_RUNTIME_DIR", program.runtime.path());
    env.insert("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games");
    env.insert("USER", kUser);
    env.insert("LOGNAME", kUser);
    window.setProcessEnvironment(env);
    // A file, not a pipe: the window it starts in its place after an
    // update writes on to it once this process has ended.
    window.setProcessChannelMode(QProcess::MergedChannels);
    window.setStandardOutputFile(windowLog(), QIODevice::Append);
    window.setChildProcessModifier([entry = program::NamespaceEntry::of(ns.host->name())] {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!entry.enter()) ::_exit(126);
    });
    program::watchForCrash(window, program.crashReport());
    const QString id = QString::number(uid);
    window.start("/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--init-groups",
                                      "--inh-caps=-all", "--", "tolvan-vpn"});
    ASSERT_TRUE(window.waitForStarted(10000));
  }

  QString windowLog() const { return userHome.filePath("window.log"); }
  // The windows' output so far, read into `output`.
  void readLog() {
    QFile file(windowLog());
    if (file.open(QIODevice::ReadOnly)) output = file.readAll();
  }
  // Reads the windows' output until it holds `needle` at or after `from`.
  bool waitForLog(qsizetype from, const QByteArray& needle, int limitMs) {
    return waitUntil(
        [&] {
          readLog();
          return output.indexOf(needle, from) >= 0;
        },
        std::chrono::milliseconds(limitMs));
  }
  // A window of the user other than `not`, running the installed program.
  pid_t anotherWindow(pid_t other) const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      struct stat st {};
      std::error_code unread;
      if (pid == other || ::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
      if (fs::read_symlink(entry.path() / "exe", unread) == "/usr/lib/tolvan-vpn/tolvan_vpn") return pid;
    }
    return 0;
  }

  // The window's process once it runs the installed program: its user,
  // capabilities, groups and environment as /proc shows them.
  void expectTheInstalledWindowUnprivileged(pid_t pid = 0) {
    if (pid == 0) pid = window.processId();
    const std::string proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(waitUntil([&] {
      std::error_code ec;
      return fs::read_symlink(proc + "/exe", ec) == "/usr/lib/tolvan-vpn/tolvan_vpn";
    })) << "the window never ran the installed program";
    const auto caps = capabilitiesOf(pid);
    EXPECT_EQ(caps.at("CapEff"), "0000000000000000");
    EXPECT_EQ(caps.at("CapPrm"), "0000000000000000");
    std::ifstream status(proc + "/status");
    std::string line, uids, groups;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) uids = line;
      if (line.starts_with("Groups:")) groups = line;
    }
    const std::string id = std::to_string(uid);
    EXPECT_EQ(uids, "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id);
    const group* service = ::getgrnam("tolvan-vpn");
    ASSERT_NE(service, nullptr);
    std::replace(groups.begin(), groups.end(), '\t', ' ');
    EXPECT_NE((groups + " ").find(" " + std::to_string(service->gr_gid) + " "), std::string::npos)
        << groups;
    std::ifstream environ(proc + "/environ");
    std::string variables((std::istreambuf_iterator<char>(environ)), {});
    EXPECT_EQ(variables.find("TOLVAN_VPND_SOCKET"), std::string::npos);
  }

  // From the guest's home page, the sign-in form filled in and sent.
  void signInByEmail() {
    const auto shoot = [&] { return x.grab(); };
    ASSERT_NO_FATAL_FAILURE(expectOutput("[APP] root application drawn", 90000));
    const int loginY = sign_in::guestLoginRow(shoot);
    ASSERT_GT(loginY, 0) << "no sign-in button on the guest's home page\n" << output.toStdString();
    ASSERT_TRUE(x.click(100, loginY));
    ASSERT_NO_FATAL_FAILURE(expectOutput("[LOGIN] page shown", 30000));
    const std::vector<int> rows = sign_in::settledPills(shoot, 330, 3);
    ASSERT_GE(rows.size(), 3u) << "no sign-in form";
    ASSERT_TRUE(x.click(330, rows[0]));
    ASSERT_TRUE(x.type("user@example.test"));
    ASSERT_TRUE(x.click(330, rows[1]));
    ASSERT_TRUE(x.type("testbed-pass"));
    const qsizetype from = output.size();
    ASSERT_TRUE(x.key("Return"));
    ASSERT_TRUE(waitForLog(from, "[Services] completed", 60000)) << output.toStdString();
    EXPECT_NE(output.indexOf("result=success", from), -1) << output.toStdString();
    EXPECT_EQ(logged("/sign-in"), 1u);
  }

  // The power ring's rows in the centre column of the home page: its light
  // outline, when drawn.
  std::pair<int, int> ringSpan() const {
    const QImage shot = x.grab();
    int top = -1, bottom = -1;
    for (int y = 100; y < 410 && y < shot.height(); ++y) {
      if (shot.pixelColor(kCentreX, y).lightness() < 180) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    return {top, bottom};
  }
  // Clicks the ring once it stands still until the page takes the tap (it
  // ignores taps while it still loads the services).
  void clickThePowerRing() {
    std::pair<int, int> ring, before{-1, -1};
    ASSERT_TRUE(waitUntil(
        [&] {
          before = std::exchange(ring, ringSpan());
          return ring.second - ring.first > 100 && ring == before;
        },
        std::chrono::seconds(60)))
        << "no power ring on the home page\n"
        << output.toStdString();
    const qsizetype from = output.size();
    ASSERT_TRUE(waitUntil(
        [&] {
          if (!x.click(kCentreX, (ring.first + ring.second) / 2)) return false;
          return waitForLog(from, "button: tap, state=", 5000);
        },
        std::chrono::seconds(60)))
        << output.toStdString();
  }
  // Home card's "Restart to update" pill below the ring: the centre of the
  // rows where its blue runs 100 px or more (the list's check marks below
  // are the same blue, in short runs), once it shows.
  std::optional<QPoint> restartPill() const {
    const QImage shot = x.grab();
    const QColor blue(0x42, 0x65, 0xe8);
    QRect pill;
    for (int y = 400; y < shot.height(); ++y) {
      int run = 0, longest = 0, end = 0;
      for (int x0 = 0; x0 < shot.width(); ++x0) {
        run = shot.pixelColor(x0, y) == blue ? run + 1 : 0;
        if (run > longest) longest = run, end = x0;
      }
      if (longest >= 100) pill |= QRect(end - longest + 1, y, longest, 1);
    }
    if (pill.height() < 20) return std::nullopt;
    return pill.center();
  }
  // The installed package's version, as dpkg records it; empty when none is.
  static std::string installedVersion() {
    std::string out;
    if (runToEnd("dpkg-query", {"-W", "-f=${Status} ${Version}", "tolvan-vpn"}, out) != 0)
      return {};
    return out.starts_with("install ok installed ") ? out.substr(21) : std::string();
  }
  static ino_t inodeOf(const char* file) {
    struct stat st {};
    return ::stat(file, &st) == 0 ? st.st_ino : 0;
  }
  void expectOutput(const QByteArray& needle, int limitMs, qsizetype from = 0) {
    ASSERT_TRUE(waitForLog(from, needle, limitMs))
        << needle.toStdString() << "\n"
        << output.toStdString() << "\nthe service:\n"
        << service.log();
  }

  static constexpr int kCentreX = 200;
  tolvan::testing::GpgHome gpg;
  std::string release;
  XServer x;
  OverlaidMachine machine;
  QTemporaryDir userHome;
  uid_t uid = 0;
  UnitService service;
  QProcess window;
  // The window the first one started in its place.
  pid_t relaunched = 0;
  QByteArray output;
};

TEST_F(InstalledWindowRoad,
       AMenuStartOfTheInstalledWindowConnectsThroughTheServiceAndUpdatesToANewerPackage) {
  const std::string before = machineState();
  std::string out, error;
  const fs::path deb = machine.pack(TOLVAN_CPACK_CONFIG, out);
  ASSERT_FALSE(deb.empty()) << out;
  // The newer release: this package as a build of a higher version makes it,
  // its deployment pointed at the bed as the bed's own program has it.
  std::string newerVersion = TOLVAN_VERSION;
  for (char& c : newerVersion)
    if (c != '.') c = '9';
  ASSERT_NE(newerVersion, TOLVAN_VERSION);
  const std::vector<char> bedDeployment = readFile(program.folder.filePath("data/deployment.json").toStdString());
  const fs::path newer = machine.repack(
      deb, TOLVAN_VERSION, newerVersion, {"usr/lib/tolvan-vpn/tolvan_vpn", "usr/lib/tolvan-vpn/tolvan-vpnd"},
      {{"usr/lib/tolvan-vpn/data/deployment.json", std::string(bedDeployment.begin(), bedDeployment.end())}}, out);
  ASSERT_FALSE(newer.empty()) << out;
  ASSERT_TRUE(machine.cover(error)) << error;
  ASSERT_EQ(runToEnd("dpkg", {"--log=/dev/null", "-i", QString::fromStdString(deb.string())}, out),
            0)
      << out;
  const std::string first = installedVersion();
  ASSERT_FALSE(first.empty());
  // The package's deployment pointed at the bed, as the bed's own program has it.
  const fs::path deployment = "/usr/lib/tolvan-vpn/data/deployment.json";
  ASSERT_TRUE(fs::exists(deployment));
  fs::copy_file(program.folder.filePath("data/deployment.json").toStdString(), deployment,
                fs::copy_options::overwrite_existing);
  // The newer release, published before the window's first check.
  const std::vector<char> newerBytes = readFile(newer);
  const QByteArray newerPackage(newerBytes.data(), qsizetype(newerBytes.size()));
  ASSERT_NO_FATAL_FAILURE(publish(newerPackage, newerVersion));
  ASSERT_NO_FATAL_FAILURE(makeUser());
  ASSERT_NO_FATAL_FAILURE(handOver());

  const auto unit = UnitFile::read("/lib/systemd/system/tolvan-vpnd.service");
  ASSERT_TRUE(service.start(unit, ns.host->name())) << service.log();
  ASSERT_TRUE(fs::exists("/run/tolvan-vpnd/tolvan-vpnd.sock")) << service.log();

  ASSERT_NO_FATAL_FAILURE(startWindow());
  ASSERT_NO_FATAL_FAILURE(expectTheInstalledWindowUnprivileged());
  ASSERT_NO_FATAL_FAILURE(signInByEmail());
  ASSERT_NO_FATAL_FAILURE(clickThePowerRing());
  ASSERT_NO_FATAL_FAILURE(expectOutput("started, tunnel=", 90000));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  EXPECT_TRUE(output.contains("the service answers at /run/tolvan-vpnd/tolvan-vpnd.sock"))
      << output.toStdString();

  // The window's own check found the signed release and staged it, proven.
  ASSERT_NO_FATAL_FAILURE(expectOutput("[AppUpdater] check auto forced: available", 120000));
  ASSERT_TRUE(waitUntil([&] { return staged() == sha256(newerPackage); }, std::chrono::minutes(2)))
      << "staged: " << staged() << "\n"
      << output.toStdString();

  // Home's card restarts to update: the VPN goes down and the service
  // installs the package.
  const ino_t oldProgram = inodeOf("/usr/lib/tolvan-vpn/tolvan_vpn");
  // Clicked until the card leaves its ready state: a click while it still
  // slides in lands beside the pill.
  int clicks = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::optional<QPoint> pill = restartPill();
        if (!pill) return false;
        XServer::keep(x.grab(), TOLVAN_ARTEFACT_DIR "/installed_window_restart.png");
        ++clicks;
        return x.press(pill->x(), pill->y()) &&
               waitUntil([&] { return !restartPill(); }, std::chrono::seconds(15));
      },
      std::chrono::minutes(2)))
      << clicks << " clicks on the restart pill; install events: "
      << storedNamed("update_install_started").size() << "\n"
      << output.toStdString();
  const pid_t firstWindow = window.processId();
  EXPECT_TRUE(waitUntil([&] { return installedVersion() == newerVersion; }, std::chrono::minutes(5)))
      << "installed: " << installedVersion() << "\n"
      << output.toStdString() << "\nthe service:\n"
      << service.log();
  EXPECT_FALSE(targetReachable()) << "the tunnel stayed up through the install";
  EXPECT_NE(inodeOf("/usr/lib/tolvan-vpn/tolvan_vpn"), oldProgram);

  // With no help, the window sees the install done, ends, and starts the
  // new program with the same arguments: a new process of the user running
  // the new file, which the service answers and which reports the newer
  // version as installed and reconnects.
  const qsizetype beforeRelaunch = output.size();
  ASSERT_NO_FATAL_FAILURE(
      expectOutput("[AppUpdater] install: the package is installed, starting the new program", 120000));
  ASSERT_TRUE(window.waitForFinished(60000)) << "the first window did not end\n" << output.toStdString();
  EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(window.exitCode(), 0);
  ASSERT_TRUE(waitUntil([&] { return (relaunched = anotherWindow(firstWindow)) > 0; }, std::chrono::seconds(60)))
      << "no new window\n"
      << output.toStdString();
  ASSERT_NO_FATAL_FAILURE(expectTheInstalledWindowUnprivileged(relaunched));
  EXPECT_EQ(inodeOf(("/proc/" + std::to_string(relaunched) + "/exe").c_str()),
            inodeOf("/usr/lib/tolvan-vpn/tolvan_vpn"));
  ASSERT_NO_FATAL_FAILURE(expectOutput("the service answers at /run/tolvan-vpnd/tolvan-vpnd.sock", 90000,
                                       beforeRelaunch));
  ASSERT_NO_FATAL_FAILURE(expectOutput("reconnecting after an in-app update", 90000, beforeRelaunch));
  ASSERT_NO_FATAL_FAILURE(expectOutput("started, tunnel=", 90000, beforeRelaunch));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  EXPECT_TRUE(waitUntil([&] {
    for (const Json& e : storedNamed("update_installed"))
      if (e.dump().find("\"to\":\"" + newerVersion + "\"") != std::string::npos) return true;
    return false;
  })) << "the new window never reported " << newerVersion << " installed";

  ::kill(relaunched, SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return ::kill(relaunched, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(30)))
      << output.toStdString();
  relaunched = 0;
  service.stop();
  EXPECT_TRUE(waitUntil([&] { return machineState() == before; }))
      << "the tunnel outlived the window and the service:\n"
      << machineState();

  // Off systemd the service's stderr is no journal, and its bridge lines go
  // to the service's state folder, which purge removes; never into the
  // program's folder.
  EXPECT_TRUE(fs::exists("/var/lib/TolvanVPN/log/vpn_bridge.log"));
  EXPECT_FALSE(fs::exists("/usr/lib/tolvan-vpn/vpn/vpn_bridge.log"));
  ASSERT_EQ(runToEnd("dpkg", {"--log=/dev/null", "-r", "tolvan-vpn"}, out), 0) << out;
  ASSERT_EQ(runToEnd("dpkg", {"--log=/dev/null", "-P", "tolvan-vpn"}, out), 0) << out;
  machine.uncover();
  EXPECT_EQ(machine.leftovers(), std::vector<std::string>{}) << "stayed after purge";
  EXPECT_TRUE(QFile::exists(program.home.filePath("Tolvan/tolvan_vpn/secure/secure_store.json")))
      << "the purge took the user's own data";
}

}  // namespace
}  // namespace tolvan::test
