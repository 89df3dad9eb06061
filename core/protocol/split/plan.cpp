/*
 * Turns routing-plan JSON into a Plan: DecodePlan() parses the text, then the Plan overload maps
 * the top-level object, with the Route overload reading each entry of its rules.
 */
#include "core/protocol/split/plan.h"
#include "common/json/json_decode.h"

namespace orvix::protocol::split {

Error decodeValue(const Json& j, Route& r) {
  return decodeObject(j, "Route",
                      {field("networks", r.networks), field("domains", r.domains),
                       field("destination", r.destination)});
}

Error decodeValue(const Json& j, Plan& p) {
  return decodeObject(j, "Plan",
                      {field("revision", p.revision), field("entry_service_id", p.entry_service_id),
                       field("rules", p.rules), field("others", p.others)});
}

Result<Plan> DecodePlan(std::string_view text) {
  const Json doc = ::orvix::json::Decode<Json>(text);
  // Bad syntax shows up as a discarded value, so it is caught before any field is read.
  if (doc.is_discarded()) return Error::New("routing plan is not valid JSON");
  Plan plan;
  if (Error err = decodeValue(doc, plan)) return err;
  return plan;
}

}  // namespace orvix::protocol::split
