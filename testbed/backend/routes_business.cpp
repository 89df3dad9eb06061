// The company API under "/business/v1": plain JSON maps, not the envelope,
// and {"detail"} on a refusal, as the company server answers.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

namespace {

void detail(httplib::Response& res, int status, const std::string& text) {
  envelope::send(res, status, Json{{"detail", text}});
}

}  // namespace

void Backend::addBusinessRoutes() {
  // A company service's policy: its own "corporate_policy", else one that
  // names its organisation and itself as the entry, without an activity journal.
  route("GET", "/business/v1/me/services/{id}/policy", [this](Call& c, httplib::Response& res) {
    const Json* s = service(c.params["id"]);
    if (!s || !s->contains("corporate_organization_id"))
      return detail(res, 404, "no company policy for this service");
    if (s->contains("corporate_policy")) return envelope::send(res, 200, (*s)["corporate_policy"]);
    envelope::send(res, 200,
                   Json{{"organization_id", (*s)["corporate_organization_id"]},
                        {"name", "Default"},
                        {"version", 1},
                        {"config", {{"entry_service_id", (*s)["id"]}, {"rules", Json::array()}}},
                        {"activity_audit", {{"enabled", false}}}});
  });
  // The work VPNs the account's companies grant, from the account's "vpn_grants".
  route("GET", "/business/v1/me/vpn-grants", [this](Call&, httplib::Response& res) {
    envelope::send(res, 200, Json{{"items", account_.value("vpn_grants", Json::array())}});
  });
}

}  // namespace tolvan::testbed
