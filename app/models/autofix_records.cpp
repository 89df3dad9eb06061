/*
 * Each reader turns one backend answer into a record or into none. The started run and the state
 * share fixIdOf, so neither can exist without an id, while the apply result needs only an object.
 */
#include "app/models/autofix_records.h"

namespace tolvan::models {

namespace {

std::optional<std::string> fixIdOf(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::string id = json::text(value, "fix_id");
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<AutofixStarted> AutofixStarted::fromJson(const Json& value) {
  auto id = fixIdOf(value);
  if (!id) return std::nullopt;
  return AutofixStarted{std::move(*id), json::text(value, "status")};
}

std::optional<AutofixState> AutofixState::fromJson(const Json& value) {
  auto id = fixIdOf(value);
  if (!id) return std::nullopt;
  // The whole answer is copied beside the three texts, so a reader of the state also finds the
  // fields that have no member here.
  return AutofixState{std::move(*id), json::text(value, "service_id"), json::text(value, "status"),
                      value};
}

std::optional<AutofixApplyResult> AutofixApplyResult::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return AutofixApplyResult{json::text(value, "next")};
}

}  // namespace tolvan::models
