#pragma once

// Runs the testbed backend program for one test: its own state folder and
// port, its CA trusted in Qt's default TLS configuration, and blocking calls
// to its "/_testbed/" controls (faults, request log, sessions). It runs on
// loopback, or inside a network namespace on one of that namespace's
// addresses (the controls then reach it from inside the namespace).

#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace tolvan::testing {

class TestbedBackend {
 public:
  using Json = nlohmann::ordered_json;
  struct Options {
    std::string netns;  // the namespace's full name; empty: this process's
    std::string host = "127.0.0.1";
    Json account;  // the account to start from; null: the backend's own
    int port = 0;  // 0: one the system chooses
    // Measurement points of the speed-check leases: IPv4 addresses, or "auto" for a free
    // loopback one.
    std::vector<std::string> speedPoints;
    std::vector<std::string> names;  // DNS names the certificate adds
  };
  TestbedBackend() : TestbedBackend(Options{}) {}
  explicit TestbedBackend(Options options);
  ~TestbedBackend();

  QString base() const;  // "https://<host>:<port>"
  int port() const { return port_; }
  qint64 processId() const { return process_.processId(); }
  QString caPath() const;  // the CA that signed the server's certificate
  // The release folder the bucket and the mirror serve ("releases" in the state folder).
  QString releaseFolder() const;

  // Queues one fault: {"route": "GET /services/active", "mode": "status"|"stall", "status",
  // "body"|"text", "headers", "drop_headers", "delay_ms", "times"}.
  void fault(const Json& fault);
  Json log();  // every request as it arrived
  // The log without the app's analytics uploads (POST /events): a coalescing
  // timer sends those whenever it fires, so a check of what a call sent reads
  // this one.
  Json logBesideEvents();
  // The last request of this method to this path (its query aside), or null.
  // The app's background requests (the events it delivers) may arrive after
  // the one a test looks for, so the log's last entry is not it.
  Json lastTo(const std::string& method, const std::string& path);
  void clearLog();
  void clearFaults();
  std::vector<std::string> loggedTargets();
  std::vector<std::string> requestedTargets();  // those of logBesideEvents()
  Json session();  // {"access_token", "refresh_token"}, issued now
  Json account();
  std::string signingPublicBase64() const;  // the profile-signing key
  void patchAccount(const Json& fields);
  // A "/_testbed/" control: its answer's data.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr);
  // A request as another client sends it (another device, a browser).
  struct Answer {
    int status = 0;  // 0: no answer
    Json body;
  };
  Answer request(const std::string& method, const std::string& path, const Json& body = nullptr,
                 const std::map<std::string, std::string>& headers = {});
  // A gift the account orders as its own client would (3 months for Anna
  // from Ben, design "party"), not yet paid: its id, 0 when refused.
  std::int64_t orderGift(const std::string& billing = "once", const std::string& method = "paypal");

 private:
  // Whether the backend still runs, or how it ended.
  std::string processState();
  Options options_;
  QTemporaryDir state_;
  QProcess process_;
  int port_ = 0;
};

}  // namespace tolvan::testing
