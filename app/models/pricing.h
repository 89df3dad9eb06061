// One price plan of a package; only what the catalogue stores and writes back.

#pragma once

#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct Pricing {
  std::string id;
  std::string price;
  std::string currency;
  std::string term;
  std::string period;
  std::string pricingId;
  // The shared-plan quote ("shared_vpn"), kept as sent until checkout reads it.
  std::optional<Json> sharedVpn;

  // Throws JsonFormatError when one of the text keys has another type.
  static Pricing fromJson(const Json& object);
  Json toJson() const;
  bool operator==(const Pricing&) const = default;
};

}  // namespace tolvan::models
