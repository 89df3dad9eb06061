#pragma once

// The rules a door must pass before the trial talks to it: a one-label host
// under one of the service's two domains and an exact base URL; and the
// reading of a TXT record's text into such doors. Pure rules on Qt Core, so
// that the fuzz build links them without the network.

#include <QString>
#include <QStringList>
#include <vector>

#include "app/features/nopay/models/nopay_routes.h"

namespace tolvan::nopay {

// The deployment's names that the door rules use.
struct NopayDoorNames {
  QString coreDomain;
  QString apiDomain;
  QStringList builtInLabels;  // two labels under the core domain
  // Defined beside the door list, which reads the deployment.
  static NopayDoorNames fromDeployment();
};

class NopayDoorTrust {
 public:
  explicit NopayDoorTrust(NopayDoorNames names) : names_(std::move(names)) {}
  bool isTrusted(const Door& door) const;
  bool isTrustedHost(const QString& host) const;
  // The trusted doors a TXT text names, in order, duplicates kept.
  std::vector<Door> parseTxt(const QString& text) const;

 private:
  NopayDoorNames names_;
};

}  // namespace tolvan::nopay
