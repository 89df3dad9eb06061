// The telemetry of the road a user takes, in the bed of app_bed.h: the real
// program (with the probe's app library) connects once with a failure and
// once with success and quits; then it starts and quits while POST /events
// fails, and runs again once it answers. Afterwards every event the backend stored arrived
// once, and nothing the program wrote or sent (the stored events, the
// bodies of the batches and of the failed-connect report, the journal
// files) holds a token, the device key or seed, or the account's e-mail.

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <iostream>
#include <map>
#include <set>

#include "tests/e2e/app_bed.h"

namespace tolvan::test {
namespace {

class TelemetryRoad : public AppBed {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeBed(APP_PROBE, "at6")); }

  bool start(QProcess& running, bool failFirst, bool connect) {
    QFile::remove(program.probe.filePath("go"));
    QProcessEnvironment env;
    env.insert("TOLVAN_PROBE_DIR", program.probe.path());
    if (connect) env.insert("TOLVAN_PROBE_SERVICE", kService);
    if (failFirst) env.insert("TOLVAN_PROBE_FAIL_FIRST", "1");
    return program.start(running, ns.host->name(), env);
  }
  void touch(const char* name) const {
    QFile file(program.probe.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  void expectOutput(QProcess& running, QByteArray& output, const QByteArray& needle,
                    int limitMs = 90000) const {
    ASSERT_TRUE(program.waitFor(running, output, needle, limitMs))
        << needle.toStdString() << "\n"
        << output.toStdString() << program.bridgeLog();
  }
  // Connects, lets the probe stop and waits for the program to end.
  void connectStopAndQuit(QProcess& running, QByteArray& output) {
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "PROBE connect "));
    ASSERT_TRUE(output.contains("PROBE connect true")) << output.toStdString();
    ASSERT_NO_FATAL_FAILURE(touch("go"));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "PROBE disconnect true"));
    ASSERT_TRUE(running.waitForFinished(60000)) << output.toStdString();
    output += running.readAll();
  }

  Json storedEvents() const { return backend->call("GET", "/_testbed/events")["events"]; }
  Json receipts() const { return backend->call("GET", "/_testbed/events")["receipts"]; }
  std::vector<Json> requestsTo(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& e : backend->log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }

  QString journalFolder() const {
    QDirIterator it(program.home.path(), {"diagnostic-events-v1"}, QDir::Dirs,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
  }
  // Every byte of every journal file, for the secret search.
  std::string journalBytes() const {
    std::string all;
    const QString folder = journalFolder();
    if (folder.isEmpty()) return all;
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files)) {
      QFile file(f.filePath());
      if (file.open(QIODevice::ReadOnly)) all += file.readAll().toStdString() + "\n";
    }
    return all;
  }
  // The event ids that wait in the journal: the lines after each queue's cursor.
  std::set<std::string> pendingIds() const {
    std::set<std::string> ids;
    const QString folder = journalFolder();
    if (folder.isEmpty()) return ids;
    for (const QFileInfo& f : QDir(folder).entryInfoList({"*.jsonl"}, QDir::Files)) {
      QFile cursor(f.path() + "/" + f.completeBaseName() + ".cursor");
      const qint64 from = cursor.open(QIODevice::ReadOnly) ? cursor.readAll().toLongLong() : 0;
      QFile queue(f.filePath());
      if (!queue.open(QIODevice::ReadOnly)) continue;
      queue.seek(from <= queue.size() ? from : 0);
      for (const QByteArray& line : queue.readAll().split('\n')) {
        const Json record = Json::parse(line.toStdString(), nullptr, false);
        if (record.is_object() && record.contains("event_id")) ids.insert(record["event_id"]);
      }
    }
    return ids;
  }

  // The secrets of the test: the seeded session, every token the program
  // presented, the backend's current refresh token, the device key's seed
  // and public key, and the account's e-mail.
  std::map<std::string, std::string> secrets() const {
    std::map<std::string, std::string> out;
    QFile file(program.home.filePath("Tolvan/tolvan_vpn/secure/secure_store.json"));
    if (file.open(QIODevice::ReadOnly)) {
      const Json store = Json::parse(file.readAll().toStdString(), nullptr, false);
      if (store.is_object())
        for (const auto& [key, value] : store.items())
          if (value.is_string() && key.find("token") != std::string::npos)
            out["store " + key] = value.get<std::string>();
    }
    for (const auto& entry : backend->log()) {
      const std::string auth = entry["headers"].value("authorization", "");
      if (auth.rfind("Bearer ", 0) != 0) continue;
      const std::string token = auth.substr(7);
      out["token " + token.substr(token.size() > 12 ? token.size() - 12 : 0)] = token;
      // The claims part alone, which carries the owner and the e-mail.
      const auto dot = token.find('.');
      const auto second = token.find('.', dot + 1);
      if (dot != std::string::npos && second != std::string::npos)
        out["claims " + std::to_string(out.size())] = token.substr(dot + 1, second - dot - 1);
    }
    out["refresh token"] = backend->account().value("refresh_token", "");
    out["device seed"] = orvix::protocol::EncodeBase64(seed);
    const std::string key = orvix::protocol::AuthorizedKey(
        orvix::protocol::Ed25519PublicKey(ssh::crypto::ed25519PublicFromSeed(seed)));
    out["device key"] = key.substr(key.find(' ') + 1);
    out["e-mail"] = "user@example.test";
    for (auto it = out.begin(); it != out.end();)
      it = it->second.size() < 8 ? out.erase(it) : std::next(it);
    return out;
  }
};

TEST_F(TelemetryRoad, EventsReachTheBackendOnceAfterADownTimeAndCarryNoSecret) {
  QElapsedTimer clock;
  clock.start();
  // Where a slow road spends its time.
  auto mark = [&](const char* what) {
    std::cerr << "[road] " << clock.elapsed() / 1000 << " s: " << what << std::endl;
  };
  std::string written;  // the journal files as each run left them
  {
    // A connect that fails: the enrolment is refused with a body that echoes
    // the caller's token and e-mail.
    QProcess running;
    QByteArray output;
    ASSERT_TRUE(start(running, true, true));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "PROBE signed-in true"));
    std::string token;
    for (const auto& entry : backend->log()) {
      const std::string auth = entry["headers"].value("authorization", "");
      if (auth.rfind("Bearer ", 0) == 0) token = auth.substr(7);
    }
    ASSERT_FALSE(token.empty()) << "no request carried the session";
    backend->fault({{"route", "POST /services/{id}/orvix/enroll"},
                    {"status", 500},
                    {"times", 50},
                    {"body",
                     {{"status", "error"},
                      {"code", "enroll_failed"},
                      {"message", "token=" + token + " of user@example.test refused: " + token}}}});
    ASSERT_NO_FATAL_FAILURE(touch("fail"));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "PROBE failed-connect "));
    ASSERT_TRUE(output.contains("PROBE failed-connect false")) << output.toStdString();
    ASSERT_TRUE(program.readUntil(
        running, output, [&] { return !requestsTo("/vpn/diagnostics").empty(); }, 90000))
        << "no failed-connect report\n"
        << output.toStdString();
    backend->clearFaults();
    ASSERT_NO_FATAL_FAILURE(touch("retry"));
    ASSERT_NO_FATAL_FAILURE(connectStopAndQuit(running, output));
    written += journalBytes();
  }
  mark("the run with two connects has ended");
  // The failure gave one "tunnel_dead" and one report with the same attempt; the success neither.
  const auto reports = requestsTo("/vpn/diagnostics");
  ASSERT_EQ(reports.size(), 1u);
  const Json report = Json::parse(reports[0]["body"].get<std::string>());
  EXPECT_EQ(report["outcome"], "error");
  EXPECT_EQ(report["platform"], "windows");
  const auto dead = storedNamed("tunnel_dead");
  ASSERT_EQ(dead.size(), 1u) << storedEvents().dump();
  EXPECT_EQ(dead[0]["props"]["attempt_id"], report["attempt_id"]);
  EXPECT_EQ(dead[0]["owner"], kOwner);
  EXPECT_FALSE(storedNamed("app_open").empty());
  // Requests to the API carry their trace id; the uploads themselves are not
  // traced. The update check's manifest (8 s after start, so only in a slow run)
  // goes to the build bucket, which this backend also plays, and is not traced.
  for (const auto& entry : backend->log()) {
    const std::string path = entry["path"];
    const auto under = [&](const char* folder) { return path.rfind(folder, 0) == 0; };
    if (under("/_testbed") || under("/latest/") || under("/releases/") || under("/__builds/")) continue;
    EXPECT_EQ(entry["headers"].contains("x-client-request-id"), path != "/events") << path;
  }

  // POST /events is down for a whole run: what it recorded waits on disk.
  backend->fault({{"route", "POST /events"},
                  {"status", 503},
                  {"times", 100000},
                  {"body", {{"status", "error"}}}});
  {
    QProcess running;
    QByteArray output;
    ASSERT_TRUE(start(running, false, false));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "PROBE signed-in true"));
    const size_t tried = requestsTo("/events").size();
    ASSERT_NO_FATAL_FAILURE(touch("go"));
    ASSERT_TRUE(running.waitForFinished(60000)) << output.toStdString();
    EXPECT_GT(requestsTo("/events").size(), tried) << "the exit hand-over did not try";
  }
  mark("the run while POST /events is down has ended");
  written += journalBytes();
  const std::set<std::string> waiting = pendingIds();
  ASSERT_FALSE(waiting.empty()) << "nothing waits in the journal";
  const Json before = receipts();
  for (const auto& id : waiting) EXPECT_FALSE(before.contains(id)) << id << " stored while down";

  // Up again: the next run delivers what waits, each event once.
  backend->clearFaults();
  {
    QProcess running;
    QByteArray output;
    ASSERT_TRUE(start(running, false, false));
    mark("the run after the down time has started");
    ASSERT_TRUE(program.readUntil(
        running, output,
        [&] {
          const Json now = receipts();
          for (const auto& id : waiting)
            if (!now.contains(id)) return false;
          return true;
        },
        90000))
        << output.toStdString();
    mark("what waited has arrived");
    ASSERT_NO_FATAL_FAILURE(touch("go"));
    ASSERT_TRUE(running.waitForFinished(60000)) << output.toStdString();
  }
  mark("the run after the down time has ended");
  written += journalBytes();
  // Held in a local: iterating the items of a temporary reads freed memory.
  const Json arrived = receipts();
  for (const auto& [id, count] : arrived.items()) EXPECT_EQ(count, 1) << id << " arrived twice";
  EXPECT_TRUE(pendingIds().empty());

  // Nothing that left the program or waits on its disk holds a secret.
  std::string sent = storedEvents().dump();
  for (const auto& entry : backend->log())
    if (entry["path"] == "/events" || entry["path"] == "/vpn/diagnostics")
      sent += entry["body"].get<std::string>();
  ASSERT_NE(sent.find("tunnel_dead"), std::string::npos);
  ASSERT_NE(written.find("app_open"), std::string::npos);
  const auto secret = secrets();
  ASSERT_GE(secret.size(), 5u);
  for (const auto& [what, value] : secret) {
    EXPECT_EQ(sent.find(value), std::string::npos) << what << " was sent";
    EXPECT_EQ(written.find(value), std::string::npos) << what << " is in the journal";
  }
}

}  // namespace
}  // namespace tolvan::test
