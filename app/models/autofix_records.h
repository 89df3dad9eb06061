// What the backend answers about an autofix run, as far as its requests read
// it: the started run, its state while it is checked, and what comes after a
// chosen solution.

#pragma once

#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct AutofixStarted {
  std::string fixId;
  std::string status;

  // None unless an object with a non-empty `fix_id`.
  static std::optional<AutofixStarted> fromJson(const Json& value);
};

struct AutofixState {
  std::string fixId;
  std::string serviceId;
  std::string status;
  // The whole state object (steps, solution, alternatives, escalation and reason marks) for the
  // run's controller.
  Json state;

  // None unless an object with a non-empty `fix_id`.
  static std::optional<AutofixState> fromJson(const Json& value);
};

struct AutofixApplyResult {
  std::string next;

  // None unless an object.
  static std::optional<AutofixApplyResult> fromJson(const Json& value);
};

}  // namespace tolvan::models
