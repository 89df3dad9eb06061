// The window's program as a user starts it, offscreen.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/app/program/installed_program.h"
#include "tests/support/own_program.h"
#include "tests/support/wait_until.h"

namespace {

// Offscreen, with a runtime folder of this test process: programs of tests
// that run beside it are other instances.
// The program on the tests' own deployment.
QString ownProgramPath() { return QString::fromStdString(tolvan::test::ownProgram(TOLVAN_PROGRAM)); }

const QTemporaryDir& runtimeDir() {
  static QTemporaryDir runtime;
  return runtime;
}

QProcessEnvironment offscreen() {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_RUNTIME_DIR", runtimeDir().path());
  return env;
}

// True once a program holds the instance lock of this test's runtime folder.
bool instanceLockHeld() {
  const QByteArray path = QFile::encodeName(runtimeDir().filePath("tolvan-vpn/instance.lock"));
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Reads the program's output until `needle` shows or the time is up.
bool waitForOutput(QProcess& program, QByteArray& output, const QByteArray& needle, int ms) {
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < ms && !output.contains(needle)) {
    program.waitForReadyRead(50);
    output += program.readAllStandardError() + program.readAllStandardOutput();
    if (program.state() != QProcess::Running) break;
  }
  output += program.readAllStandardError() + program.readAllStandardOutput();
  return output.contains(needle);
}

// Starts the program as a user would, with its data in `home`.
bool startIn(QProcess& program, const QTemporaryDir& home, const QStringList& args) {
  QProcessEnvironment env = offscreen();
  env.insert("XDG_DATA_HOME", home.path());
  program.setProcessEnvironment(env);
  program.start(ownProgramPath(), args);
  return home.isValid() && program.waitForStarted(10000);
}

void quit(QProcess& program) {
  program.terminate();
  if (!program.waitForFinished(10000)) program.kill();
  program.waitForFinished();
}

// From a terminal with no display: --help and --version answer on stdout
// and exit at once, taking no instance lock and opening no window.
TEST(Program, HelpAndVersionAnswerWithoutADisplayAndExit) {
  auto env = QProcessEnvironment::systemEnvironment();
  for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(display);
  const QTemporaryDir runtime;
  env.insert("XDG_RUNTIME_DIR", runtime.path());
  const struct {
    const char* argument;
    const char* answer;  // a pattern of its whole output
  } cases[] = {
      {"--help", "^Usage: tolvan-vpn \\[LINK\\]\n(.|\n)*--version(.|\n)*tolvan-vpn\\(1\\)\\.\n$"},
      {"-h", "^Usage: tolvan-vpn "},
      {"--version", "^tolvan-vpn [0-9]+\\.[0-9]+\\.[0-9]+\n$"},
  };
  for (const auto& c : cases) {
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(ownProgramPath(), {c.argument});
    ASSERT_TRUE(program.waitForFinished(tolvan::test::kEventDeadlineMs)) << c.argument;
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << c.argument;
    EXPECT_EQ(program.exitCode(), 0) << c.argument << " " << program.readAllStandardError().toStdString();
    EXPECT_TRUE(QRegularExpression(c.answer).match(out).hasMatch()) << c.argument << ": " << out.toStdString();
  }
  EXPECT_TRUE(QDir(runtime.path()).isEmpty()) << "an answer takes no instance lock";
}

TEST(Program, ASecondLaunchBringsTheFirstForwardHandsOverItsArgumentsAndExits) {
  QTemporaryDir home;
  // Started at login: hidden until the hand-over brings it forward.
  QProcess first;
  ASSERT_TRUE(startIn(first, home, {"--tolvan-login"}));
  ASSERT_TRUE(QTest::qWaitFor(instanceLockHeld, 10000));
  // A second launch waits a few seconds for the first to answer, which a
  // loaded machine's start may outlast; that wait has its own test, here
  // the second comes once the first runs.
  QByteArray output;
  ASSERT_TRUE(waitForOutput(first, output, "[STARTUP] root page shown", 30000))
      << output.toStdString();

  QProcess second;
  ASSERT_TRUE(startIn(second, home, {"tolvan://gift/abc def"}));
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  // It never loads the app.
  EXPECT_FALSE(second.readAllStandardError().contains("[STARTUP]"));

  EXPECT_TRUE(waitForOutput(first, output, "handed over", 30000)) << output.toStdString();
  EXPECT_TRUE(output.contains("[TolvanShell] started hidden for the login launch"))
      << output.toStdString();
  EXPECT_TRUE(output.contains(
      "[TolvanShell] a second launch handed over 1 argument(s); the window was brought forward"))
      << output.toStdString();

  // Closing stops the services in their order, and the process ends with 0.
  first.terminate();
  ASSERT_TRUE(first.waitForFinished(10000));
  output += first.readAllStandardError();
  EXPECT_EQ(first.exitCode(), 0);
  const auto pipe = output.indexOf("[TolvanShell] control pipe stopped");
  const auto apps = output.indexOf("[TolvanShell] installed-programs service stopped");
  EXPECT_TRUE(pipe >= 0 && apps > pipe) << output.toStdString();
}

TEST(Program, AShareLinkOfASecondLaunchOpensTheAcceptPageInTheFirst) {
  QTemporaryDir home;
  QProcess first;
  ASSERT_TRUE(startIn(first, home, {}));
  QByteArray output;
  ASSERT_TRUE(waitForOutput(first, output, "[STARTUP] root page shown", 30000))
      << output.toStdString();
  EXPECT_FALSE(output.contains("[LINKS] accept-share page opened"));
  QProcess second;
  ASSERT_TRUE(startIn(second, home, {"tolvanvpn://s/Tok_en-0123456789abcdefghijklmnopq"}));
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  EXPECT_TRUE(waitForOutput(first, output, "[LINKS] accept-share page opened", 30000))
      << output.toStdString();
  EXPECT_FALSE(output.contains("Tok_en-0123456789")) << "the invitation token is never logged";
  quit(first);
}

TEST(Program, OnlyTheExactLoginArgumentStartsHidden) {
  for (const char* arg : {"--tolvan-login", "x--tolvan-login", "--tolvan-login=1"}) {
    SCOPED_TRACE(arg);
    QTemporaryDir home;
    QProcess program;
    ASSERT_TRUE(startIn(program, home, {arg}));
    QByteArray output;
    ASSERT_TRUE(waitForOutput(program, output, "[STARTUP] root page shown", 30000))
        << output.toStdString();
    waitForOutput(program, output, "[TolvanShell] started hidden", 300);
    EXPECT_EQ(output.contains("[TolvanShell] started hidden"), std::string(arg) == "--tolvan-login")
        << output.toStdString();
    quit(program);
  }
}

TEST(Program, StartsInTheSavedLanguageShowsTheRootPageAndQuitsWhenAsked) {
  // The user's data folder, with German chosen in an earlier run.
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  ASSERT_TRUE(QDir().mkpath(home.filePath("tolvan_vpn")));
  QFile prefs(home.filePath("tolvan_vpn/shared_preferences.json"));
  ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
  prefs.write(R"({"qt.locale":"de"})");
  prefs.close();

  QProcess program;
  QProcessEnvironment env = offscreen();
  env.insert("XDG_DATA_HOME", home.path());
  program.setProcessEnvironment(env);
  program.start(ownProgramPath(), {"--some-launch-arg"});
  ASSERT_TRUE(program.waitForStarted(10000));

  // Start-up needs a few seconds at most when the backends cannot be reached.
  const QByteArray rootDrawn = "[APP] root application drawn in de";
  QByteArray output;
  for (int i = 0; i < 300 && !output.contains(rootDrawn); ++i) {
    program.waitForReadyRead(100);
    output += program.readAllStandardError() + program.readAllStandardOutput();
    ASSERT_EQ(program.state(), QProcess::Running) << output.toStdString();
  }
  ASSERT_TRUE(output.contains("[STARTUP] root page shown")) << output.toStdString();
  EXPECT_TRUE(output.contains("[STARTUP] language de")) << output.toStdString();
  EXPECT_TRUE(output.contains(rootDrawn)) << output.toStdString();
  EXPECT_FALSE(output.contains("qrc:/")) << "QML complained:\n" << output.toStdString();
  // The data folder of builds without an organisation name moved under it, whole.
  EXPECT_TRUE(QFile::exists(home.filePath("Tolvan/tolvan_vpn/shared_preferences.json")));
  EXPECT_FALSE(QFileInfo::exists(home.filePath("tolvan_vpn")));

  // It stays up until it is asked to quit.
  EXPECT_FALSE(program.waitForFinished(1000));
  program.terminate();
  ASSERT_TRUE(program.waitForFinished(10000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

TEST(Program, TerminationSignalsEndAStartThatIsStillReadingThePreferences) {
  // A preferences file that never finishes reading: a FIFO nobody writes.
  for (const char* signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(QDir().mkpath(home.filePath("Tolvan/tolvan_vpn")));
    const QByteArray fifo =
        QFile::encodeName(home.filePath("Tolvan/tolvan_vpn/shared_preferences.json"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);

    QProcess program;
    QProcessEnvironment env = offscreen();
    env.insert("XDG_DATA_HOME", home.path());
    program.setProcessEnvironment(env);
    program.start(ownProgramPath(), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    // Once the start has the file open, hold the writing end open and write
    // nothing: the read then never ends.
    int writer = -1;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        20000));
    QProcess::execute("kill", {QString("-") + signal, QString::number(program.processId())});
    EXPECT_TRUE(program.waitForFinished(5000)) << "the start ignored SIG" << signal;
    ::close(writer);
    if (program.state() != QProcess::NotRunning) {
      program.kill();
      program.waitForFinished();
    }
  }
}

// The files under `root` (itself too) that others than their owner may read or enter.
std::vector<std::string> openToOthers(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> open;
  const auto check = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0)
      open.push_back(path.string());
  };
  check(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    check(it->path());
  return open;
}

TEST(Program, TheFontCacheItsLibrariesWriteIsClosedToOthers) {
  // A font the system has no cache for, in a font folder of the user's: the
  // window's font library scans it and writes its cache in the user's cache
  // folder (the only one this configuration names), as it does for a font
  // package installed while the program runs.
  const std::filesystem::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!std::filesystem::exists(font)) GTEST_SKIP() << "no " << font;
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  ASSERT_TRUE(QDir().mkpath(home.filePath("fonts")));
  ASSERT_TRUE(QFile::copy(QString::fromStdString(font.string()), home.filePath("fonts/Own.ttf")));
  const QString cache = home.filePath("cache");
  QFile config(home.filePath("fonts.conf"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write(("<?xml version=\"1.0\"?>\n<fontconfig><dir>" + home.filePath("fonts") +
                "</dir><cachedir>" + cache + "/fontconfig</cachedir></fontconfig>\n")
                   .toUtf8());
  config.close();

  QProcess program;
  QProcessEnvironment env = offscreen();
  env.insert("XDG_DATA_HOME", home.path());
  env.insert("XDG_CACHE_HOME", cache);
  env.insert("FONTCONFIG_FILE", config.fileName());
  program.setProcessEnvironment(env);
  program.start(ownProgramPath(), {});
  ASSERT_TRUE(program.waitForStarted(10000));
  QByteArray output;
  ASSERT_TRUE(waitForOutput(program, output, "[APP] root application drawn", 60000))
      << output.toStdString();
  const auto written = [&] {
    return !QDir(cache + "/fontconfig").entryList({"*.cache-*"}, QDir::Files).isEmpty();
  };
  ASSERT_TRUE(QTest::qWaitFor(written, 30000)) << output.toStdString();
  quit(program);
  EXPECT_EQ(openToOthers(cache.toStdString()), std::vector<std::string>{});
}

// A runtime folder it cannot use (another user's) is said in a window, not
// only on a terminal the user started from the menu never sees.
TEST(Program, AForeignRuntimeFolderIsReportedInAWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  const QByteArray folder = QFile::encodeName(runtime.filePath("tolvan-vpn"));
  ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
  ASSERT_EQ(::chown(folder.constData(), 65534, 65534), 0);
  QProcessEnvironment env = offscreen();
  env.insert("XDG_RUNTIME_DIR", runtime.path());
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(ownProgramPath(), {});
  QByteArray output;
  EXPECT_TRUE(waitForOutput(program, output, "the start failure is shown in a window", 20000))
      << output.toStdString();
  EXPECT_TRUE(output.contains("is not a folder of this user")) << output.toStdString();
  quit(program);
}

TEST(Program, MissingAppLibraryIsAClearErrorAndNonZeroExit) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path copy = dir.filePath("tolvan_vpn").toStdString();
  std::filesystem::copy_file(TOLVAN_PROGRAM, copy);

  QProcess program;
  program.setProcessEnvironment(offscreen());
  program.start(QString::fromStdString(copy.string()), {});
  ASSERT_TRUE(program.waitForFinished(20000));
  EXPECT_EQ(program.exitCode(), 1);
  const std::string error = program.readAllStandardError().toStdString();
  EXPECT_NE(error.find("tolvan_vpn: the application library " +
                       (copy.parent_path() / "data" / "libapp.so").string() + " is missing"),
            std::string::npos)
      << error;
}

// The roads' waits on a program's output: a line before the offset does not
// count, a later one does, and a program that ends stops the wait.
TEST(InstalledProgramOutput, AWaitFromAnOffsetTakesOnlyLaterLinesAndEndsWithTheProgram) {
  using tolvan::program::InstalledProgram;
  QProcess program;
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start("sh", {"-c", "echo step done; read line; echo step done"});
  ASSERT_TRUE(program.waitForStarted(10000));
  QByteArray output;
  ASSERT_TRUE(InstalledProgram::waitFor(program, output, "step done\n", 60000)) << output.data();
  const qsizetype from = output.size();
  // The program waits for its input: only the earlier line is there.
  EXPECT_FALSE(InstalledProgram::waitFor(program, output, from, "step done\n", 300));
  program.write("go\n");
  EXPECT_TRUE(InstalledProgram::waitFor(program, output, from, "step done\n", 60000))
      << output.data();
  EXPECT_EQ(output.count("step done\n"), 2) << output.data();
  ASSERT_TRUE(program.waitForFinished(10000));
  QElapsedTimer waited;
  waited.start();
  EXPECT_FALSE(InstalledProgram::readUntil(
      program, output, [] { return false; }, 600000));
  EXPECT_LT(waited.elapsed(), 60000) << "the wait outlived the program";
}

}  // namespace
