#pragma once

// A small real HTTP/HTTPS server on loopback for the client tests, with a
// throw-away CA and server certificate made by openssl at test time. Each
// request goes to a handler that answers, stalls or drops the connection.

#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

namespace tolvan::testing {

struct ServerRequest {
  QString method;
  QString path;  // with query
  QList<std::pair<QString, QString>> headers;
  QByteArray body;
  QString header(const QString& name) const;
  int headerCount(const QString& name) const;
};

struct ServerReply {
  enum class Mode { respond, stall, close };
  Mode mode = Mode::respond;
  int status = 200;
  QList<std::pair<QString, QString>> headers;
  QByteArray body;
  int delayMs = 0;

  ServerReply& with(const QString& name, const QString& value) {
    headers.append(std::pair<QString, QString>(name, value));
    return *this;
  }
  static ServerReply json(int status, const nlohmann::json& body);
  static ServerReply text(int status, const QByteArray& body);
  static ServerReply stall() {
    ServerReply r;
    r.mode = Mode::stall;
    return r;
  }
  static ServerReply drop() {
    ServerReply r;
    r.mode = Mode::close;
    return r;
  }
};

// Certificates shared by every server of the process.
struct TestPki {
  static TestPki& instance();
  QSslCertificate ca;
  QSslCertificate server;  // CN localhost, SAN localhost, probe.test and 127.0.0.1
  QSslKey serverKey;
  QByteArray serverDer;
  // A second certificate of the same CA and names, with its own key.
  QSslCertificate otherServer;
  QSslKey otherServerKey;
  // Trusts the CA in Qt's default TLS configuration.
  void trustInDefaultConfiguration() const;
  std::unique_ptr<QTemporaryDir> dir;
};

class TestServer : public QTcpServer {
 public:
  // otherCertificate: TLS with TestPki's second server certificate.
  enum class Tls { none, on, neverHandshake, otherCertificate };
  explicit TestServer(Tls tls = Tls::on);

  std::function<ServerReply(const ServerRequest&)> handler;
  QList<ServerRequest> requests;
  int connections = 0;

  quint16 port() const { return serverPort(); }
  void setTls(Tls tls) { tls_ = tls; }
  // "https://127.0.0.1:<port>" (or http, or with "localhost").
  QString base(const QString& host = QStringLiteral("127.0.0.1")) const;
  int count(const QString& path) const;

 protected:
  void incomingConnection(qintptr fd) override;

 private:
  Tls tls_;
};

}  // namespace tolvan::testing
