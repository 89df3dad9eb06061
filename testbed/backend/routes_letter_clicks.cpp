// The click-counting address of the service's e-mails: "GET
// /__api/m/t/c/{token}" counts the click and answers its target {"url"}
// (the account's "click_targets" by token, else "click_target"). The route
// faults give its other answers: a redirect, a bad body, a stall.
// Control: "GET /_testbed/clicks" lists every token counted.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::send;
using envelope::success;

void Backend::addLetterClickRoutes() {
  route(
      "GET", "/__api/m/t/c/{token}",
      [this](Call& c, httplib::Response& res) {
        const std::string token = c.params["token"];
        clicks_.push_back(token);
        std::string url = account_.value("click_target", "https://example.org/news");
        if (account_.contains("click_targets") && account_["click_targets"].contains(token))
          url = account_["click_targets"][token].get<std::string>();
        res.status = 200;
        res.set_content(Json{{"url", url}}.dump(), "application/json");
      },
      true);
  moreControls_.push_back([this](Call& c, httplib::Response& res) -> bool {
    if (c.request.path != "/_testbed/clicks" || c.request.method != "GET") return false;
    send(res, 200, success(clicks_));
    return true;
  });
}

}  // namespace tolvan::testbed
