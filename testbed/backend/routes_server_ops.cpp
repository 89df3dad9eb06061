// The server operations of a service and the settings its node applies, as
// state machines that move one step per read, so a test advances them by
// the client's own polls instead of by time. Each service's script is the
// account's "server_ops" entry for its id:
//
//   "restart": {"start": "accepted" (the default), "already_running" (409
//       "vpn_restart_in_progress"), "other_operation" (409
//       "vpn_operation_in_progress"), "not_ready" (409 "vpn_not_ready"),
//       "restart_failed" (500 "vpn_restart_failed"), "too_soon" (429 with
//       "retry_after_seconds" in the body and/or "retry_after_header" as
//       Retry-After) or "drop" (the connection closes before any answer);
//       "running": true (a restart already runs before any request),
//       "polls": the status reads answering "in_progress" (1),
//       "elapsed_start" and "elapsed_step": their "elapsed_seconds" (3, 3),
//       "end": "done", "failed", "reboot_failed" or "never" (in_progress for good)}
//   "redeploy": {"applying_reads": reads of "ip-family" that answer
//       "ip_family_applying" true after the redeploy (0)}
//   "change_ip": {"cooldown": true refuses with 429 "change_ip_too_soon",
//       with "retry_after_seconds" when given}
//   "ip_family": {"applying_reads": reads after a change that still apply (1),
//       "ipv6_stays_inactive": true keeps "ipv6_active" false,
//       "error_code": refuses every change (422) with that code}
//   "awg": {"applying_reads" (1), "active": false ends with
//       "tolvan_awg_active" false, "error_code": refuses every change (422)}
//
// While a restart runs, change IP, redeploy and reinstall are refused with
// 409 "vpn_restart_in_progress". Settings are kept on the service record
// under "settings"; the runs live beside the account, by service id.

#include <algorithm>

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using namespace envelope;

namespace {

// A closed connection before the first byte of a body: the headers go out,
// then the chunked body ends without its last chunk.
void dropConnection(httplib::Response& res) {
  res.set_chunked_content_provider("application/json",
                                   [](size_t, httplib::DataSink&) { return false; });
}

int intOf(const Json& script, const char* key, int fallback) {
  const Json v = member(script, key);
  return v.is_number_integer() ? v.get<int>() : fallback;
}

}  // namespace

Json Backend::opsScript(const std::string& serviceId, const char* operation) {
  const Json all = member(account_, "server_ops");
  return member(member(all, serviceId.c_str()), operation);
}

bool Backend::restartRunning(const std::string& serviceId) {
  const Json run = member(serverRuns_, serviceId.c_str());
  return member(run, "restart").is_object();
}

void Backend::addServerOperationRoutes() {
  auto notFound = [](httplib::Response& res) { send(res, 404, error("service not found")); };
  auto restartRefusal = [](httplib::Response& res) {
    send(res, 409, error("A restart of this server is running", "vpn_restart_in_progress"));
  };

  route("GET", "/services/{id}/restart", [this, notFound](Call& c, httplib::Response& res) {
    const std::string id = c.params["id"];
    Json* s = service(id);
    if (!s) return notFound(res);
    const Json script = opsScript(id, "restart");
    Json& runs = serverRuns_[id];
    if (!runs.is_object()) runs = Json::object();
    if (!runs.contains("restart") && member(script, "running") == true &&
        !runs.value("restart_seen", false))
      runs["restart"] = {{"reads", 0}};
    runs["restart_seen"] = true;
    if (!runs.contains("restart")) {
      send(res, 200, success({{"state", runs.value("restart_last", "idle")}}));
      return;
    }
    Json& run = runs["restart"];
    const int reads = run.value("reads", 0) + 1;
    run["reads"] = reads;
    const int polls = intOf(script, "polls", 1);
    const std::string end = member(script, "end").is_string()
                                ? member(script, "end").get<std::string>()
                                : std::string("done");
    if (reads <= polls || end == "never") {
      const int elapsed =
          intOf(script, "elapsed_start", 3) + (reads - 1) * intOf(script, "elapsed_step", 3);
      send(res, 200, success({{"state", "in_progress"}, {"elapsed_seconds", elapsed}}));
      return;
    }
    runs.erase("restart");
    s->erase("operation");
    Json answer{{"state", end == "done" ? "done" : "failed"}};
    if (end == "reboot_failed") answer["error_code"] = "reboot_failed";
    runs["restart_last"] = answer["state"];
    send(res, 200, success(answer));
  });

  route("POST", "/services/{id}/restart",
        [this, notFound, restartRefusal](Call& c, httplib::Response& res) {
          const std::string id = c.params["id"];
          Json* s = service(id);
          if (!s) return notFound(res);
          if (restartRunning(id)) return restartRefusal(res);
          const Json script = opsScript(id, "restart");
          const std::string start = member(script, "start").is_string()
                                        ? member(script, "start").get<std::string>()
                                        : std::string("accepted");
          if (start == "drop") return dropConnection(res);
          if (start == "already_running") return restartRefusal(res);
          if (start == "other_operation")
            return send(res, 409, error("Another operation runs", "vpn_operation_in_progress"));
          if (start == "not_ready")
            return send(res, 409, error("The server is not ready", "vpn_not_ready"));
          if (start == "restart_failed")
            return send(res, 500, error("The restart failed", "vpn_restart_failed"));
          if (start == "too_soon") {
            Json body = error("Too soon", "vpn_restart_too_soon");
            if (member(script, "retry_after_seconds").is_number())
              body["retry_after_seconds"] = script["retry_after_seconds"];
            if (member(script, "retry_after_header").is_string())
              res.set_header("Retry-After", script["retry_after_header"].get<std::string>());
            return send(res, 429, body);
          }
          serverRuns_[id]["restart"] = {{"reads", 0}};
          (*s)["operation"] = {{"kind", "restart"},
                               {"since", rfc3339Of(std::time(nullptr))},
                               {"phase", "rebooting"}};
          send(res, 200, success(Json::object()));
        });

  for (const std::string action : {"redeploy", "change-ip"}) {
    route("POST", "/services/{id}/" + action,
          [this, action, notFound, restartRefusal](Call& c, httplib::Response& res) {
            const std::string id = c.params["id"];
            Json* s = service(id);
            if (!s) return notFound(res);
            if (restartRunning(id)) return restartRefusal(res);
            if (action == "change-ip") {
              const Json script = opsScript(id, "change_ip");
              if (member(script, "cooldown") == true) {
                Json body = error("The address changed recently", "change_ip_too_soon");
                if (member(script, "retry_after_seconds").is_number())
                  body["retry_after_seconds"] = script["retry_after_seconds"];
                return send(res, 429, body);
              }
              // The next address of the same documentation range.
              const std::string ip = s->value("ipv4", "198.51.100.1");
              const int last = std::stoi(ip.substr(ip.rfind('.') + 1));
              (*s)["ipv4"] = ip.substr(0, ip.rfind('.') + 1) + std::to_string(last % 254 + 1);
            } else {
              serverRuns_[id]["ip_family_applying"] =
                  intOf(opsScript(id, "redeploy"), "applying_reads", 0);
            }
            std::string kind = action;
            std::replace(kind.begin(), kind.end(), '-', '_');
            (*s)["operation"] = {
                {"kind", kind}, {"since", rfc3339Of(std::time(nullptr))}, {"phase", "queued"}};
            // The configuration the operation leaves differs from the one before.
            (*s)["configuration_version"] =
                s->value("configuration_version", "v1") + "+" + std::to_string(++counter_);
            account_["operations_started"][id] = false;
            send(res, 200, success(Json::object()));
          });
  }

  route("POST", "/services/reinstall",
        [this, notFound, restartRefusal](Call& c, httplib::Response& res) {
          const std::string id = textMember(c.body, "service_id");
          if (!service(id)) return notFound(res);
          if (restartRunning(id)) return restartRefusal(res);
          send(res, 200, success(Json::object()));
        });

  // The IP families: a change applies over the script's reads; IPv6 counts
  // as active once applied unless the script keeps it off.
  route("GET", "/services/{id}/ip-family", [this, notFound](Call& c, httplib::Response& res) {
    const std::string id = c.params["id"];
    Json* s = service(id);
    if (!s) return notFound(res);
    Json answer = member(member(*s, "settings"), "ip-family");
    if (!answer.is_object()) answer = Json::object();
    Json& runs = serverRuns_[id];
    if (!runs.is_object()) runs = Json::object();
    const int applying = runs.value("ip_family_applying", 0);
    if (applying > 0) {
      runs["ip_family_applying"] = applying - 1;
      answer["ip_family_applying"] = true;
    } else if (answer.contains("ipv6_enabled")) {
      answer["ip_family_applying"] = false;
      const bool inactive = member(opsScript(id, "ip_family"), "ipv6_stays_inactive") == true;
      answer["ipv6_active"] = !inactive && answer.value("ipv6_enabled", false);
    }
    send(res, 200, success(answer));
  });
  route("PUT", "/services/{id}/ip-family", [this, notFound](Call& c, httplib::Response& res) {
    const std::string id = c.params["id"];
    Json* s = service(id);
    if (!s) return notFound(res);
    const Json script = opsScript(id, "ip_family");
    if (member(script, "error_code").is_string())
      return send(res, 422,
                  error("The IP families were refused", script["error_code"].get<std::string>()));
    Json& stored = (*s)["settings"]["ip-family"];
    if (!stored.is_object()) stored = Json::object();
    const bool wasActive = stored.value("ipv6_active", false);
    for (auto& [k, v] : c.body.items()) stored[k] = v;
    stored["ipv6_active"] = wasActive;
    serverRuns_[id]["ip_family_applying"] = intOf(script, "applying_reads", 1);
    Json answer = stored;
    answer["ip_family_applying"] = true;
    send(res, 200, success(answer));
  });

  // The obfuscation parameters of the tolvan protocol, applied over the
  // script's reads.
  route("GET", "/services/{id}/tolvan-awg-params",
        [this, notFound](Call& c, httplib::Response& res) {
          const std::string id = c.params["id"];
          Json* s = service(id);
          if (!s) return notFound(res);
          Json answer = member(member(*s, "settings"), "tolvan-awg-params");
          if (!answer.is_object()) answer = Json::object();
          Json& runs = serverRuns_[id];
          if (!runs.is_object()) runs = Json::object();
          const int applying = runs.value("awg_applying", 0);
          if (applying > 0) {
            runs["awg_applying"] = applying - 1;
            answer["tolvan_awg_applying"] = true;
          } else if (runs.contains("awg_applying")) {
            answer["tolvan_awg_applying"] = false;
            answer["tolvan_awg_active"] = member(opsScript(id, "awg"), "active") != false;
          }
          send(res, 200, success(answer));
        });
  route("PUT", "/services/{id}/tolvan-awg-params",
        [this, notFound](Call& c, httplib::Response& res) {
          const std::string id = c.params["id"];
          Json* s = service(id);
          if (!s) return notFound(res);
          const Json script = opsScript(id, "awg");
          if (member(script, "error_code").is_string())
            return send(
                res, 422,
                error("The parameters were refused", script["error_code"].get<std::string>()));
          Json stored = c.body;
          stored["is_custom"] = true;
          (*s)["settings"]["tolvan-awg-params"] = stored;
          serverRuns_[id]["awg_applying"] = intOf(script, "applying_reads", 1);
          Json answer = stored;
          answer["tolvan_awg_applying"] = true;
          send(res, 200, success(answer));
        });
}

}  // namespace tolvan::testbed
