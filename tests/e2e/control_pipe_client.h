#pragma once

// A client of the program's control pipe for the roads.

#include <QProcess>
#include <QTest>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolvan::test {

using Json = nlohmann::ordered_json;

// socat on a Unix socket; `asUser` runs it as that user through setpriv.
class CliRoadClient {
 public:
  CliRoadClient(const std::string& socket, const std::string& asUser = {}) {
    QStringList args = {"-", QString::fromStdString("UNIX-CONNECT:" + socket)};
    if (asUser.empty()) {
      process.start("socat", args);
    } else {
      args.prepend("socat");
      args = QStringList{"--reuid",        QString::fromStdString(asUser),
                         "--regid",        "nogroup",
                         "--clear-groups", "--"} +
             args;
      process.start("setpriv", args);
    }
    started = process.waitForStarted(10000);
  }
  ~CliRoadClient() {
    process.closeWriteChannel();
    if (!process.waitForFinished(5000)) process.kill();
    process.waitForFinished(5000);
  }
  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    process.write(bytes.data(), qint64(bytes.size()));
  }
  // The next line, parsed; null once `limitMs` pass without one.
  Json next(int limitMs = 90000) {
    (void)QTest::qWaitFor(
        [&] {
          buffer += process.readAllStandardOutput().toStdString();
          return buffer.find('\n') != std::string::npos;
        },
        limitMs);
    const size_t lf = buffer.find('\n');
    if (lf == std::string::npos) return nullptr;
    Json line = Json::parse(buffer.substr(0, lf), nullptr, false);
    buffer.erase(0, lf + 1);
    return line;
  }
  // The next line that is a reply to `id` (events of other ids go to `events`).
  Json reply(const std::string& id, int limitMs = 90000) {
    for (;;) {
      Json line = next(limitMs);
      if (line.is_null()) {
        ADD_FAILURE() << "no reply to " << id;
        return Json::object();
      }
      if (line.contains("event")) {
        events.push_back(line);
        continue;
      }
      if (line.value("id", "") == id) return line;
    }
  }
  QProcess process;
  bool started = false;
  std::string buffer;
  std::vector<Json> events;
};

}  // namespace tolvan::test
