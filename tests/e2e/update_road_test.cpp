// The self-updater in the real program under Xvfb, in the bed of app_bed.h,
// with the VPN connected: the backend is the build bucket, the release key
// is made with GnuPG at test time and reaches the program through the
// deployment file. The settings row finds the release, home's card
// downloads it with its progress, warns that the VPN goes down, and its
// restart takes the VPN down, writes both markers and has the service
// install the release, a Debian package built here, with apt; the package's
// script records how it was called and what the machine looked like, and
// quits the program as an upgrade does. Started again, the program reconnects by
// itself. A staged file changed before the restart runs nothing, and the
// VPN comes back at once. Controls are clicked by their names, read off the
// window by the map probe; each phase is kept as a screenshot.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <algorithm>

#include "common/release/release_manifest.h"
#include "tests/app/services/update/gpg_home.h"
#include "tests/e2e/app_bed.h"
#include "tests/e2e/private_root.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_layout_check.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/ui_reach.h"
#include "tests/e2e/ui_road.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class UpdateRoad : public AppBed {
 protected:
  void SetUp() override {
    release = gpg.makeKey("Tolvan Releases <releases@example.test>", 4096);
    deploymentExtra = {{"update_release_key", gpg.publicKeyBase64(release)},
                       {"update_release_fingerprint", release}};
    // apt and dpkg work in layers of the test's own: the machine's package
    // database never holds the road's package.
    std::string error;
    ASSERT_TRUE(machine.valid());
    ASSERT_TRUE(machine.cover(error)) << error;
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "up5"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    ASSERT_TRUE(QDir().mkpath(backend->releaseFolder() + "/latest"));
    ASSERT_TRUE(QDir().mkpath(backend->releaseFolder() + "/releases"));
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    return env;
  }
  void start(QProcess& running) {
    QProcessEnvironment env = environment();
    ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    ASSERT_TRUE(program.start(running, ns.host->name(), env));
  }
  void expectOutput(const QByteArray& needle, int limitMs = 60000) {
    ASSERT_TRUE(program.waitFor(running, output, needle, limitMs))
        << needle.toStdString() << "\n"
        << output.toStdString() << program.bridgeLog();
  }
  // The automatic check 8 s after the start found nothing, or was skipped
  // while the check the home banner began ran on (a loaded machine), and
  // that one found nothing.
  void expectTheFirstCheckDone() {
    const QByteArray forced = "[AppUpdater] check auto forced: ";
    const auto done = [&] {
      const qsizetype at = output.indexOf(forced);
      if (at < 0) return false;
      const qsizetype word = at + forced.size();
      if (output.mid(word, 5) == "error") return true;
      return output.mid(word, 7) == "skipped" &&
             output.indexOf("[AppUpdater] check auto: error", word) >= 0;
    };
    ASSERT_TRUE(program.readUntil(running, output, done, 60000))
        << output.toStdString() << program.bridgeLog();
  }
  void click(const std::optional<UiItem>& item) {
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(x.click(item->rect.center().x(), item->rect.center().y()));
  }
  // The item, scrolled into the window if the page holds it further down.
  std::optional<UiItem> reach(const QString& name, const QString& page) {
    return wheelTo(ui, x, name, page, {.bottom = 700});
  }
  // The settings page's back button, which scrolls with the page: the page
  // is turned back to its top first.
  std::optional<UiItem> settingsBack() { return turnUpTo(x, ui, "settingsBack", "settingsPage"); }
  QString textOf(const QString& name) const {
    const auto item = ui.find(name);
    return item ? item->text : QString();
  }
  // Screenshots until the map shows `name` and the screen has settled.
  void keep(const std::string& shot, const QString& name) {
    ASSERT_TRUE(ui.waitFor(name, 120000)) << output.toStdString();
    screen.shotWhenStill(shot);
  }

  // The release: a Debian package, as on Linux, built here. Its script
  // writes down how dpkg called it, the routes it found and the proven copy
  // the service installed, then ends the program it replaces. Random bytes
  // give the transfer a size whose progress shows.
  QByteArray installer(qint64 programPid) const {
    const fs::path dir = files.path().toStdString();
    const fs::path tree = dir / "package";
    std::error_code ignored;
    fs::remove_all(tree, ignored);
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "usr/share" / kPackage);
    fs::permissions(tree / "DEBIAN", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(tree / "DEBIAN/control")
        << "Package: " << kPackage << "\nVersion: " << kVersion << "\nArchitecture: all\n"
        << "Maintainer: Tests <tests@example.test>\nDescription: the update road's release\n";
    const std::string out = dir.string();
    std::ofstream(tree / "DEBIAN/postinst")
        << "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
        << "ip -4 route show > " << out << "/setup.routes\n"
        << "ls /var/lib/TolvanVPN/installer/* > " << out << "/setup.self\n"
        << "printf '%s\\n' \"$1\" > " << out << "/setup.args.part\n"
        << "mv " << out << "/setup.args.part " << out << "/setup.args\n"
        << "kill -TERM " << programPid << "\nexit 0\n";
    fs::permissions(tree / "DEBIAN/postinst", fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
    {
      std::ofstream filler(tree / "usr/share" / kPackage / "filler", std::ios::binary);
      std::ifstream random("/dev/urandom", std::ios::binary);
      std::vector<char> chunk(1 << 20);
      for (int i = 0; i < 6; ++i) {
        random.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    const fs::path deb = dir / "release.deb";
    QProcess build;
    build.start("dpkg-deb", {"--root-owner-group", "-Znone", "--build",
                             QString::fromStdString(tree.string()), QString::fromStdString(deb.string())});
    if (!build.waitForFinished(60000) || build.exitCode() != 0) {
      ADD_FAILURE() << "dpkg-deb: " << build.readAllStandardError().toStdString();
      return {};
    }
    const std::vector<char> bytes = readFile(deb);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
  }
  // The release package's state in the machine's package database.
  static std::string packageStatus() {
    QProcess query;
    query.start("dpkg-query", {"-W", "-f=${Status}", kPackage});
    query.waitForFinished(30000);
    return query.readAllStandardOutput().toStdString();
  }
  // The installed release goes with the test, however it ended.
  static void purgePackage() {
    QProcess purge;
    purge.start("dpkg", {"--purge", kPackage});
    purge.waitForFinished(120000);
  }
  void TearDown() override {
    purgePackage();
    std::error_code ignored;
    fs::remove_all("/var/lib/TolvanVPN/installer", ignored);
    fs::remove("/var/lib/TolvanVPN/install-status.json", ignored);
    AppBed::TearDown();
  }
  // The program's own package at the signed version: the service installs
  // nothing else. It goes into the test's layers over the machine's folders.
  static constexpr const char* kPackage = update::kLinuxPackageName;
  static constexpr const char* kVersion = "99.0.0+1";
  OverlaidMachine machine;
  // The signed manifest of `setup` as version `version`.
  void publish(const QByteArray& setup, const std::string& version) {
    const auto write = [&](const QString& path, const QByteArray& data) {
      QFile file(backend->releaseFolder() + path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
      file.write(data);
    };
    const std::string key = update::linuxPackageKey();
    ASSERT_NO_FATAL_FAILURE(write(QString::fromStdString("/releases/" + key), setup));
    const Json entry{
        {"key", key},
        {"version", version},
        {"bytes", setup.size()},
        {"sha256",
         QCryptographicHash::hash(setup, QCryptographicHash::Sha256).toHex().toStdString()},
        {"url", backend->base().toStdString() + "/releases/" + key}};
    const std::string manifest = Json{{"version", version}, {"files", Json::array({entry})}}.dump();
    ASSERT_NO_FATAL_FAILURE(write("/latest/release.json", QByteArray::fromStdString(manifest)));
    ASSERT_NO_FATAL_FAILURE(
        write("/latest/release.json.asc", QByteArray::fromStdString(gpg.sign(release, manifest))));
  }
  Json preferences() const {
    QFile file(program.home.filePath("Tolvan/tolvan_vpn/shared_preferences.json"));
    if (!file.open(QIODevice::ReadOnly)) return Json::object();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
  }
  std::string read(const std::string& name) const {
    const std::vector<char> data = readFile(fs::path(files.path().toStdString()) / name);
    return std::string(data.begin(), data.end());
  }

  // The program connected from home, then a release published, found by
  // the settings row and staged from home's card: ready, with the VPN up.
  // Screenshots are kept under names starting with `shots`.
  void stageWithTheVpnUp(const std::string& shots) {
    ASSERT_NO_FATAL_FAILURE(start(running));
    ASSERT_NO_FATAL_FAILURE(expectOutput("[Services] completed"));
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("powerButton")));
    ASSERT_NO_FATAL_FAILURE(expectOutput("started, tunnel=", 90000));
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
    // The automatic check 8 s after the start finds no release yet and shows
    // nothing; only then is one published, so that nothing stages by itself.
    ASSERT_NO_FATAL_FAILURE(expectTheFirstCheckDone());
    EXPECT_FALSE(ui.find("update-card-available"));
    ASSERT_NO_FATAL_FAILURE(publish(installer(running.processId()), kVersion));
    backend->call(
        "POST", "/_testbed/releases",
        Json{{"faults",
              Json::array({{{"path", "/releases/" + update::linuxPackageKey()}, {"mode", "slow"}}})}});

    // Settings: the row shows the running version, its tap checks and finds the release.
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("homeSettingsButton")));
    ASSERT_NO_FATAL_FAILURE(click(reach("settings-check-updates", "settingsPage")));
    ASSERT_NO_FATAL_FAILURE(keep(shots + "tile_available", "settings-update-now"));
    // The row and its action fit their card and are Tab stops with a ring.
    ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, kShots, shots + "tile_available_layout"));
    // The row's texts follow the check's answer on their own turn of the page.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return textOf("settings-check-updates-subtitle").contains("99.0.0"); }, 30'000))
        << "the row reads \"" << textOf("settings-check-updates-subtitle").toStdString()
        << "\"; the window shows " << ui.items().size() << " named items";
    ASSERT_NO_FATAL_FAILURE(click(settingsBack()));

    // Home's card offers it; its update pill downloads with progress.
    ASSERT_NO_FATAL_FAILURE(keep(shots + "card_available", "update-card-available"));
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("update-card-update")));
    ASSERT_TRUE(ui.waitFor("update-card-downloading"));
    ASSERT_TRUE(ui.waitFor("update-card-progress"));
    // Kept once the card counts the bytes.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return textOf("update-card-subtitle").contains('%'); }, 60000))
        << textOf("update-card-subtitle").toStdString();
    screen.shot(shots + "card_downloading");
    // Ready, and the VPN is up: the card says it goes down for the install.
    ASSERT_NO_FATAL_FAILURE(keep(shots + "card_ready_vpn", "update-card-vpn-warning"));
    ASSERT_TRUE(ui.find("update-card-ready"));
    ASSERT_TRUE(ui.find("update-card-restart"));
    EXPECT_EQ(preferences().count("qt.update_pending_install"), 0u);
  }
  // The file staged in the updates folder.
  QString stagedFile() const {
    const QDir updates(program.home.filePath("Tolvan/tolvan_vpn/updates"));
    for (const QString& name : updates.entryList(QDir::Files))
      if (!name.endsWith(".part")) return updates.filePath(name);
    return {};
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/update";
  tolvan::testing::GpgHome gpg;
  std::string release;
  XServer x;
  UiMap ui;
  QProcess running;
  QByteArray output;
  RoadScreen screen{x, kShots, running, output};
};

TEST_F(UpdateRoad, AReleaseFoundInSettingsIsStagedFromHomeAndInstalledWithTheVpnBackAfter) {
  const std::string before = machineState();
  ASSERT_NO_FATAL_FAILURE(stageWithTheVpnUp(""));

  // The settings row follows: the restart, with the VPN's warning.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("homeSettingsButton")));
  ASSERT_TRUE(reach("settings-update-restart", "settingsPage"));
  ASSERT_NO_FATAL_FAILURE(keep("tile_ready", "settings-update-restart"));
  const QString readyLine = textOf("settings-check-updates-subtitle");
  ASSERT_NO_FATAL_FAILURE(click(settingsBack()));
  ASSERT_TRUE(ui.waitFor("update-card-vpn-warning"));
  const QString warning = textOf("update-card-vpn-warning");
  EXPECT_FALSE(warning.isEmpty());
  EXPECT_NE(readyLine.indexOf(warning), -1) << readyLine.toStdString();

  // The restart: the VPN goes down, the service starts the setup, which quits the program.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("update-card-restart")));
  // The program's output is read until it ends.
  (void)program.waitFor(running, output, "\n--the end--\n", 120000);
  ASSERT_TRUE(running.state() == QProcess::NotRunning || running.waitForFinished(5000))
      << output.toStdString() << program.bridgeLog() << "\nsetup args: " << read("setup.args");
  output += running.readAll();
  EXPECT_TRUE(output.contains("[AppUpdater] check manual forced: available"))
      << output.toStdString();
  // dpkg ran the package's script, and no word of the window's reached it.
  EXPECT_EQ(read("setup.args"), "configure\n");
  EXPECT_EQ(packageStatus(), "install ok installed");
  // What was installed is the service's proven copy in its root-only folder (the caller's own),
  // named as a package file, not the file in the user's updates folder.
  const std::string self = read("setup.self");
  EXPECT_TRUE(self.ends_with(update::linuxPackageKey() + "\n") &&
              std::count(self.begin(), self.end(), '\n') == 1)
      << self;
  EXPECT_EQ(read("setup.routes").find(kCarrierRoute), std::string::npos)
      << "the tunnel was still up when the setup ran:\n"
      << read("setup.routes");
  const Json stored = preferences();
  ASSERT_TRUE(stored.contains("qt.update_pending_install")) << stored.dump();
  ASSERT_TRUE(stored.contains("qt.update_reconnect_after_ms")) << stored.dump();
  EXPECT_NE(stored["qt.update_pending_install"].dump().find("99.0.0+1"), std::string::npos)
      << stored.dump();
  EXPECT_EQ(machineState(), before) << "the quit left something behind";

  // Started again within 15 minutes, home reconnects by itself.
  output.clear();
  ASSERT_NO_FATAL_FAILURE(start(running));
  ASSERT_NO_FATAL_FAILURE(expectOutput("reconnecting after an in-app update", 90000));
  ASSERT_NO_FATAL_FAILURE(expectOutput("started, tunnel=", 90000));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  screen.shotWhenStill("reconnected");
  EXPECT_FALSE(preferences().contains("qt.update_reconnect_after_ms"));
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// The staged file changed in the user's folder before the restart: proven
// again, it is refused and deleted, nothing runs, and the VPN the restart
// took down comes back.
TEST_F(UpdateRoad, AStagedFileChangedBeforeTheRestartRunsNothingAndTheVpnComesBack) {
  ASSERT_NO_FATAL_FAILURE(stageWithTheVpnUp("changed_"));
  const QString staged = stagedFile();
  ASSERT_FALSE(staged.isEmpty());
  {
    QFile file(staged);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(file.size() - 2));
    ASSERT_EQ(file.write("y\n"), 2);
  }
  output.clear();
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("update-card-restart")));
  ASSERT_TRUE(ui.waitFor("update-card-failed"));
  ASSERT_NO_FATAL_FAILURE(expectOutput("update: install did not start, reconnecting"));
  ASSERT_NO_FATAL_FAILURE(expectOutput("started, tunnel=", 90000));
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  ASSERT_NO_FATAL_FAILURE(keep("changed_card_failed", "update-card-failed"));
  EXPECT_FALSE(QFile::exists(staged));
  EXPECT_FALSE(QFile::exists(files.filePath("setup.args"))) << "the setup ran";
  EXPECT_EQ(packageStatus(), "") << "the changed package was installed";
  EXPECT_FALSE(preferences().contains("qt.update_pending_install"));
  EXPECT_FALSE(preferences().contains("qt.update_reconnect_after_ms"));
  EXPECT_EQ(running.state(), QProcess::Running);
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
