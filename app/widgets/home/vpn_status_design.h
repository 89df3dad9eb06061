#pragma once

// The status design of the connect control, fixed when the app is built.

#include <QString>

#include "app/utils/value_notifier.h"

#ifndef TOLVAN_VPN_STATUS_DESIGN
#define TOLVAN_VPN_STATUS_DESIGN ""
#endif

namespace tolvan::app {

enum class VpnStatusDesign {
  ring,
  capsule,
  accent,
  halo,
  arc,
  header,
  gearA,
  gearB,
  gearC,
  jelly,
  liquid,
  globe,
  current
};

class VpnStatusDesignFlag {
 public:
  // The build's design; nothing changes it at run time, the home page listens.
  static ValueNotifier<VpnStatusDesign>& design() {
    static ValueNotifier<VpnStatusDesign> flag{parse(QStringLiteral(TOLVAN_VPN_STATUS_DESIGN))};
    return flag;
  }

  // The design a build word names; any unknown word, the empty one too, is gearC.
  static VpnStatusDesign parse(const QString& word) {
    const QString w = word.trimmed().toLower();
    const auto is = [&w](const char* a, const char* b = nullptr) {
      return w == QLatin1String(a) || (b && w == QLatin1String(b));
    };
    if (is("ring", "a")) return VpnStatusDesign::ring;
    if (is("capsule", "b")) return VpnStatusDesign::capsule;
    if (is("accent", "c")) return VpnStatusDesign::accent;
    if (is("halo", "d")) return VpnStatusDesign::halo;
    if (is("arc", "e")) return VpnStatusDesign::arc;
    if (is("header", "f")) return VpnStatusDesign::header;
    if (is("gear-a")) return VpnStatusDesign::gearA;
    if (is("gear-b")) return VpnStatusDesign::gearB;
    if (is("jelly", "g")) return VpnStatusDesign::jelly;
    if (is("liquid", "h")) return VpnStatusDesign::liquid;
    if (is("globe", "i")) return VpnStatusDesign::globe;
    if (is("current", "classic") || is("before")) return VpnStatusDesign::current;
    return VpnStatusDesign::gearC;
  }
};

}  // namespace tolvan::app
