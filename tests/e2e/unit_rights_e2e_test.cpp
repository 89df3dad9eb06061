// The service under exactly the rights its systemd unit gives it (setpriv
// with the unit's bounding, ambient and inheritable sets and its no-new-
// privileges flag: systemd is not PID 1 here), in the split road's bed: a
// connect through its socket with an app route, and a program of another
// user whose flow the route sends to its exit. The app is named from the
// socket-creation hook (CAP_BPF) and the program's file (/proc/<pid>/exe of
// another user's process), both of which the unit must allow.

#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/socket_channel_client.h"
#include "runner/daemon/service_socket.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/split_dns_bed.h"
#include "tests/support/qt_wait_until.h"
#include "tests/support/wait_until.h"

namespace orvix {
namespace {

using tolvan::channels::EncodableMap;
using tolvan::channels::EncodableValue;
using tolvan::channels::MethodChannel;
using tolvan::channels::MethodResponse;
using tolvan::test::Background;
namespace fs = std::filesystem;

// Answers each TCP connection at port 7008 with the address it came from.
constexpr const char* kPeerReporter = R"(
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7008))
s.listen(8)
while True:
    c, a = s.accept()
    c.sendall(a[0].encode())
    c.close()
)";

// The unit's settings, the last line of each key (as systemd reads a
// key that is set again, for these keys).
std::map<std::string, std::string> unitSettings(const std::string& path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// "CAP_NET_ADMIN CAP_BPF" as setpriv's "-all,+net_admin,+bpf".
QString setprivCaps(const std::string& unitList) {
  QString caps = "-all";
  std::istringstream words(unitList);
  std::string word;
  while (words >> word) {
    std::transform(word.begin(), word.end(), word.begin(), ::tolower);
    if (word.rfind("cap_", 0) == 0) word.erase(0, 4);
    caps += ",+" + QString::fromStdString(word);
  }
  return caps;
}

// The capability sets of a running process, as /proc shows them.
std::map<std::string, std::string> capabilitiesOf(qint64 pid) {
  std::map<std::string, std::string> sets;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      if (line.rfind(std::string(key) + ":", 0) == 0) {
        std::string value = line.substr(line.find(':') + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        sets[key] = value;
      }
    }
  }
  return sets;
}

// How many BPF links a process holds: the socket-creation hook's, while set.
int bpfLinksOf(qint64 pid) {
  int links = 0;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unread;
    const std::string target = fs::read_symlink(fd.path(), unread).string();
    if (target == "anon_inode:bpf_link") ++links;
  }
  return links;
}

class UnitRightsRoad : public e2e::SplitDNSBed {
 protected:
  void TearDown() override {
    if (service_.state() != QProcess::NotRunning) {
      service_.terminate();
      if (!service_.waitForFinished(30000)) service_.kill(), service_.waitForFinished(5000);
    }
    e2e::SplitDNSBed::TearDown();
  }

  // Starts the service in the client namespace under the unit's rights.
  void startService() {
    const auto unit = unitSettings(TOLVAN_UNIT);
    ASSERT_TRUE(unit.count("CapabilityBoundingSet")) << TOLVAN_UNIT;
    ASSERT_EQ(unit.count("User"), 0u) << "the service runs as root";
    const QString bounding = setprivCaps(unit.at("CapabilityBoundingSet"));
    const QString ambient =
        setprivCaps(unit.count("AmbientCapabilities") ? unit.at("AmbientCapabilities") : "");
    QStringList wrapper = {"setpriv", "--bounding-set=" + bounding, "--ambient-caps=" + ambient,
                           "--inh-caps=" + ambient};
    if (unit.count("NoNewPrivileges") && unit.at("NoNewPrivileges") == "yes")
      wrapper << "--no-new-privs";
    wrapper << "--";
    ASSERT_TRUE(folder_.isValid() && data_.isValid());
    ::chmod(folder_.path().toLocal8Bit().constData(), 0755);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("TOLVAN_VPND_SOCKET", socketPath());
    // As the unit sets them: the core's data in the service's own folder.
    env.insert("XDG_DATA_HOME", data_.path());
    env.insert("HOME", data_.path());
    service_.setProcessEnvironment(env);
    service_.setProcessChannelMode(QProcess::MergedChannels);
    service_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // nsenter, not `ip netns exec`: that mounts a sysfs of its own, without
    // the cgroup tree the socket-creation hook is set on.
    service_.start(
        "nsenter",
        QStringList{"--net=/run/netns/" + QString::fromStdString(client_->name()), "--"} + wrapper +
            QStringList{TOLVAN_DAEMON});
    ASSERT_TRUE(service_.waitForStarted(10000));
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      service_.waitForReadyRead(50);
      log_ += service_.readAll();
      return log_.contains("serving ") || service_.state() != QProcess::Running;
    })) << log_.toStdString();
    ASSERT_TRUE(log_.contains("serving ")) << log_.toStdString();
  }

  QString socketPath() const { return folder_.filePath("tolvan-vpnd.sock"); }

  MethodResponse call(tolvan::channels::SocketChannelClient& client, const std::string& method,
                      const EncodableValue& args = {}) {
    std::optional<MethodResponse> response;
    MethodChannel(client, "app.tolvanvpn/orvix").invokeMethod(method, args, [&](MethodResponse r) {
      response = std::move(r);
    });
    QElapsedTimer waited;
    waited.start();
    while (!response && waited.elapsed() < 90000) {
      tolvan::test::waitForEvents(std::chrono::milliseconds(10));
      log_ += service_.readAll();
    }
    if (response) return *response;
    MethodResponse none;
    none.kind = MethodResponse::Kind::decodeError;
    none.message = "no reply in time";
    return none;
  }

  QTemporaryDir folder_, data_;
  QProcess service_;
  QByteArray log_;
};

TEST_F(UnitRightsRoad, UnderTheUnitsRightsAnotherUsersProgramFollowsItsAppRoute) {
  ASSERT_NO_FATAL_FAILURE(startService());
  // setpriv gave it the unit's sets and nothing more.
  const auto caps = capabilitiesOf(service_.processId());
  EXPECT_EQ(caps.at("CapAmb"), "0000000000000000");
  EXPECT_EQ(caps.at("CapEff"), caps.at("CapBnd"));

  tolvan::channels::EventLoopMessenger local;
  tolvan::channels::SocketChannelClient client(socketPath().toStdString(),
                                               tolvan::runner::ServiceChannels(), local);
  ASSERT_TRUE(client.connected());
  const std::string curlPath = fs::canonical("/usr/bin/curl").string();
  EncodableMap routes{{EncodableValue(curlPath), EncodableValue("7")}};
  EncodableMap args{{EncodableValue("profile"), EncodableValue(testNode_->envelope)},
                    {EncodableValue("trust_roots"), EncodableValue(testNode_->roots)},
                    {EncodableValue("seed"), EncodableValue(testNode_->seedBase64())},
                    {EncodableValue("app_routes"), EncodableValue(routes)}};
  const auto connected = call(client, "connect", EncodableValue(args));
  ASSERT_EQ(connected.kind, MethodResponse::Kind::success)
      << connected.code << " " << connected.message.value_or("") << "\n"
      << log_.toStdString() << testNode_->sshd->log();

  Background reporter(*node_, {"python3", "-c", kPeerReporter});
  // curl as a user of its own, as a desktop user's program runs.
  std::string seen;
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    seen.clear();
    client_->run({"setpriv", "--reuid=47011", "--regid=47011", "--clear-groups", "--", "curl", "-s",
                  "--noproxy", "*", "--max-time", "15", "telnet://203.0.113.1:7008"},
                 &seen);
    return !seen.empty();
  })) << log_.toStdString();
  const auto status = call(client, "appRoutesStatus");
  const std::string* text =
      status.kind == MethodResponse::Kind::success ? status.result.getIf<std::string>() : nullptr;
  EXPECT_EQ(seen, "203.0.113.7") << "the flow left by the plan's exit, not its app's: "
                                 << (text ? *text : status.message.value_or("")) << "\n"
                                 << log_.toStdString();
  ASSERT_NE(text, nullptr) << status.code << " " << status.message.value_or("");
  EXPECT_NE(text->find(" hinted=1 direct=0 fallback=0"), std::string::npos) << *text;
  // Named from the hook's record, not by a walk over every process.
  EXPECT_GE(bpfLinksOf(service_.processId()), 1)
      << "the socket-creation hook is not set: app routes walk every process";

  const auto stopped = call(client, "disconnect");
  EXPECT_EQ(stopped.kind, MethodResponse::Kind::success)
      << stopped.code << " " << stopped.message.value_or("");
}

}  // namespace
}  // namespace orvix
