#pragma once

// The settings button under a refused VPN permission. The system's page for
// that permission is reached through `opener`, which the platform layer
// sets; without one nothing opens and the notice stays as it is.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <functional>

namespace tolvan::app {

class VpnPermissionSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  static inline std::function<bool()> opener;
  // True when a settings page opened.
  Q_INVOKABLE static bool open();
};

}  // namespace tolvan::app
