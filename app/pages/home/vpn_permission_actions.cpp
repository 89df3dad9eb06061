/*
 * Runs the platform's opener; a missing opener, a false result or a std::exception gives false and
 * a log line.
 */
#include "app/pages/home/vpn_permission_actions.h"

#include <QDebug>

namespace tolvan::app {

bool VpnPermissionSettings::open() {
  try {
    if (opener && opener()) return true;
  } catch (const std::exception& e) {
    qDebug() << "[HOME] VPN settings did not open:" << e.what();
    return false;
  }
  qDebug() << "[HOME] no VPN settings page to open";
  return false;
}

}  // namespace tolvan::app
