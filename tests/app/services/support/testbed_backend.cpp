#include "tests/app/services/support/testbed_backend.h"

#include <httplib.h>

#include <QFile>
#include <QSslConfiguration>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace tolvan::testing {

namespace {

// Runs `fn` on a thread joined to the network namespace `name` (this one's when empty).
template <typename Fn>
void inNamespace(const std::string& name, Fn fn) {
  if (name.empty()) return fn();
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (joined) fn();
  });
  t.join();
}

}  // namespace

TestbedBackend::TestbedBackend(Options options) : options_(std::move(options)) {
  // The control client's TLS close on a socket the server already closed
  // must not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // A test that dies takes its backend along: an orphan would keep the test
  // runner's output pipe open, and the run would never end.
  process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  if (!options_.account.is_null()) {
    QFile account(state_.filePath(QStringLiteral("account.json")));
    if (!account.open(QIODevice::WriteOnly))
      throw std::runtime_error("testbed backend account not written");
    account.write(QByteArray::fromStdString(options_.account.dump()));
  }
  QStringList args = {QStringLiteral("--port"),  QString::number(options_.port),
                      QStringLiteral("--state"), state_.path(),
                      QStringLiteral("--host"),  QString::fromStdString(options_.host)};
  for (const std::string& point : options_.speedPoints)
    args << QStringLiteral("--speed-point") << QString::fromStdString(point);
  for (const std::string& name : options_.names)
    args << QStringLiteral("--name") << QString::fromStdString(name);
  if (options_.netns.empty())
    process_.start(QStringLiteral(TOLVAN_TESTBED_BACKEND), args);
  else
    process_.start(QStringLiteral("ip"),
                   QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                               QString::fromStdString(options_.netns),
                               QStringLiteral(TOLVAN_TESTBED_BACKEND)} +
                       args);
  if (!process_.waitForStarted(10000)) throw std::runtime_error("testbed backend did not start");
  // Its keys and state take a loaded machine seconds: the port file says it
  // listens; a backend that ends first will never write it.
  QFile portFile(state_.filePath(QStringLiteral("port")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!portFile.exists() && process_.state() == QProcess::Running &&
         std::chrono::steady_clock::now() < deadline)
    process_.waitForFinished(25);
  if (!portFile.open(QIODevice::ReadOnly))
    throw std::runtime_error("testbed backend wrote no port");
  port_ = portFile.readAll().trimmed().toInt();
  QFile ca(state_.filePath(QStringLiteral("ca.pem")));
  ca.open(QIODevice::ReadOnly);
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.addCaCertificates(QSslCertificate::fromData(ca.readAll()));
  QSslConfiguration::setDefaultConfiguration(config);
}

TestbedBackend::~TestbedBackend() {
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(2000);
  }
}

QString TestbedBackend::base() const {
  return QStringLiteral("https://%1:%2").arg(QString::fromStdString(options_.host)).arg(port_);
}

QString TestbedBackend::releaseFolder() const { return state_.filePath(QStringLiteral("releases")); }

QString TestbedBackend::caPath() const {
  return state_.filePath(QStringLiteral("ca.pem"));
}

TestbedBackend::Json TestbedBackend::call(const std::string& method, const std::string& path,
                                          const Json& body) {
  std::optional<std::string> answer;
  std::string failure = "no answer";
  // A request that never reached the backend (its connection, handshake or
  // write failed: a loaded machine now and then has the backend close a
  // fresh connection) is sent again; one it may have read is not.
  for (int attempt = 1; attempt <= 3 && !answer; ++attempt) {
    bool unsent = false;
    inNamespace(options_.netns, [&] {
      httplib::SSLClient client(options_.host, port_);
      client.set_ca_cert_path(caPath().toStdString().c_str());
      client.enable_server_certificate_verification(true);
      // The library waits 5 s for an answer; a loaded machine running the
      // backend unoptimised can take longer for a large body.
      client.set_read_timeout(std::chrono::seconds(60));
      client.set_write_timeout(std::chrono::seconds(60));
      httplib::Result r = method == "GET"      ? client.Get(path.c_str())
                          : method == "DELETE" ? client.Delete(path.c_str())
                          : method == "PATCH"
                              ? client.Patch(path.c_str(), body.dump(), "application/json")
                              : client.Post(path.c_str(), body.dump(), "application/json");
      if (r && r->status == 200) {
        answer = r->body;
      } else if (r) {
        failure = "status " + std::to_string(r->status);
      } else {
        failure = httplib::to_string(r.error());
        unsent = r.error() == httplib::Error::Connection ||
                 r.error() == httplib::Error::SSLConnection || r.error() == httplib::Error::Write;
      }
    });
    if (!unsent) break;
  }
  if (!answer)
    throw std::runtime_error("testbed control failed: " + path + " (" + failure + "; " +
                             processState() + ")");
  return Json::parse(*answer)["data"];
}

std::string TestbedBackend::processState() {
  // Reaps it if it ended, so that a backend that died (a refused connection)
  // is told from one that runs and dropped or timed out the request.
  if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(0))
    return "the backend runs";
  if (process_.exitStatus() == QProcess::CrashExit)
    return "the backend was killed by signal " + std::to_string(process_.exitCode());
  return "the backend exited with code " + std::to_string(process_.exitCode());
}

TestbedBackend::Answer TestbedBackend::request(const std::string& method, const std::string& path,
                                               const Json& body,
                                               const std::map<std::string, std::string>& headers) {
  Answer answer;
  inNamespace(options_.netns, [&] {
    httplib::SSLClient client(options_.host, port_);
    client.set_ca_cert_path(caPath().toStdString().c_str());
    client.enable_server_certificate_verification(true);
    httplib::Headers h(headers.begin(), headers.end());
    const std::string text = body.is_null() ? std::string() : body.dump();
    httplib::Result r = method == "GET"   ? client.Get(path.c_str(), h)
                        : method == "PUT" ? client.Put(path.c_str(), h, text, "application/json")
                                          : client.Post(path.c_str(), h, text, "application/json");
    if (!r) return;
    answer.status = r->status;
    answer.body = Json::parse(r->body, nullptr, false);
  });
  return answer;
}

void TestbedBackend::fault(const Json& fault) {
  call("POST", "/_testbed/fault", fault);
}
TestbedBackend::Json TestbedBackend::log() {
  return call("GET", "/_testbed/log");
}
TestbedBackend::Json TestbedBackend::logBesideEvents() {
  Json out = Json::array();
  for (auto& entry : log()) {
    const std::string path = entry.value("path", std::string());
    const bool upload = entry["method"] == "POST" && path.size() >= 7 &&
                        path.compare(path.size() - 7, 7, "/events") == 0;
    if (!upload) out.push_back(std::move(entry));
  }
  return out;
}
TestbedBackend::Json TestbedBackend::lastTo(const std::string& method, const std::string& path) {
  const Json entries = log();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if ((*it)["method"] == method && (*it)["path"] == path) return *it;
  return nullptr;
}
void TestbedBackend::clearLog() {
  call("DELETE", "/_testbed/log");
}
void TestbedBackend::clearFaults() {
  call("DELETE", "/_testbed/faults");
}
TestbedBackend::Json TestbedBackend::session() {
  return call("POST", "/_testbed/session", Json::object());
}
TestbedBackend::Json TestbedBackend::account() {
  return call("GET", "/_testbed/account");
}
void TestbedBackend::patchAccount(const Json& fields) {
  call("PATCH", "/_testbed/account", fields);
}

std::vector<std::string> TestbedBackend::loggedTargets() {
  std::vector<std::string> out;
  for (const auto& entry : log()) out.push_back(entry["target"].get<std::string>());
  return out;
}
std::vector<std::string> TestbedBackend::requestedTargets() {
  std::vector<std::string> out;
  for (const auto& entry : logBesideEvents()) out.push_back(entry["target"].get<std::string>());
  return out;
}

}  // namespace tolvan::testing

namespace tolvan::testing {

std::string TestbedBackend::signingPublicBase64() const {
  QFile f(state_.filePath(QStringLiteral("signing.pub")));
  f.open(QIODevice::ReadOnly);
  return QByteArray::fromHex(f.readAll().trimmed()).toBase64().toStdString();
}

std::int64_t TestbedBackend::orderGift(const std::string& billing, const std::string& method) {
  const std::string bearer = "Bearer " + session()["access_token"].get<std::string>();
  const Answer created = request("POST", "/gifts",
                                 {{"billing", billing},
                                  {"term_months", 3},
                                  {"payment_method", method},
                                  {"recipient_name", "Anna"},
                                  {"sender_name", "Ben"},
                                  {"message", "Enjoy!"},
                                  {"lang", "en"},
                                  {"design", "party"}},
                                 {{"Authorization", bearer}});
  if (created.status != 200) return 0;
  return created.body["data"].value("gift_id", std::int64_t(0));
}

}  // namespace tolvan::testing
