#pragma once

// The assistant conversation's controller, as far as the home screen and
// the trigger use it: the panel's open state, the unread replies, the draft
// it opens with, and the two hooks through which the assistant reaches the
// home page (its protocol switch and its selected service). A page installs
// the hooks while it lives and clears them only while they are still its own.

#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "app/models/active_services.h"
#include "app/services/vpn_protocol/vpn_protocol.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class QelController {
 public:
  using Check = std::function<bool()>;
  using ProtocolSwitch = std::function<async::Task<bool>(
      models::ActiveService service, vpn::VPNProtocolType protocol, Check originIsCurrent,
      std::function<void(Check)> onOwnershipCaptured,
      std::function<void(std::function<void()>)> onPendingCancellationCaptured)>;
  using SelectedService = std::function<std::optional<std::string>()>;

  static QelController& instance();

  bool isOpen() const { return isOpen_; }
  int unread() const { return unread_; }
  bool loaded() const { return loaded_; }
  // A blank text is ignored; otherwise sends "qel_opened" {via: "draft"},
  // keeps the text as the draft and opens the panel.
  void openWithDraft(const QString& text);
  // Opening clears the unread count.
  void toggle();
  std::optional<QString> takeDraft();
  // Replies that arrived while the panel was closed; the conversation sets it.
  void setUnread(int count);

  // Raised on every change the trigger and the panel follow.
  ValueNotifier<int> changes{0};

  static void installHomeHooks(const void* owner, ProtocolSwitch protocolSwitch,
                               SelectedService selectedService);
  static void clearHomeHooks(const void* owner);
  static const ProtocolSwitch& protocolSwitchHook() { return protocolSwitch_; }
  static const SelectedService& selectedServiceHook() { return selectedService_; }

  void resetForTesting();

 private:
  QelController() = default;
  void notify() { changes.setValue(changes.value() + 1); }

  bool isOpen_ = false;
  int unread_ = 0;
  bool loaded_ = false;
  std::optional<QString> draft_;
  static inline const void* hooksOwner_ = nullptr;
  static inline ProtocolSwitch protocolSwitch_;
  static inline SelectedService selectedService_;
};

}  // namespace tolvan::app
