#pragma once

// Where a support message goes: the assistant with a draft (the assistant
// installs it; empty: nowhere), and on a TV the messenger, then the mail
// client.

#include <QString>
#include <QUrl>
#include <functional>

namespace tolvan::app {

struct SupportRoutes {
  static inline std::function<void(const QString& draft)> openAssistantWithDraft;
  // Opens a mailto: link; empty: the desktop's handler.
  static inline std::function<bool(const QUrl&)> openMail;
};

}  // namespace tolvan::app
