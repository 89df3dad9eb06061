// The runner program as a user starts it, offscreen.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QProcessEnvironment offscreen() {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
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
  program.start(TOLVAN_PROGRAM, {"--some-launch-arg"});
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
    program.start(TOLVAN_PROGRAM, {});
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

}  // namespace
