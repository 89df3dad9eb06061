#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "app/features/nopay/nopay_spki.h"
#include "app/services/api_deployment.h"
#include "app/services/tls_trust_anchors.h"
#include "app/services/trust_anchor_certs.h"

namespace tolvan::services {
namespace {

QSslCertificate makeCert(const QTemporaryDir& dir, const char* name) {
  const QString key = dir.filePath(QString(name) + ".key"), pem = dir.filePath(QString(name) + ".pem");
  QProcess p;
  p.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key, "-out", pem, "-subj", "/CN=m", "-days", "30"});
  p.waitForFinished();
  QFile f(pem);
  f.open(QIODevice::ReadOnly);
  return QSslCertificate(f.readAll());
}

TEST(TlsTrustAnchors, AddsTheFourRootsAndSkipsOnesAlreadyHeld) {
  QSslConfiguration empty;
  empty.setCaCertificates({});
  EXPECT_EQ(TlsTrustAnchors::addTo(empty), 4);
  EXPECT_EQ(TlsTrustAnchors::addTo(empty), 0);
  QSslConfiguration one;
  one.setCaCertificates(QSslCertificate::fromData(QByteArray(kTrustAnchorPems[2])));
  EXPECT_EQ(TlsTrustAnchors::addTo(one), 3);
  EXPECT_EQ(one.caCertificates().first().subjectInfo(QSslCertificate::CommonName).value(0), "GTS Root R1");
}

TEST(MirrorPinning, AcceptsOnlyPinnedDirectSubdomainsOnPort443WithinValidity) {
  QTemporaryDir dir;
  const QSslCertificate valid = makeCert(dir, "valid");
  const QSslCertificate other = makeCert(dir, "other");
  ASSERT_FALSE(valid.isNull());
  ASSERT_FALSE(other.isNull());
  ApiDeployment& d = ApiDeployment::current();
  const ApiDeployment saved = d;
  QString pin = *nopay::NopaySpki::sha256Base64(valid.toDer());
  EXPECT_EQ(pin.size(), 44);
  while (pin.endsWith('=')) pin.chop(1);  // a pin written without padding still matches
  d.mirrorPins = {"AAAA", pin, "BBBB"};
  const QString mirror = "eu1." + d.coreWebDomain;
  EXPECT_TRUE(acceptsMirrorSubdomainCertificate(valid, mirror, 443));
  EXPECT_TRUE(acceptsMirrorSubdomainCertificate(valid, "EU-2." + d.alternateApiDomain.toUpper(), 443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, mirror, 8443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, d.coreWebDomain, 443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, "a.b." + d.coreWebDomain, 443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, "-a." + d.coreWebDomain, 443));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, "eu1.example.org", 443));
  // The day after the end of validity, and the day before its start.
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, mirror, 443, valid.expiryDate().addDays(1)));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(valid, mirror, 443, valid.effectiveDate().addDays(-1)));
  EXPECT_FALSE(acceptsMirrorSubdomainCertificate(other, mirror, 443));
  d = saved;
}

TEST(NopaySpki, SamePinIgnoresPaddingAndSpaceOnly) {
  EXPECT_TRUE(nopay::NopaySpki::samePin(" abc== ", "abc"));
  EXPECT_FALSE(nopay::NopaySpki::samePin("abd", "abc"));
  EXPECT_FALSE(nopay::NopaySpki::samePin("abc", "abcd"));
  EXPECT_EQ(nopay::NopaySpki::sha256Base64("not a certificate"), std::nullopt);
}

}  // namespace
}  // namespace tolvan::services
