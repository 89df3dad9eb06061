#include "app/pages/home/home_sheet_controller.h"

#include <algorithm>
#include <cmath>

namespace tolvan::app {

void HomeSheetController::attach(double smallest, double largest, double extent) {
  if (!std::isfinite(smallest) || !std::isfinite(largest)) return;
  smallest_ = std::clamp(smallest, 0.0, 1.0);
  largest_ = std::clamp(std::max(largest, smallest_), smallest_, 1.0);
  attached_ = true;
  animationMs_ = 0;
  extent_ = std::clamp(std::isfinite(extent) ? extent : smallest_, smallest_, largest_);
  Q_EMIT moved();
}

void HomeSheetController::detach() {
  attached_ = false;
  Q_EMIT moved();
}

void HomeSheetController::animateTo(double target, int ms) {
  if (!attached_ || !std::isfinite(target)) return;
  extent_ = std::clamp(target, smallest_, largest_);
  animationMs_ = std::max(ms, 0);
  Q_EMIT moved();
}

}  // namespace tolvan::app
