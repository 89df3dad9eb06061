// The real program, started as a user starts it, identifies itself to the
// service: every API request carries the build's version and install kind.
// The test runs in its own network and mount namespaces, where the API's host
// name leads to a local HTTPS server whose certificate the system trusts.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tolvan_identity.h"

namespace {

// Runs a command to its end; its standard output, or a failure of the test.
QByteArray run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(30000) || p.exitCode() != 0) {
    ADD_FAILURE() << program.toStdString() << " failed: " << p.readAllStandardError().toStdString();
  }
  return p.readAllStandardOutput();
}

void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

void bindOver(const QString& source, const char* target) {
  ASSERT_EQ(::mount(QFile::encodeName(source).constData(), target, nullptr, MS_BIND, nullptr), 0)
      << target << ": " << std::strerror(errno);
}

TEST(ProgramIdentity, EveryApiRequestCarriesTheVersionAndInstallHeaders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString host = QStringLiteral("api.tolvanvpn.com");
  // A throw-away certificate for the API's host, trusted as a system root.
  run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=" + host, "-addext", "subjectAltName=DNS:" + host, "-keyout",
                  dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
  const QString hash = QString::fromLatin1(run("openssl", {"x509", "-hash", "-noout", "-in",
                                                           dir.filePath("cert.pem")}))
                           .trimmed();
  ASSERT_FALSE(hash.isEmpty());
  ASSERT_TRUE(QDir().mkpath(dir.filePath("certs")));
  ASSERT_TRUE(QFile::copy(dir.filePath("cert.pem"), dir.filePath("certs/" + hash + ".0")));
  ASSERT_TRUE(QFile::copy(dir.filePath("cert.pem"), dir.filePath("certs/ca-certificates.crt")));
  write(dir.filePath("hosts"), "127.0.0.1 localhost\n127.0.0.1 " + host.toLatin1() + "\n");
  // The program's other names go to a resolver of its own on loopback, which
  // refuses them at once, never to the system's.
  write(dir.filePath("resolv.conf"), "nameserver 127.0.0.1\n");

  ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  run("ip", {"link", "set", "lo", "up"});
  bindOver(dir.filePath("hosts"), "/etc/hosts");
  bindOver(dir.filePath("resolv.conf"), "/etc/resolv.conf");
  bindOver(dir.filePath("certs"), "/etc/ssl/certs");

  QProcess server;
  server.start("/usr/bin/python3", {IDENTITY_SERVER, "127.0.0.1", "443", dir.filePath("cert.pem"),
                                    dir.filePath("key.pem")});
  ASSERT_TRUE(server.waitForReadyRead(10000)) << server.readAllStandardError().toStdString();
  ASSERT_TRUE(server.readLine().startsWith("listening"));

  QProcess program;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_DATA_HOME", dir.filePath("home"));
  // Its own runtime folder: another test's program would be the first instance.
  env.insert("XDG_RUNTIME_DIR", dir.path());
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(TOLVAN_PROGRAM, {});
  ASSERT_TRUE(program.waitForStarted(10000));

  // Start-up's health check is the first request the API client makes once
  // the identity is loaded (the base and site selections run before it).
  std::optional<QJsonObject> healthCheck;
  QByteArray pending;
  QByteArray log;
  for (int i = 0; i < 600 && !healthCheck && !log.contains("HealthCheck failure"); ++i) {
    server.waitForReadyRead(25);
    program.waitForReadyRead(25);
    log += program.readAll();
    pending += server.readAllStandardOutput();
    while (pending.contains('\n')) {
      const qsizetype end = pending.indexOf('\n');
      const QJsonObject request = QJsonDocument::fromJson(pending.left(end)).object();
      pending.remove(0, end + 1);
      if (request["path"] == "/api/health" &&
          request["headers"].toObject().contains("X-Client-Request-ID")) {
        healthCheck = request;
      }
    }
  }
  program.terminate();
  program.waitForFinished(10000);
  log += program.readAll();
  server.kill();
  server.waitForFinished();

  ASSERT_TRUE(healthCheck) << "the health check did not reach the local API\n" << log.toStdString();
  const QJsonObject headers = (*healthCheck)["headers"].toObject();
  EXPECT_EQ(headers["X-Client-Version"].toString().toStdString(), std::string(TOLVAN_VERSION));
  EXPECT_EQ(headers["X-Client-Install"].toString().toStdString(), "setup");
  EXPECT_FALSE(log.contains("[ClientIdentity] unavailable")) << log.toStdString();
}

}  // namespace
