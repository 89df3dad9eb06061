// The real program in a namespace, driven on its core channel by a probe
// app library, with a scripted core that makes a TUN device as its adapter:
// the connect routes the namespace into the adapter, the stop restores it,
// and after a kill -9 the next start removes what the dead run left.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>

#include "testbed/netns/netns.h"
#include "tests/runner/namespace_host.h"

namespace {

using tolvan::runner::NamespaceHost;

namespace fs = std::filesystem;

// Runs the real program through `ip netns exec` in a namespace of the test's own and judges it by
// two things: the lines it prints and the namespace's routing tables. SetUp lays out the install
// folder and makes the namespace, start launches the program with a probe mode, and waitFor reads
// its output. Each test takes tables() before the first launch and expects the same text at the
// end, whether the program stopped in order or was killed and started again.
class OrvixProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tolvan::testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(install.isValid() && home.isValid() && runtime.isValid());
    // The program looks for data/ and vpn/ beside its own file.
    const fs::path root = install.path().toStdString();
    fs::create_directories(root / "data");
    fs::create_directories(root / "vpn");
    fs::copy_file(TOLVAN_PROGRAM, root / "tolvan_vpn");
    fs::copy_file(PROBE_APP, root / "data" / "libapp.so");
    fs::copy_file(SCRIPTED_CORE, root / "vpn" / "liborvix_core.so");
    ASSERT_TRUE(ns.make("orp", "tvp", "10.232.0"));
  }

  void start(QProcess& program, const char* mode) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("XDG_DATA_HOME", home.path());
    // The mode differs by launch: "connect" for a run that captures the routes, "status" for the
    // one after a kill.
    env.insert("SCRIPTED_CORE_TUN", "1");
    env.insert("TOLVAN_PROBE_MODE", mode);
    env.insert("TOLVAN_PROBE_DIR", install.path());
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start("ip", {"netns", "exec", QString::fromStdString(ns.host->name()),
                         install.filePath("tolvan_vpn")});
    ASSERT_TRUE(program.waitForStarted(10000));
  }
  // The limit counts passes, not time: each adds 50 whether or not the read woke early, so 30000
  // allows at most 600 passes. The last read after the loop picks up what an ending program still
  // had in the pipe.
  static bool waitFor(QProcess& program, QByteArray& output, const QByteArray& needle) {
    for (int waited = 0; waited < 30000 && !output.contains(needle); waited += 50) {
      program.waitForReadyRead(50);
      output += program.readAll();
      if (program.state() != QProcess::Running) break;
    }
    output += program.readAll();
    return output.contains(needle);
  }
  std::string tables() const { return ns.tables(); }
  std::string run(std::vector<std::string> argv) const { return ns.run(std::move(argv)); }
  void expectCaptured() const {
    const auto routes = run({"ip", "-4", "route", "show"});
    for (const std::string& expected : std::vector<std::string>{
             "0.0.0.0/1 dev TolvanVPN-ORVIX proto static scope link metric 1",
             "128.0.0.0/1 dev TolvanVPN-ORVIX proto static scope link metric 1",
             "default dev TolvanVPN-ORVIX proto static scope link metric 1",
             "198.51.100.7 via 10.232.0.1 dev tvp0 proto static metric 1"})
      EXPECT_NE(routes.find(expected), std::string::npos) << expected << "\n" << routes;
    EXPECT_NE(
        run({"ip", "-4", "-o", "addr", "show", "dev", "TolvanVPN-ORVIX"}).find("10.203.0.2/32"),
        std::string::npos);
    EXPECT_NE(run({"nft", "list", "ruleset"}).find("TolvanVPN ORVIX: no DNS around the tunnel"),
              std::string::npos);
  }

  // Starts the program, which connects through the probe.
  void connectThrough(QProcess& program, QByteArray& output) {
    start(program, "connect");
    // The needle stops before the result, so a "PROBE connect false" ends the wait at once and
    // fails on the next line instead of using up the limit.
    ASSERT_TRUE(waitFor(program, output, "PROBE connect ")) << output.toStdString();
    ASSERT_TRUE(output.contains("PROBE connect true")) << output.toStdString();
    expectCaptured();
  }

  // Both launches of a test share these folders, so a second run finds the files of the first.
  QTemporaryDir install, home, runtime;
  NamespaceHost ns;
};

TEST_F(OrvixProgramTest, ConnectAndStopOnTheCoreChannelOfTheProgram) {
  const std::string before = tables();
  QProcess program;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(connectThrough(program, output));

  // The empty file appears in the folder named by TOLVAN_PROBE_DIR only after the captured routes
  // were checked; the disconnect is expected from then on.
  QFile go(install.filePath("go"));
  ASSERT_TRUE(go.open(QIODevice::WriteOnly));
  go.close();
  EXPECT_TRUE(waitFor(program, output, "PROBE disconnect true")) << output.toStdString();
  EXPECT_TRUE(program.waitForFinished(20000)) << output.toStdString();
  EXPECT_EQ(tables(), before);
}

TEST_F(OrvixProgramTest, AStartAfterAKilledRunRemovesWhatItLeft) {
  const std::string before = tables();
  {
    QProcess program;
    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(connectThrough(program, output));
    // SIGKILL cannot be handled, and `ip netns exec` replaces itself with the program, so the
    // program itself dies without any cleanup of its own.
    program.kill();
    ASSERT_TRUE(program.waitForFinished(10000));
  }
  // Without this difference the final comparison would prove nothing, as there would be nothing to
  // remove.
  EXPECT_NE(tables(), before) << "a killed run leaves routes behind";
  QProcess program;
  start(program, "status");
  QByteArray output;
  EXPECT_TRUE(waitFor(program, output, "PROBE status disconnected")) << output.toStdString();
  EXPECT_TRUE(program.waitForFinished(20000));
  EXPECT_EQ(tables(), before);
}

}  // namespace
