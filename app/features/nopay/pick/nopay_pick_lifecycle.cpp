#include "app/features/nopay/pick/nopay_pick_lifecycle.h"

#include "app/features/nopay/pick/nopay_picker.h"
#include "app/services/app_lifecycle.h"

namespace tolvan::nopay {

NopayPickLifecycle::NopayPickLifecycle(NopayPicker& picker, ValueNotifier<std::string>* state)
    : picker_(picker), state_(state ? state : &services::AppLifecycle::instance().state()) {}

NopayPickLifecycle::~NopayPickLifecycle() {
  if (attached_) state_->removeListener(listener_);
}

void NopayPickLifecycle::attach() {
  if (attached_) return;
  attached_ = true;
  listener_ = state_->addListener([this](const std::string& s) { didChangeAppLifecycleState(s); });
}

void NopayPickLifecycle::apply(NopayPicker& picker, const std::string& state) {
  if (state == "hidden" || state == "paused")
    picker.pauseBudget();
  else if (state == "resumed")
    picker.resumeBudget();
}

}  // namespace tolvan::nopay
