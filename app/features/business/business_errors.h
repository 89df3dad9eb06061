#pragma once

// What a company failure means to the user: a reason code, its translated
// text and the event that records it being shown.

#include <QString>
#include <exception>
#include <string>

namespace tolvan::app {

class BusinessErrors {
 public:
  // The server offers no company API for this account: a 404, or a reply that is not a map.
  static bool isUnsupported(const std::exception_ptr& error);
  static std::string reason(const std::exception_ptr& error);
  static QString textFor(const std::string& reason);
  // Sends "business_error_shown" and gives the text to show.
  static QString report(const std::exception_ptr& error, const std::string& action,
                        const std::string& section);
};

}  // namespace tolvan::app
