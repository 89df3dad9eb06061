#pragma once

// Turns the error of an in-app store purchase into the message to show, or
// into silence when the user cancelled it.

#include <QString>
#include <exception>
#include <optional>

namespace tolvan::services {

struct PurchaseErrorResult {
  bool shouldShow = false;
  std::optional<QString> message;

  static PurchaseErrorResult show(QString message) { return {true, std::move(message)}; }
  static PurchaseErrorResult silent() { return {}; }
  bool operator==(const PurchaseErrorResult&) const = default;
};

class PurchaseErrorHandler {
 public:
  // A channel's PlatformException by its code and message, a thrown text by
  // its words; anything else, and no error, shows the generic failure.
  static PurchaseErrorResult handleError(std::exception_ptr error);
  static PurchaseErrorResult handleError(const QString& text) { return handleStringError_(text); }

 private:
  static PurchaseErrorResult handleStringError_(const QString& text);
  static PurchaseErrorResult handlePlatformException_(const QString& code, const QString& message);
};

}  // namespace tolvan::services
