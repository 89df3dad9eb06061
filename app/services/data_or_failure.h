#pragma once

// The result of a backend operation: a success that may carry data, or a
// failure with a translated user text, an optional code and details.
// failure() also records an "app_error" diagnostics event unless
// diagnostics already reported the same network failure; expected() records
// nothing.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "app/services/client_diagnostics.h"

namespace tolvan::services {

void recordHandledFailure(const QString& message, const FailureCause& cause, const std::optional<QString>& code);

template <typename T = std::monostate>
struct DataOrFailure {
  std::optional<T> data;
  std::optional<QString> message;
  std::optional<QString> code;
  std::optional<nlohmann::json> details;

  bool isSuccess() const { return !message.has_value(); }

  static DataOrFailure success(T value) { return {std::move(value), std::nullopt, std::nullopt, std::nullopt}; }
  static DataOrFailure success() { return {std::nullopt, std::nullopt, std::nullopt, std::nullopt}; }
  static DataOrFailure failure(QString message, const FailureCause& cause = {},
                               std::optional<QString> code = std::nullopt,
                               std::optional<nlohmann::json> details = std::nullopt) {
    recordHandledFailure(message, cause, code);
    return {std::nullopt, std::move(message), std::move(code), std::move(details)};
  }
  static DataOrFailure expected(QString message, std::optional<QString> code = std::nullopt,
                                std::optional<nlohmann::json> details = std::nullopt) {
    return {std::nullopt, std::move(message), std::move(code), std::move(details)};
  }
};

}  // namespace tolvan::services
