/*
 * Checks which server certificates the app accepts: the bundled root anchors added to a Qt
 * configuration, and mirror certificates matched by pin. For the system store, one test starts a
 * server and runs this same binary again in a private mount namespace, passing the URL in
 * TOLVAN_PRIVATE_STORE_URL; the child's exit code and output and the server's request count form
 * the verdict. The pinning tests make short-lived certificates with the openssl tool and change
 * the shared ApiDeployment settings. They copy those settings first and put them back as their
 * last step, so later tests see the original ones.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "app/services/api_deployment.h"
#include "app/services/http/http_client.h"
#include "app/services/nopay_spki.h"
#include "app/services/tls_trust_anchors.h"
#include "app/services/trust_anchor_certs.h"
#include "platform/async/wait.h"
#include "platform/sys/module_path.h"
#include "tests/app/services/support/test_server.h"

namespace tolvan::services {
namespace {

// Lets openssl write a fresh P-256 key and a self-signed certificate into dir, then reads the PEM
// back. Every certificate has the same subject, so two of them differ in key, not in name. The
// name only keeps the files apart. If openssl fails, the result is a null certificate, which
// isNull() shows.
QSslCertificate makeCert(const QTemporaryDir& dir, const char* name) {
  const QString key = dir.filePath(QString(name) + ".key"),
                pem = dir.filePath(QString(name) + ".pem");
  QProcess p;
  p.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", pem, "-subj", "/CN=m", "-days", "30"});
  p.waitForFinished(-1);
  QFile f(pem);
  f.open(QIODevice::ReadOnly);
  return QSslCertificate(f.readAll());
}

TEST(TlsTrustAnchors, AddsTheFourRootsAndSkipsOnesAlreadyHeld) {
  QSslConfiguration empty;
  empty.setCaCertificates({});
  EXPECT_EQ(TlsTrustAnchors::addTo(empty), 4);
  // The result counts the certificates added, not the anchors present, so a second call on the
  // same configuration gives 0.
  EXPECT_EQ(TlsTrustAnchors::addTo(empty), 0);
  QSslConfiguration one;
  // One of the four anchors is held beforehand, so 4 - 1 = 3 are added. The one already held must
  // keep its place at the front.
  one.setCaCertificates(QSslCertificate::fromData(QByteArray(kTrustAnchorPems[2])));
  EXPECT_EQ(TlsTrustAnchors::addTo(one), 3);
  EXPECT_EQ(one.caCertificates().first().subjectInfo(QSslCertificate::CommonName).value(0),
            "GTS Root R1");
}

// A server whose CA is only in the system store, reached before and after the
// install. The store is private to a mount namespace: a folder with just the
// test CA bound over /etc/ssl/certs, which is where Qt reads the system roots.
TEST(TlsTrustAnchors, InstallingKeepsTheSystemStore) {
  // The filter given to the child leaves this test out already; the check also keeps any other run
  // with the variable set from starting a further child.
  if (qEnvironmentVariableIsSet("TOLVAN_PRIVATE_STORE_URL"))
    GTEST_SKIP() << "the namespace's own run";
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  tolvan::testing::TestServer server;
  server.handler = [](const tolvan::testing::ServerRequest&) {
    return tolvan::testing::ServerReply::json(200, {{"ok", true}});
  };
  QTemporaryDir store;
  QFile ca(store.filePath("tolvan-test-ca.pem"));
  ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
  ca.write(tolvan::testing::TestPki::instance().ca.toPem());
  ca.close();
  QProcess rehash;
  // OpenSSL finds a CA in a folder by links named after the subject's hash, and rehash creates
  // them.
  rehash.start("openssl", {"rehash", store.path()});
  ASSERT_TRUE(rehash.waitForFinished(-1) && rehash.exitCode() == 0);

  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TOLVAN_PRIVATE_STORE_URL", server.base() + "/x");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // For sh -c, the first word after the script is $0, here the store folder, and the next is $1,
  // this test binary. The bind mount exists only inside the new namespace, so the machine's own
  // /etc/ssl/certs stays as it was. If the mount fails, && stops the run and the exit code is not
  // 0.
  child.start("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                          "mount --bind \"$0\" /etc/ssl/certs && exec \"$1\" "
                          "--gtest_filter='TlsTrustAnchorsInPrivateStore.*'",
                          store.path(), QCoreApplication::applicationFilePath()});
  // The server answers on this loop while the child runs; the limit is
  // for a child that hangs, not for a slow one on a busy machine.
  QEventLoop loop;
  QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(90000, &loop, &QEventLoop::quit);
  loop.exec();
  const QString output = QString::fromUtf8(child.readAll());
  // When the timer ended the loop instead of the child, the child is still running and this fails.
  EXPECT_EQ(child.state(), QProcess::NotRunning);
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  // The exit code alone is not enough: a filter that matches nothing and a skipped test both exit
  // with 0, but neither prints one passed test.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  // One request from the client before the install and one from the client after it.
  EXPECT_EQ(server.requests.size(), 2);
}

TEST(TlsTrustAnchorsInPrivateStore, ServerIsReachedBeforeAndAfterTheInstall) {
  const QString url = qEnvironmentVariable("TOLVAN_PRIVATE_STORE_URL");
  if (url.isEmpty()) GTEST_SKIP() << "runs inside the private mount namespace of the test above";
  {
    // This request succeeds through the system store alone, as the anchors are not installed yet.
    // It shows that the bound folder works, so a failure further down points to the install.
    http::HttpClient before;
    EXPECT_EQ(async::waitFor(before.get(url)).statusCode, 200);
  }
  TlsTrustAnchors::installIntoDefaultContext();
  const QList<QSslCertificate> cas = QSslConfiguration::defaultConfiguration().caCertificates();
  QFile ca("/etc/ssl/certs/tolvan-test-ca.pem");
  ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
  // The install has to add to the system roots. If it replaced them, the test CA would be gone
  // from the default configuration.
  EXPECT_TRUE(cas.contains(QSslCertificate(ca.readAll())));
  QSslConfiguration installed = QSslConfiguration::defaultConfiguration();
  EXPECT_EQ(TlsTrustAnchors::addTo(installed), 0) << "the four anchors are in as well";
  http::HttpClient after;  // a new connection pool
  try {
    EXPECT_EQ(async::waitFor(after.get(url)).statusCode, 200);
  } catch (const http::HttpError& e) {
    ADD_FAILURE() << e.message().toStdString();
  }
}

TEST(MirrorPinning, AcceptsOnlyPinnedDirectSubdomainsOnPort443WithinValidity) {
  QTemporaryDir dir;
  const QSslCertificate valid = makeCert(dir, "valid");
  const QSslCertificate other = makeCert(dir, "other");
  ASSERT_FALSE(valid.isNull());
  ASSERT_FALSE(other.isNull());
  ApiDeployment& d = ApiDeployment::current();
  // d refers to the settings in force, so the changes below reach the certificate check; this copy
  // undoes them at the end.
  const ApiDeployment saved = d;
  QString pin = *nopay::NopaySpki::sha256Base64(valid.toDer());
  // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one '='. The loop
  // below leaves the 43.
  EXPECT_EQ(pin.size(), 44);
  while (pin.endsWith('=')) pin.chop(1);  // a pin written without padding still matches
  // The matching pin stands between two others, so the check has to look past the first entry.
  d.mirrorPins = {"AAAA", pin, "BBBB"};
  const QString mirror = "eu1." + d.coreWebDomain;
  EXPECT_TRUE(acceptsMirrorSubdomainCertificate(valid, mirror, 443));
  // Host names compare without regard to case, the alternate API domain counts as well, and a
  // hyphen inside the label is allowed. A leading hyphen is refused below.
  EXPECT_TRUE(
      acceptsMirrorSubdomainCertificate(valid, "EU-2." + d.alternateApiDomain.toUpper(), 443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, mirror, 8443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, d.coreWebDomain, 443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, "a.b." + d.coreWebDomain, 443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, "-a." + d.coreWebDomain, 443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, "eu1.example.org", 443));
  // The day after the end of validity, and the day before its start.
  EXPECT_FALSE(
      acceptsMirrorSubdomainCertificate(valid, mirror, 443, valid.expiryDate().addDays(1)));
  EXPECT_FALSE(
      acceptsMirrorSubdomainCertificate(valid, mirror, 443, valid.effectiveDate().addDays(-1)));
  // Same subject, host and port as the accepted certificate; only the pin does not match.
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(other, mirror, 443));
  d = saved;
}

TEST(MirrorPinning, PinsAndDomainsComeFromTheDeploymentFile) {
  QTemporaryDir dir;
  std::vector<QSslCertificate> mirrors;
  nlohmann::json pins = nlohmann::json::array();
  for (const char* name : {"m1", "m2", "m3"}) {
    mirrors.push_back(makeCert(dir, name));
    const QString pin = *nopay::NopaySpki::sha256Base64(mirrors.back().toDer());
    ASSERT_EQ(pin.size(), 44);
    pins.push_back(pin.toStdString());
  }
  const QSslCertificate stranger = makeCert(dir, "stranger");
  auto place = [&](const nlohmann::json& settings) {
    QFile file(dir.filePath(ApiDeployment::kFileName));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(settings.dump(2)));
  };
  ApiDeployment& d = ApiDeployment::current();
  const ApiDeployment saved = d;
  // The settings built in, not the tests' own deployment in force.
  const ApiDeployment builtIn = ApiDeployment::load(QString());
  EXPECT_TRUE(builtIn.mirrorPins.isEmpty()) << "this build ships no pins";
  // The folder holds only keys and certificates so far, no deployment file.
  EXPECT_EQ(ApiDeployment::load(dir.path()), builtIn) << "no file: the built-in settings";
  EXPECT_EQ(sys::moduleFolder(reinterpret_cast<const void*>(&ApiDeployment::load)),
            QCoreApplication::applicationDirPath())
      << "the file is looked for beside the code that reads it";

  place({{"core_web_domain", "mirror.test"}, {"mirror_pins", pins}});
  d = ApiDeployment::load(dir.path());
  EXPECT_EQ(d.coreWebDomain, "mirror.test");
  EXPECT_EQ(d.primaryApiHost, builtIn.primaryApiHost) << "what the file leaves out stays built in";
  for (const QSslCertificate& mirror : mirrors)
    EXPECT_TRUE(acceptsMirrorSubdomainCertificate(mirror, "eu.mirror.test", 443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(stranger, "eu.mirror.test", 443));
  // The file's domain takes the place of the built-in one instead of joining it: the pin of m1 is
  // right, yet a host under the old domain is refused.
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(mirrors[0], "eu." + builtIn.coreWebDomain, 443));

  // The keys that sign the core's profiles: the built-in one, or the file's.
  EXPECT_TRUE(
      nlohmann::json::parse(builtIn.orvixTrustRoots.toStdString()).contains("orvix-prod-20260913"));
  // 43 characters and one '=' make 44, the length of a 32-byte key in base64. The "AAAA" refused
  // below decodes to only 3 bytes.
  const nlohmann::json roots{{"testbed-1", std::string(43, 'A') + "="}};
  const auto withRoots = ApiDeployment::read(
      QByteArray::fromStdString(nlohmann::json{{"orvix_trust_roots", roots}}.dump()), builtIn,
      nullptr);
  ASSERT_TRUE(withRoots.has_value());
  EXPECT_EQ(nlohmann::json::parse(withRoots->orvixTrustRoots.toStdString()), roots);

  // A file that does not read is left out whole, with a reason.
  for (const nlohmann::json& bad :
       {nlohmann::json{{"mirror_pins", {"not-a-pin"}}}, nlohmann::json{{"core_web_domain", 7}},
        nlohmann::json{{"api_bases", {"http://api.example.test/api"}}},
        nlohmann::json{{"control_plane_ipv4", {"192.0.2.1", "2001:db8::1"}}},
        nlohmann::json{{"orvix_trust_roots", {{"k", "AAAA"}}}},
        nlohmann::json{{"orvix_trust_roots", nlohmann::json::object()}}, nlohmann::json::array()}) {
    QString error;
    EXPECT_FALSE(ApiDeployment::read(QByteArray::fromStdString(bad.dump()), builtIn, &error))
        << bad.dump();
    EXPECT_FALSE(error.isEmpty());
    // The same content goes through the file road too: read() gives a reason, while load() falls
    // back to the built-in settings as a whole.
    place(bad);
    EXPECT_EQ(ApiDeployment::load(dir.path()), builtIn) << bad.dump();
  }
  d = saved;
}

TEST(NopaySpki, SamePinIgnoresPaddingAndSpaceOnly) {
  EXPECT_TRUE(nopay::NopaySpki::samePin(" abc== ", "abc"));
  EXPECT_FALSE(nopay::NopaySpki::samePin("abd", "abc"));
  // A pin that is merely the beginning of another does not match it.
  EXPECT_FALSE(nopay::NopaySpki::samePin("abc", "abcd"));
  // Input that is no certificate gives no pin at all, rather than a digest of the raw bytes.
  EXPECT_EQ(nopay::NopaySpki::sha256Base64("not a certificate"), std::nullopt);
}

}  // namespace
}  // namespace tolvan::services
