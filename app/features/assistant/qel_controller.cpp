#include "app/features/assistant/qel_controller.h"

#include "app/services/app_action_events.h"
#include "app/services/my_vpn/my_vpn.h"

namespace tolvan::app {

QelController& QelController::instance() {
  static QelController controller;
  return controller;
}

void QelController::openWithDraft(const QString& text) {
  if (text.trimmed().isEmpty()) return;
  services::AppActionEvents::send("qel_opened", {{"via", "draft"}});
  draft_ = text;
  isOpen_ = true;
  unread_ = 0;
  notify();
}

void QelController::toggle() {
  isOpen_ = !isOpen_;
  if (isOpen_) unread_ = 0;
  notify();
}

std::optional<QString> QelController::takeDraft() {
  return std::exchange(draft_, std::nullopt);
}

void QelController::setUnread(int count) {
  if (unread_ == count) return;
  unread_ = count;
  notify();
}

void QelController::installHomeHooks(const void* owner, ProtocolSwitch protocolSwitch,
                                     SelectedService selectedService) {
  hooksOwner_ = owner;
  protocolSwitch_ = std::move(protocolSwitch);
  selectedService_ = selectedService;
  // With no service active, the connection manager keeps the core off the
  // home page's selection.
  MyVPN::selectedServiceIdHook = std::move(selectedService);
}

void QelController::clearHomeHooks(const void* owner) {
  if (hooksOwner_ != owner) return;
  hooksOwner_ = nullptr;
  protocolSwitch_ = nullptr;
  selectedService_ = nullptr;
  MyVPN::selectedServiceIdHook = nullptr;
}

void QelController::resetForTesting() {
  isOpen_ = false;
  unread_ = 0;
  loaded_ = false;
  draft_.reset();
}

}  // namespace tolvan::app
