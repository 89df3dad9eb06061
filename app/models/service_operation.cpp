/*
 * Converts a running service operation between JSON and its typed form and picks the translation
 * key for its notice. One table links wire names and kinds, and both directions search it, so
 * reading and writing can't drift apart. Unknown names end up as the kind other instead of
 * failing.
 */
#include "app/models/service_operation.h"

#include <array>
#include <utility>

namespace tolvan::models {

namespace {

// A new kind needs a row here, a larger array size and a case in messageKey; without them it is
// written as "other" and shown as op_other.
constexpr std::array<std::pair<const char*, ServiceOperationKind>, 6> kOperationKinds{{
    {"restart", ServiceOperationKind::restart},
    {"redeploy", ServiceOperationKind::redeploy},
    {"reinstall", ServiceOperationKind::reinstall},
    {"change_location", ServiceOperationKind::changeLocation},
    {"change_ip", ServiceOperationKind::changeIp},
    {"other", ServiceOperationKind::other},
}};

}  // namespace

ServiceOperationKind parseServiceOperationKind(const Json& value) {
  // A value without text becomes "", which matches no row and so gives other.
  const std::string text = json::textOf(value).value_or("");
  for (const auto& [wire, kind] : kOperationKinds) {
    if (text == wire) return kind;
  }
  return ServiceOperationKind::other;
}

const char* serviceOperationKindWire(ServiceOperationKind kind) {
  for (const auto& [wire, k] : kOperationKinds) {
    if (k == kind) return wire;
  }
  return "other";
}

std::optional<ServiceOperation> ServiceOperation::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string kind = json::trim(json::text(value, "kind"));
  if (kind.empty()) return std::nullopt;
  ServiceOperation operation;
  // The parser compares exactly and doesn't trim, so it gets the trimmed text: " restart " is read
  // as restart.
  operation.kind = parseServiceOperationKind(Json(kind));
  const std::string since = json::trim(json::text(value, "since"));
  // A time that can't be parsed leaves since empty; the operation is still returned.
  if (!since.empty()) operation.since = DateTime::parse(since);
  operation.phase = json::trim(json::text(value, "phase"));
  return operation;
}

Json ServiceOperation::toJson() const {
  Json out = Json::object();
  // An unknown kind such as "resize" was read as other, so it is written back as "other" and its
  // own name is lost.
  out["kind"] = serviceOperationKindWire(kind);
  if (since) out["since"] = since->toUtc().toIso8601();
  json::putIfNotEmpty(out, "phase", phase);
  return out;
}

std::string ServiceOperation::messageKey() const {
  switch (kind) {
    case ServiceOperationKind::restart:
      // The phase changes the key for a restart alone; other kinds ignore it.
      return phase == "starting_services" ? "op_restart_starting" : "op_restart";
    case ServiceOperationKind::redeploy:
      return "op_redeploy";
    case ServiceOperationKind::reinstall:
      return "op_reinstall";
    case ServiceOperationKind::changeLocation:
      return "op_change_location";
    case ServiceOperationKind::changeIp:
      return "op_change_ip";
    case ServiceOperationKind::other:
      break;
  }
  return "op_other";
}

}  // namespace tolvan::models
