#pragma once

// The service started as its systemd unit starts it, where systemd is not
// PID 1: the unit's ExecStart (or a given program), its Environment= lines,
// and setpriv with the unit's bounding, ambient and inheritable capability
// sets and its no-new-privileges flag, inside a network namespace (nsenter,
// not `ip netns exec`, which mounts a sysfs of its own without the cgroup
// tree the socket-creation hook is set on). Its calls go over its socket.

#include <sys/prctl.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/channels/method_channel.h"
#include "platform/channels/socket_channel_client.h"
#include "tests/support/qt_wait_until.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {

// A unit file's [Service] settings: each key's last line, and every
// Environment= line in order.
struct UnitFile {
  std::map<std::string, std::string> settings;
  std::vector<std::pair<std::string, std::string>> environment;

  static UnitFile read(const std::string& path) {
    UnitFile unit;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#' || line[0] == '[') continue;
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      unit.settings[key] = value;
      if (key == "Environment") {
        const auto inner = value.find('=');
        if (inner != std::string::npos)
          unit.environment.emplace_back(value.substr(0, inner), value.substr(inner + 1));
      }
    }
    return unit;
  }
  std::string get(const std::string& key) const {
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  }

  // "CAP_NET_ADMIN CAP_BPF" as setpriv's "-all,+net_admin,+bpf".
  static QString setprivCaps(const std::string& unitList) {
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
  // setpriv's arguments for the unit's rights, up to and with "--".
  QStringList setpriv() const {
    const QString ambient = setprivCaps(get("AmbientCapabilities"));
    QStringList wrapper = {"setpriv", "--bounding-set=" + setprivCaps(get("CapabilityBoundingSet")),
                           "--ambient-caps=" + ambient, "--inh-caps=" + ambient};
    if (get("NoNewPrivileges") == "yes") wrapper << "--no-new-privs";
    return wrapper << "--";
  }
};

// The capability sets of a running process, as /proc shows them.
inline std::map<std::string, std::string> capabilitiesOf(qint64 pid) {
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
inline int bpfLinksOf(qint64 pid) {
  namespace fs = std::filesystem;
  int links = 0;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unread;
    if (fs::read_symlink(fd.path(), unread).string() == "anon_inode:bpf_link") ++links;
  }
  return links;
}

class UnitService {
 public:
  ~UnitService() { stop(); }

  // Starts `program` (the unit's ExecStart when empty) in the namespace
  // `netns` under the unit's rights, with `extra` over its environment;
  // true once it serves.
  bool start(const UnitFile& unit, const std::string& netns, const std::string& program = {},
             const std::map<QString, QString>& extra = {}) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove("TOLVAN_VPND_SOCKET");
    env.remove("JOURNAL_STREAM");
    for (const auto& [key, value] : unit.environment)
      env.insert(QString::fromStdString(key), QString::fromStdString(value));
    for (const auto& [key, value] : extra) env.insert(key, value);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    const std::string command = program.empty() ? unit.get("ExecStart") : program;
    process_.start("nsenter",
                   QStringList{"--net=/run/netns/" + QString::fromStdString(netns), "--"} +
                       unit.setpriv() + QStringList{QString::fromStdString(command)});
    if (!process_.waitForStarted(10000)) return false;
    // Only this start's words: an earlier one said "serving " too.
    const qsizetype from = log_.size();
    const auto serving = [&] { return log_.indexOf("serving ", from) >= 0; };
    waitUntil([&] {
      process_.waitForReadyRead(50);
      log_ += process_.readAll();
      return serving() || process_.state() != QProcess::Running;
    });
    return serving();
  }

  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(30000)) process_.kill(), process_.waitForFinished(5000);
    log_ += process_.readAll();
  }

  qint64 pid() const { return process_.processId(); }
  std::string log() {
    log_ += process_.readAll();
    return log_.toStdString();
  }

  // One call on `channel` of its socket, waited for up to 90 s (a connect).
  channels::MethodResponse call(channels::SocketChannelClient& client, const std::string& channel,
                                const std::string& method,
                                const channels::EncodableValue& args = {}) {
    std::optional<channels::MethodResponse> response;
    channels::MethodChannel(client, channel)
        .invokeMethod(method, args, [&](channels::MethodResponse r) { response = std::move(r); });
    QElapsedTimer waited;
    waited.start();
    while (!response && waited.elapsed() < 90000) {
      waitForEvents(std::chrono::milliseconds(10));
      log_ += process_.readAll();
    }
    if (response) return *response;
    channels::MethodResponse none;
    none.kind = channels::MethodResponse::Kind::decodeError;
    none.message = "no reply in time";
    return none;
  }

 private:
  QProcess process_;
  QByteArray log_;
};

}  // namespace tolvan::test
