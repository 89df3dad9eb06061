#pragma once

// Keeps only small, well-formed numbers, truth values and enumeration-like
// words in the properties of the quality events; free text and addresses go.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace tolvan::app {

class QualityProps {
 public:
  static nlohmann::ordered_json clean(const nlohmann::ordered_json& props);
  static std::optional<long long> serviceId(const QString& text);
};

}  // namespace tolvan::app
