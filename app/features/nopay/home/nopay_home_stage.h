#pragma once

#include <QString>

namespace tolvan::nopay {

// What the home page shows of the test. Picking, running and vpnOff are the
// active stages.
enum class NopayHomeStage {
  hidden,
  offer,
  picking,
  running,
  vpnOff,
  failed,
  offline,
  apiDown,
  returnWindow
};
QString memberName(NopayHomeStage stage);

}  // namespace tolvan::nopay
