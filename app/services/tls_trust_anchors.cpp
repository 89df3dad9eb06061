/*
 * Widens a TLS configuration's CA list with bundled roots, and separately judges whether a
 * certificate may pass for a mirror subdomain by its pinned digest. installIntoDefaultContext
 * builds the process-wide list from the system store and the certificates already held, then has
 * addTo append the bundled roots. acceptsMirrorSubdomainCertificate shares no state with them and
 * accepts only when port, host, dates and pin all agree.
 */
#include "app/services/tls_trust_anchors.h"

#include <QRegularExpression>

#include "app/services/api_deployment.h"
#include "app/services/nopay_spki.h"
#include "app/services/trust_anchor_certs.h"

namespace tolvan::services {

namespace {
bool installed = false;
}

int TlsTrustAnchors::addTo(QSslConfiguration& context) {
  int added = 0;
  QList<QSslCertificate> cas = context.caCertificates();
  for (const char* pem : kTrustAnchorPems) {
    const QList<QSslCertificate> certs = QSslCertificate::fromData(QByteArray(pem), QSsl::Pem);
    // A certificate that does not load, or one already held, is skipped.
    if (certs.size() != 1 || certs.first().isNull() || cas.contains(certs.first())) continue;
    cas.append(certs.first());
    ++added;
  }
  context.setCaCertificates(cas);
  return added;
}

void TlsTrustAnchors::installIntoDefaultContext() {
  if (installed) return;
  installed = true;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  // Qt loads the system roots on demand only while no list was set, and the
  // default list is empty until then: setting one must start from the store.
  QList<QSslCertificate> cas = QSslConfiguration::systemCaCertificates();
  for (const QSslCertificate& held : config.caCertificates())
    if (!cas.contains(held)) cas.append(held);
  config.setCaCertificates(cas);
  addTo(config);
  // config is a copy, so the new list takes effect only once it is set back here.
  QSslConfiguration::setDefaultConfiguration(config);
}

bool acceptsMirrorSubdomainCertificate(const QSslCertificate& certificate, const QString& host,
                                       int port, const QDateTime& nowUtc) {
  if (port != 443 || certificate.isNull()) return false;
  const ApiDeployment& d = ApiDeployment::current();
  const QString h = host.toLower();
  QString label;
  bool matched = false;
  for (const QString& domain : {d.coreWebDomain, d.alternateApiDomain}) {
    if (domain.isEmpty()) continue;
    // The leading dot keeps out the bare domain and longer names: with example.org, the host
    // api.example.org yields the label api, while myexample.org does not match.
    const QString suffix = QLatin1Char('.') + domain.toLower();
    if (h.endsWith(suffix)) {
      label = h.left(h.size() - suffix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return false;
  static const QRegularExpression oneLabel(QStringLiteral("^[a-z0-9][a-z0-9-]{0,62}$"));
  if (!oneLabel.match(label).hasMatch()) return false;
  if (nowUtc < certificate.effectiveDate() || nowUtc > certificate.expiryDate()) return false;
  const auto digest = nopay::NopaySpki::sha256Base64(certificate.toDer());
  if (!digest) return false;
  bool accepted = false;
  // Each pin is compared, without stopping at a match; an empty pin list accepts nothing.
  for (const QString& pin : d.mirrorPins) accepted |= nopay::NopaySpki::samePin(*digest, pin);
  return accepted;
}

}  // namespace tolvan::services
