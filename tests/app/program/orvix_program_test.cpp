// The real program in a namespace, driven on its core channel by a probe
// app library, with the service beside it as root starts both: with a
// scripted core that makes a TUN device as its adapter, and with the real
// core against the test node under sshd. The connect routes the namespace
// into the adapter, the stop restores it, and after a kill -9 of the service
// its next start removes what the dead run left.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/svc/cgroup.h"
#include "testbed/netns/netns.h"
#include "tests/app/program/installed_program.h"
#include "tests/e2e/signed_node.h"
#include "tests/support/namespace_host.h"

namespace {

using tolvan::program::InstalledProgram;
using tolvan::test::NamespaceHost;

namespace fs = std::filesystem;

// The program installed in a folder of its own with the probe as its app
// and `core` as its core, run in the host of a namespace pair.
class ProgramHarness : public ::testing::Test {
 protected:
  void install(const char* core, const char* tag, const char* link, const char* subnet) {
    // The core runs in the service.
    installed.serviceEnvironment.insert("SCRIPTED_CORE_TUN", "1");
    ASSERT_TRUE(installed.install(TOLVAN_PROGRAM, PROBE_APP, core));
    ASSERT_TRUE(ns.make(tag, link, subnet));
  }

  // Starts the program in the host, or in `netns`.
  void start(QProcess& program, const char* mode, const std::string& netns = {}) {
    QProcessEnvironment env;
    env.insert("TOLVAN_PROBE_MODE", mode);
    env.insert("TOLVAN_PROBE_DIR", installed.folder.path());
    ASSERT_TRUE(installed.start(program, netns.empty() ? ns.host->name() : netns, env));
  }
  // A run of the program that asks the status and ends.
  void statusRun(const std::string& netns = {}) {
    QProcess program;
    ASSERT_NO_FATAL_FAILURE(start(program, "status", netns));
    QByteArray output;
    EXPECT_TRUE(waitFor(program, output, "PROBE status disconnected")) << output.toStdString();
    EXPECT_TRUE(program.waitForFinished(20000));
  }
  static bool waitFor(QProcess& program, QByteArray& output, const QByteArray& needle) {
    return InstalledProgram::waitFor(program, output, needle);
  }
  std::string tables() const { return ns.tables(); }
  std::string run(std::vector<std::string> argv) const { return ns.run(std::move(argv)); }
  // The capture routes, the carrier's route around them, the adapter's
  // address and the DNS confinement, as a connect leaves them.
  void expectCaptured(const std::string& carrierRoute) const {
    const auto routes = run({"ip", "-4", "route", "show"});
    for (const std::string& expected : std::vector<std::string>{
             "0.0.0.0/1 dev TolvanVPN-ORVIX proto static scope link metric 1",
             "128.0.0.0/1 dev TolvanVPN-ORVIX proto static scope link metric 1",
             "default dev TolvanVPN-ORVIX proto static scope link metric 1", carrierRoute})
      EXPECT_NE(routes.find(expected), std::string::npos) << expected << "\n" << routes;
    EXPECT_NE(
        run({"ip", "-4", "-o", "addr", "show", "dev", "TolvanVPN-ORVIX"}).find("10.203.0.2/32"),
        std::string::npos);
    EXPECT_NE(run({"nft", "list", "ruleset"}).find("TolvanVPN ORVIX: no DNS around the tunnel"),
              std::string::npos);
  }

  // Starts the program, which connects through the probe.
  void connectThrough(QProcess& program, QByteArray& output, const std::string& carrierRoute) {
    start(program, "connect");
    ASSERT_TRUE(waitFor(program, output, "PROBE connect ")) << output.toStdString();
    ASSERT_TRUE(output.contains("PROBE connect true")) << output.toStdString() << bridgeLog();
    expectCaptured(carrierRoute);
  }
  std::string bridgeLog() const { return installed.bridgeLog(); }
  // Lets the probe disconnect, and waits for the program to end.
  void disconnect(QProcess& program, QByteArray& output) {
    QFile go(installed.folder.filePath("go"));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    EXPECT_TRUE(waitFor(program, output, "PROBE disconnect true")) << output.toStdString();
    EXPECT_TRUE(program.waitForFinished(20000)) << output.toStdString();
    QFile::remove(installed.folder.filePath("go"));
  }
  // Kills the service, which holds the routes, with SIGKILL, and the window
  // with it, then lets a new start clean up. A start in another namespace
  // comes first, as on a machine where other network stacks run the program
  // too: what the host's run left is not its to take.
  void killAndRestart(QProcess& killed, const std::string& before) {
    installed.killService();
    killed.kill();
    ASSERT_TRUE(killed.waitForFinished(10000));
    const std::string left = tables();
    EXPECT_NE(left, before) << "a killed run leaves routes behind";
    const tolvan::testbed::NetNamespace elsewhere("orx");
    ASSERT_TRUE(elsewhere.ok());
    ASSERT_NO_FATAL_FAILURE(statusRun(elsewhere.name()));
    EXPECT_EQ(tables(), left);
    ASSERT_NO_FATAL_FAILURE(statusRun());
  }

  InstalledProgram installed;
  NamespaceHost ns;
};

class OrvixProgramTest : public ProgramHarness {
 protected:
  void SetUp() override {
    if (!tolvan::testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
    ASSERT_NO_FATAL_FAILURE(install(SCRIPTED_CORE, "orp", "tvp", "10.232.0"));
  }
  static constexpr const char* kCarrierRoute =
      "198.51.100.7 via 10.232.0.1 dev tvp0 proto static metric 1";
};

TEST_F(OrvixProgramTest, ConnectAndStopOnTheCoreChannelOfTheProgram) {
  const std::string before = tables();
  QProcess program;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(connectThrough(program, output, kCarrierRoute));
  ASSERT_NO_FATAL_FAILURE(disconnect(program, output));
  EXPECT_EQ(tables(), before);
}

// A test's service runs as an installed one does under systemd: in a cgroup
// of its own, below the test's base (never the machine's "tolvan", which an
// installed service or another test's holds), and in the namespace as `ip
// netns exec` puts a program there, with the namespace's own /etc entries.
TEST_F(OrvixProgramTest, TheServiceRunsInTheNamespaceInACgroupOfTheTestsOwn) {
  if (tolvan::svc::cgroupMount().empty()) GTEST_SKIP() << "no cgroup v2 hierarchy on this machine";
  ASSERT_NE(tolvan::svc::cgroupBase(), tolvan::svc::kDefaultCgroupBase);
  std::string error;
  ASSERT_TRUE(installed.startService(ns.host->name(), error)) << error;
  const std::string proc = "/proc/" + std::to_string(installed.servicePid());
  std::ifstream cgroupOf(proc + "/cgroup");
  std::string line;
  while (std::getline(cgroupOf, line) && line.rfind("0::", 0) != 0) {
  }
  EXPECT_EQ(line, "0::/" + tolvan::svc::cgroupBase() + "/daemon")
      << installed.serviceLog().toStdString();
  struct stat inside {}, named {};
  ASSERT_EQ(::stat((proc + "/ns/net").c_str(), &inside), 0);
  ASSERT_EQ(::stat(("/run/netns/" + ns.host->name()).c_str(), &named), 0);
  EXPECT_EQ(inside.st_ino, named.st_ino);
  std::ifstream resolver(proc + "/root/etc/resolv.conf");
  const std::string seen{std::istreambuf_iterator<char>(resolver), {}};
  EXPECT_EQ(seen, "nameserver 127.0.0.1\n");
  installed.stopService();
}

TEST_F(OrvixProgramTest, AStartAfterAKilledRunRemovesWhatItLeft) {
  const std::string before = tables();
  QProcess program;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(connectThrough(program, output, kCarrierRoute));
  ASSERT_NO_FATAL_FAILURE(killAndRestart(program, before));
  EXPECT_EQ(tables(), before);
}

// The real core against the test node under sshd in the peer namespace
// (10.234.0.1, the host's gateway), with a web server in a third namespace
// behind the node that the host cannot reach but through the tunnel: the
// peer does not forward. The target is outside the private ranges, whose
// flows the tunnel sends straight to the local network.
class OrvixProgramCoreTest : public ProgramHarness {
 protected:
  void SetUp() override {
    if (!tolvan::testbed::haveNetAdmin() || !tolvan::ssh::test::NodeSshd::available())
      GTEST_SKIP() << "needs root, sshd and /dev/net/tun";
    ASSERT_NO_FATAL_FAILURE(install(ORVIX_CORE_PATH, "ore", "tve", "10.234.0"));
    target = std::make_unique<tolvan::testbed::NetNamespace>("ort");
    ASSERT_TRUE(target->ok());
    ASSERT_EQ(ns.peer->veth("tvt0", *target, "tvt1"), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.234.0.1/24", "dev", "tve1"},
             {"ip", "addr", "add", "198.18.0.2/24", "dev", "tvt0"},
             {"ip", "link", "set", "tvt0", "up"}})
      ASSERT_EQ(ns.peer->run(cmd), 0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "198.18.0.1/24", "dev", "tvt1"},
             {"ip", "link", "set", "tvt1", "up"}})
      ASSERT_EQ(target->run(cmd), 0);
    node = std::make_unique<tolvan::test::SignedNode>(ORVIX_NODE_PATH, *ns.peer, "10.234.0.1");
    for (const auto& [name, text] :
         std::vector<std::pair<QString, std::string>>{{"profile", node->envelope},
                                                      {"trust_roots", node->roots},
                                                      {"seed", node->seedBase64()}}) {
      QFile file(installed.folder.filePath(name));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QByteArray::fromStdString(text));
    }
    ASSERT_TRUE(files.isValid());
    www = fs::path(files.path().toStdString()) / "www";
    data = tolvan::test::writeRandomFile(www / "body.bin", 8 << 20);
    http = std::make_unique<tolvan::test::Background>(
        *target, std::vector<std::string>{"python3", "-m", "http.server", "8080", "--bind",
                                          "198.18.0.1", "--directory", www.string()});
  }
  void TearDown() override {
    http.reset();
    node.reset();
  }

  int curl(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "--max-time", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ns.host->run(args);
  }
  // What the host's DNS looks like: its resolver file, besides the
  // confinement in the ruleset that tables() holds.
  std::string dnsState() const { return run({"cat", "/etc/resolv.conf"}); }
  // The body through the live tunnel, once the server listens.
  void fetchThroughTheTunnel(const QByteArray& output) {
    int rc = 1;
    for (int i = 0; i < 30 && rc != 0; ++i) {
      rc = curl({"-f", "-o", "/dev/null", "http://198.18.0.1:8080/"});
      if (rc != 0) QThread::msleep(100);
    }
    ASSERT_EQ(rc, 0) << output.toStdString() << node->sshd->nodeLog();
    const fs::path got = www.parent_path() / "got.bin";
    ASSERT_EQ(
        curl({"-f", "--max-time", "50", "-o", got.string(), "http://198.18.0.1:8080/body.bin"}), 0)
        << node->sshd->nodeLog();
    EXPECT_TRUE(tolvan::test::readFile(got) == data) << "the body differs";
    fs::remove(got);
  }

  // A program that connects, carries the body and stops.
  void connectCarryAndStop() {
    QProcess program;
    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(connectThrough(program, output, kCarrierRoute));
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
    ASSERT_NO_FATAL_FAILURE(disconnect(program, output));
  }

  // The node shares the client's link: its route is that link's, with no
  // gateway.
  static constexpr const char* kCarrierRoute =
      "10.234.0.1 dev tve0 proto static scope link metric 1";
  std::unique_ptr<tolvan::testbed::NetNamespace> target;
  std::unique_ptr<tolvan::test::SignedNode> node;
  std::unique_ptr<tolvan::test::Background> http;
  QTemporaryDir files;
  fs::path www;
  std::vector<char> data;
};

TEST_F(OrvixProgramCoreTest, CurlReachesTheTargetByTheServicesRoutesAndStopRestoresThem) {
  const std::string before = tables(), dnsBefore = dnsState();
  EXPECT_NE(curl({"-f", "--max-time", "1", "-o", "/dev/null", "http://198.18.0.1:8080/"}), 0)
      << "the target is reachable without the tunnel";
  ASSERT_NO_FATAL_FAILURE(connectCarryAndStop());
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(dnsState(), dnsBefore);
  EXPECT_EQ(run({"ip", "link", "show"}).find("TolvanVPN"), std::string::npos)
      << "the adapter outlived the stop";
}

TEST_F(OrvixProgramCoreTest, AStartAfterAKilledLiveTunnelRemovesWhatItLeftAndConnectsAgain) {
  const std::string before = tables(), dnsBefore = dnsState();
  {
    QProcess program;
    QByteArray output;
    ASSERT_NO_FATAL_FAILURE(connectThrough(program, output, kCarrierRoute));
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
    ASSERT_NO_FATAL_FAILURE(killAndRestart(program, before));
  }
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(dnsState(), dnsBefore);
  ASSERT_NO_FATAL_FAILURE(connectCarryAndStop());
  EXPECT_EQ(tables(), before);
}

}  // namespace
