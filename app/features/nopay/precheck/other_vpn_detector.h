#pragma once

// Whether another VPN is active on the computer, from its network
// interfaces: a tunnel of another product would carry the trial's traffic or
// fight over the routes. The trial's own tunnel never counts.

#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::nopay {

struct OtherVpnDetection {
  bool detected = false;
  std::optional<QString> kind;
  bool operator==(const OtherVpnDetection&) const = default;
  QString toString() const;
  static OtherVpnDetection none() { return {}; }
  static OtherVpnDetection transportVpn() { return {true, QStringLiteral("transport_vpn")}; }
};

struct NetworkLink {
  QString name;
  QString kind;  // rtnetlink's link kind, empty for a plain device
};

class OtherVpnDetector {
 public:
  using Links = std::function<std::vector<NetworkLink>()>;
  using OwnTunnel = std::function<async::Task<bool>()>;

  // `links`: the computer's interfaces without loopback; the default lists
  // them over rtnetlink.
  OtherVpnDetector(OwnTunnel ownTunnel, Links links = {}, QString platform = "windows");

  async::Task<OtherVpnDetection> detect();
  static OtherVpnDetection classify(const std::vector<NetworkLink>& links);
  static std::vector<NetworkLink> systemLinks();

 private:
  OwnTunnel ownTunnel_;
  Links links_;
  QString platform_;
};

}  // namespace tolvan::nopay
