/*
 * Keeps the trimmed, lower-cased code only when exactly two characters remain, and hands it out
 * while the live account revision equals the recorded one.
 */
#include "app/services/account_home_country.h"

#include "app/services/my_api.h"

namespace tolvan::services {

void AccountHomeCountry::record(const QString& code, int accountRevision) {
  const QString c = code.trimmed().toLower();
  code_ = c.size() == 2 ? c : QString();
  revision_ = accountRevision;
}

std::optional<QString> AccountHomeCountry::current() {
  if (code_.isEmpty() || revision_ != MyAPI::accountRevision().value()) return std::nullopt;
  return code_;
}

}  // namespace tolvan::services
