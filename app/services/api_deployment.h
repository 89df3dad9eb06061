#pragma once

// Deployment settings: the service's hosts, the mirror domains and their
// pinned keys. They come from "deployment.json" in the app library's folder
// (data/), so a deployment changes them without a rebuild; the copy of that
// file built into the library fills in whatever the installed one leaves out.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace tolvan::services {

// A base without its trailing slashes.
inline QString withoutTrailingSlashes(QString base) {
  while (base.endsWith('/')) base.chop(1);
  return base;
}

struct ApiDeployment {
  QString primaryApiHost;
  QString alternateApiDomain;  // also the second mirror domain
  QString coreWebDomain;       // also the first mirror domain
  QString siteHost;
  QStringList regionalLabels;
  // SHA-256 of the mirror servers' SubjectPublicKeyInfo, standard Base64.
  QStringList mirrorPins;
  // When not empty, replaces the configured candidate bases (local peers).
  QStringList baseOverride;
  // The same for the web-site bases.
  QStringList siteOverride;
  // IPv4 addresses of the service's own infrastructure, which split routing
  // always reaches directly.
  QStringList controlPlaneIpv4;
  // The keys that sign the core's profiles: JSON {key id: standard Base64 Ed25519 public key}.
  QString orvixTrustRoots;
  // The trial's check targets over the built-in public ones (a test bed's
  // own servers): JSON {"foreign": [urls], "video", "social", "messenger",
  // "speed": url, "local_direct": {country code: url}}; empty: none.
  QString nopayCheckTargets;
  // Where a stuck setup asks for help: the support mailbox and the support
  // bot's chat link on the messenger (https).
  QString supportEmail;
  QString supportBotUrl;
  // The free users' community channel on the messenger (https), and the two
  // domains of the service's own web sites whose "/r/" links are referral
  // links (each also with "www.").
  QString communityTelegramUrl;
  QStringList referralSiteDomains;
  // The service's OAuth client id at Google for desktop clients: public, and
  // the one the backend's code exchange expects.
  QString googleDesktopClientId;
  // The service's fixed primary API base (https, path "/api"): account
  // confirmations go there and nowhere else.
  QString primaryApiBase;
  // The host of the click-counting links in the service's e-mails.
  QString letterClickHost;
  // The trial's door discovery: the domain of the regular API host (doors
  // under it take any other label), the two built-in door labels under the
  // core domain, the TXT record that lists more doors and the four
  // DNS-over-HTTPS resolvers (JSON form) that read it.
  QString nopayApiDomain;
  QStringList nopayDoorLabels;
  QString nopayTxtName;
  QStringList nopayResolvers;
  // The connection check's public names (two large vendors' web sites and
  // a public resolver's own name) and the IPv4 addresses of the egress
  // trace service it asks over HTTPS.
  QStringList checkPublicHosts;
  QStringList checkTraceAddresses;
  // The updater's two places: the build bucket's https base (the manifest at
  // "latest/release.json" under it) and the API mirror's https base, which
  // serves the same files under "/__builds"; a web-site base whose text holds
  // the mirror domain's name prefers the mirror.
  QString updateBucketBase;
  QString updateMirrorBase;
  QString updateMirrorDomainName;
  // The release key: the standard Base64 of its version 4 public-key packet
  // body, and its fingerprint (40 upper-case hex digits).
  QString updateReleaseKey;
  QString updateReleaseFingerprint;

  bool operator==(const ApiDeployment&) const = default;

  static inline const QString kFileName = QStringLiteral("deployment.json");

  // The settings in force; loaded from the app library's folder on first use.
  static ApiDeployment& current();
  // The built-in settings, then `folder`'s deployment file over them when
  // there is one. A file that does not read is reported and left out whole.
  static ApiDeployment load(const QString& folder);
  // The settings of a deployment file over `base`; none, with the reason in
  // `error`, when the text is not such a file.
  static std::optional<ApiDeployment> read(const QByteArray& text, const ApiDeployment& base,
                                           QString* error);
};

}  // namespace tolvan::services
