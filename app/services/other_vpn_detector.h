#pragma once

// Tells from the network interface names whether another VPN runs.

#include <QString>
#include <vector>

namespace tolvan::services {

struct OtherVpnDetection {
  bool detected = false;
  QString kind;  // "transport_vpn" when detected
};

class OtherVpnDetector {
 public:
  // Linux names adapters differently: tun*, tap*, wg* and ppp* devices and
  // our own "TolvanVPN…" adapters count besides the named VPN products.
  static OtherVpnDetection classify(const std::vector<QString>& interfaceNames);
};

}  // namespace tolvan::services
