#pragma once

// One entry of the payment history. Strict: a value that is no text fails
// the entry, and with it the history read.

#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct Transaction {
  std::string id;
  std::string amount;
  std::string currency;
  std::string type;
  std::string dateAdded;
  std::string status;

  // Throws JsonFormatError for a value that is neither text nor null.
  static Transaction fromJson(const Json& object);
  Json toJson() const;
  bool operator==(const Transaction&) const = default;
};

}  // namespace tolvan::models
