#include "tests/app/services/support/test_server.h"

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <stdexcept>

namespace tolvan::testing {

QString ServerRequest::header(const QString& name) const {
  for (const auto& [n, v] : headers)
    if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}

int ServerRequest::headerCount(const QString& name) const {
  int c = 0;
  for (const auto& [n, v] : headers)
    if (n.compare(name, Qt::CaseInsensitive) == 0) ++c;
  return c;
}

ServerReply ServerReply::json(int status, const nlohmann::json& body) {
  ServerReply r;
  r.status = status;
  r.headers.append({QStringLiteral("Content-Type"), QStringLiteral("application/json")});
  r.body = QByteArray::fromStdString(body.dump());
  return r;
}

ServerReply ServerReply::text(int status, const QByteArray& body) {
  ServerReply r;
  r.status = status;
  r.headers.append({QStringLiteral("Content-Type"), QStringLiteral("text/html")});
  r.body = body;
  return r;
}

namespace {
void run(const QString& dir, const QStringList& args) {
  QProcess p;
  p.setWorkingDirectory(dir);
  p.start(QStringLiteral("openssl"), args);
  if (!p.waitForFinished(30000) || p.exitCode() != 0)
    throw std::runtime_error("openssl failed: " + p.readAllStandardError().toStdString());
}
QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
  return f.readAll();
}
}  // namespace

TestPki& TestPki::instance() {
  static TestPki pki = [] {
    TestPki p;
    p.dir = std::make_unique<QTemporaryDir>();
    const QString d = p.dir->path();
    run(d, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tolvan Test CA"});
    run(d, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
    QFile ext(d + "/ext.cnf");
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=DNS:localhost,DNS:probe.test,IP:127.0.0.1\n");
    ext.close();
    run(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"});
    run(d, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            "other.key", "-out", "other.csr", "-subj", "/CN=localhost"});
    run(d, {"x509", "-req", "-in", "other.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "other.pem", "-days", "2", "-extfile", "ext.cnf"});
    p.otherServer = QSslCertificate(readFile(d + "/other.pem"));
    p.otherServerKey = QSslKey(readFile(d + "/other.key"), QSsl::Ec);
    p.ca = QSslCertificate(readFile(d + "/ca.pem"));
    p.server = QSslCertificate(readFile(d + "/server.pem"));
    p.serverDer = p.server.toDer();
    p.serverKey = QSslKey(readFile(d + "/server.key"), QSsl::Ec);
    return p;
  }();
  return pki;
}

void TestPki::trustInDefaultConfiguration() const {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  if (!config.caCertificates().contains(ca)) {
    config.addCaCertificate(ca);
    QSslConfiguration::setDefaultConfiguration(config);
  }
}

TestServer::TestServer(Tls tls) : tls_(tls) {
  if (tls_ != Tls::none) TestPki::instance();
  if (!listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen failed");
}

QString TestServer::base(const QString& host) const {
  return QStringLiteral("%1://%2:%3").arg(tls_ == Tls::none ? "http" : "https", host).arg(port());
}

int TestServer::count(const QString& path) const {
  int c = 0;
  for (const auto& r : requests)
    if (r.path == path) ++c;
  return c;
}

void TestServer::incomingConnection(qintptr fd) {
  ++connections;
  auto* socket = new QSslSocket(this);
  socket->setSocketDescriptor(fd);
  if (tls_ == Tls::neverHandshake) return;  // accepts, then never speaks
  if (tls_ == Tls::on || tls_ == Tls::otherCertificate) {
    const auto& pki = TestPki::instance();
    const bool other = tls_ == Tls::otherCertificate;
    socket->setLocalCertificate(other ? pki.otherServer : pki.server);
    socket->setPrivateKey(other ? pki.otherServerKey : pki.serverKey);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->startServerEncryption();
  }
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
    buffer->append(socket->readAll());
    for (;;) {
      const int end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      ServerRequest req;
      const QList<QByteArray> lines = buffer->left(end).split('\n');
      const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
      req.method = QString::fromLatin1(first.value(0));
      req.path = QString::fromLatin1(first.value(1));
      qsizetype length = 0;
      for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0) continue;
        const QString n = QString::fromLatin1(line.left(colon));
        const QString v = QString::fromUtf8(line.mid(colon + 1).trimmed());
        req.headers.append({n, v});
        if (n.compare("content-length", Qt::CaseInsensitive) == 0) length = v.toLongLong();
      }
      if (buffer->size() < end + 4 + length) return;
      req.body = buffer->mid(end + 4, length);
      buffer->remove(0, end + 4 + length);
      requests.append(req);
      ServerReply reply = handler ? handler(req) : ServerReply::json(404, {{"status", "error"}});
      if (reply.mode == ServerReply::Mode::stall) return;
      if (reply.mode == ServerReply::Mode::close) {
        socket->abort();
        return;
      }
      auto send = [guard = QPointer<QSslSocket>(socket), reply] {
        if (!guard) return;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
        for (const auto& [n, v] : reply.headers) out += n.toUtf8() + ": " + v.toUtf8() + "\r\n";
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body;
        guard->write(out);
      };
      if (reply.delayMs > 0)
        QTimer::singleShot(reply.delayMs, socket, send);
      else
        send();
    }
  });
}

}  // namespace tolvan::testing
