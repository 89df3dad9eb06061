#pragma once

// The fixed HTTPS addresses the trial checks: pages abroad, a video site, a
// social network, a messenger's web client, a speed-test download, and one
// widely used local site per country for the direct route. Public defaults;
// a deployment may put its own over them.

#include <QString>
#include <QUrl>
#include <map>
#include <optional>
#include <vector>

namespace tolvan::nopay {

struct NopayCheckTargets {
  std::vector<QUrl> foreign;
  QUrl video, social, messenger, speed;
  std::map<QString, QUrl> localDirect;  // upper-case country code

  // The defaults with the deployment's "nopay_check_targets" over them.
  static const NopayCheckTargets& current();
  static NopayCheckTargets defaults();
  // `overrides`: the deployment's JSON text; only https addresses with a host count.
  static NopayCheckTargets over(const NopayCheckTargets& base, const QString& overrides);
  static void setForTesting(std::optional<NopayCheckTargets> targets);

  QUrl russian() const { return localDirect.at(QStringLiteral("RU")); }
  std::optional<QUrl> localDirectFor(const std::optional<QString>& countryCode,
                                     const std::optional<QString>& serverAddress) const;
  static bool isHttpsWithHost(const QUrl& url);
};

}  // namespace tolvan::nopay
