#pragma once

// The signed-in account's home country as its last account record gave it
// ("home_country"), for the pages that need a home without asking the
// server again. Nothing once the account changed since that record.

#include <QString>
#include <optional>

namespace tolvan::services {

class AccountHomeCountry {
 public:
  // The two-letter code, in any case; anything else records no home.
  static void record(const QString& code, int accountRevision);
  // Lower-cased, or nothing.
  static std::optional<QString> current();

 private:
  static inline QString code_;
  static inline int revision_ = -1;
};

}  // namespace tolvan::services
