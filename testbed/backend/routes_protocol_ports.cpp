// The ports each protocol of a service listens on, as a per-service plan.
//
// GET "/services/{id}/protocol-ports" answers {"protocols" (each with
// "protocol", "slots", "defaults", "fallback", "offered"; slots with "port",
// "end", "protos", "fixed"), "orvix_extra_supported", "applying", "active",
// "updated_at"}. A PUT {"ports": {"kind:index": port}} is checked key by key
// (a known protocol, an index up to the slot count, port 0 removing a slot)
// and port by port, then as a whole for overlaps, and answers the refusals a
// server gives: "invalid_port_key", "port_range", "port_fixed",
// "port_reserved" (with the holding "service" when one does), "port_conflict"
// (with "key", "other" and, against fallback ports, "fallback"), 409
// "operation_running" while a change rolls out. An accepted change answers
// `applying` for the next "polls" reads, then `active`: true, or false when
// the rollout is "slow".
//
// The account's "protocol_ports" maps a service id to its plan (missing: the
// default plan below); "protocol_ports_rollout" holds {"polls" (2), "slow"
// (false), "unavailable" (false: every request answers 503), "orvix_extra_supported"
// (true)}. Both are set through "PATCH /_testbed/account"; the request log
// keeps every body and header.

#include <set>

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

namespace {

// An `end` of 0 stands for a single port, so slot(443, {"tcp"}) runs from 443 to 443, while
// slot(20000, {"udp"}, 20010) covers eleven ports. Both ends are inclusive.
Json slot(int port, std::vector<std::string> protos, int end = 0, bool fixed = false) {
  return Json{{"port", port}, {"end", end ? end : port}, {"protos", protos}, {"fixed", fixed}};
}

// The same list goes into "slots" and "defaults" as separate copies, so a later change to "slots"
// leaves "defaults" as the starting plan.
Json protocol(const std::string& name, Json slots, bool offered = true,
              Json fallback = Json::array()) {
  return Json{{"protocol", name},
              {"slots", slots},
              {"defaults", slots},
              {"fallback", std::move(fallback)},
              {"offered", offered}};
}

// The default slots must not overlap among themselves. The two openvpn slots may share 1194
// because one is UDP and the other TCP.
Json defaultPlan() {
  return Json{
      {"protocols",
       Json::array({
           protocol("orvix", Json::array({slot(22, {"tcp"}, 0, true)})),
           protocol("tolvan", Json::array({slot(51820, {"udp"})})),
           protocol("vless", Json::array({slot(443, {"tcp"})})),
           protocol("vlessXhttp", Json::array({slot(2053, {"tcp"})})),
           protocol("hysteria", Json::array({slot(20000, {"udp"}, 20010)})),
           protocol("wireguard", Json::array({slot(51821, {"udp"})}), true, Json::array({51830})),
           protocol("openvpn", Json::array({slot(1194, {"udp"}), slot(1194, {"tcp"})})),
           protocol("shadowsocks", Json::array({slot(8388, {"tcp", "udp"})})),
           protocol("lightway", Json::array({slot(8853, {"udp"})}), false),
           protocol("ikev2", Json::array({slot(500, {"udp"}, 0, true), slot(4500, {"udp"}, 0, true)})),
       })},
      {"applying_polls", 0},
      {"active", nullptr},
      {"updated_at", "2026-12-01T10:00:00Z"}};
}

bool carries(const Json& s, const std::string& proto) {
  for (const auto& p : s["protos"])
    if (p == proto) return true;
  return false;
}

// Two slots clash when they have a transport in common and their inclusive ranges meet: UDP 20000
// to 20010 clashes with UDP 20010, but not with UDP 20011 or TCP 20010.
bool overlap(const Json& a, const Json& b) {
  const bool shared = (carries(a, "tcp") && carries(b, "tcp")) || (carries(a, "udp") && carries(b, "udp"));
  return shared && b["port"].get<int>() <= a["end"].get<int>() &&
         a["port"].get<int>() <= b["end"].get<int>();
}

// What the server's own services hold, and the ports no protocol may take.
std::optional<std::string> reservation(const Json& s) {
  // The result has three cases: a name when a listed service holds a port of the slot, an empty
  // string when the port is barred without a holder, and nullopt when the slot may be used.
  // Callers must tell the empty string from nullopt.
  struct Held {
    const char* name;
    int port;
    const char* proto;
  };
  static const Held held[] = {{"v2ray", 10001, "tcp"},    {"socks5", 1080, "tcp"},
                              {"openconnect", 444, "tcp"}, {"openconnect", 444, "udp"},
                              {"pptp", 1723, "tcp"},      {"softether", 1195, "udp"},
                              {"wstunnel", 9443, "tcp"},  {"outline", 8081, "tcp"},
                              {"outline", 8082, "tcp"},   {"outline", 8082, "udp"}};
  const int from = s["port"].get<int>(), to = s["end"].get<int>();
  // Named holders are looked up before the general rule, which lets through 444 and the ports from
  // 1024 up that the table lists. A range is refused if a held port lies anywhere inside it.
  for (const Held& h : held)
    if (carries(s, h.proto) && from <= h.port && h.port <= to) return std::string(h.name);
  static const std::set<int> allowed{80, 123, 443, 444, 853, 993, 995};
  for (int p = from; p <= to; ++p) {
    // Ports 22 and 53 are missing from `allowed`, so the last test bars them too. Adding them
    // there would still leave 53 refused, and 22 refused for TCP.
    if ((p == 22 && carries(s, "tcp")) || p == 53 || (p < 1024 && !allowed.count(p)))
      return std::string();
  }
  return std::nullopt;
}

// A plan set through the controls may leave out what the defaults fill in.
void complete(Json& plan) {
  // Members already present are kept, apart from a "protocols" that is not an array and a "protos"
  // given as a string, so running this again on a completed plan changes nothing.
  if (!plan.contains("protocols") || !plan["protocols"].is_array()) plan["protocols"] = Json::array();
  for (Json& p : plan["protocols"]) {
    if (!p.contains("slots")) p["slots"] = Json::array();
    for (Json& s : p["slots"]) {
      if (!s.contains("end")) s["end"] = s.value("port", 0);
      if (!s.contains("fixed")) s["fixed"] = false;
      if (s.contains("protos") && s["protos"].is_string()) s["protos"] = Json::array({s["protos"]});
    }
    // This copy comes after the slot loop so that the defaults also have "end" and "fixed" filled
    // in.
    if (!p.contains("defaults")) p["defaults"] = p["slots"];
    if (!p.contains("fallback")) p["fallback"] = Json::array();
    if (!p.contains("offered")) p["offered"] = true;
  }
  if (!plan.contains("applying_polls")) plan["applying_polls"] = 0;
  if (!plan.contains("active")) plan["active"] = nullptr;
  if (!plan.contains("updated_at")) plan["updated_at"] = "2026-12-01T10:00:00Z";
}

}  // namespace

void Backend::addProtocolPortsRoutes() {
  // The settings are read again on each call, so a change to the account takes effect in the
  // middle of a rollout. Keys the account leaves out keep the values given here.
  const auto rollout = [this]() -> Json {
    Json r{{"polls", 2}, {"slow", false}, {"unavailable", false}, {"orvix_extra_supported", true}};
    const Json& set = account_.value("protocol_ports_rollout", Json::object());
    for (auto& [k, v] : set.items()) r[k] = v;
    return r;
  };
  // Returns a reference into the account, so what the handlers write through it persists. The
  // first request for a service stores the default plan, even if that request is a GET; the
  // handlers therefore check that the service exists first.
  const auto planOf = [this](const std::string& id) -> Json& {
    Json& plans = account_["protocol_ports"];
    if (!plans.is_object()) plans = Json::object();
    if (!plans.contains(id)) plans[id] = defaultPlan();
    complete(plans[id]);
    return plans[id];
  };
  // "applying" is derived from the remaining count, and "active" stays null until that count
  // reaches 0, whatever the plan holds.
  const auto answer = [rollout](const Json& plan) {
    Json out{{"protocols", plan["protocols"]},
             {"orvix_extra_supported", rollout()["orvix_extra_supported"]},
             {"applying", plan.value("applying_polls", 0) > 0},
             {"active", plan.value("applying_polls", 0) > 0 ? Json(nullptr) : plan["active"]},
             {"updated_at", plan.value("updated_at", "")}};
    return envelope::success(out);
  };
  const auto unavailable = [](httplib::Response& res) {
    envelope::send(res, 503,
                   envelope::error("Ports cannot be changed right now", "protocol_ports_unavailable"));
  };

  route("GET", "/services/{id}/protocol-ports",
        [this, rollout, planOf, answer, unavailable](Call& c, httplib::Response& res) {
          if (!service(c.params["id"]))
            return envelope::send(res, 404, envelope::error("service not found"));
          if (rollout()["unavailable"] == true) return unavailable(res);
          Json& plan = planOf(c.params["id"]);
          // The reply is built before the count goes down. With 2 polls, the first and second
          // reads answer applying, and the third is the first to show the outcome stored by the
          // second.
          const Json reply = answer(plan);
          const int left = plan.value("applying_polls", 0);
          if (left > 0) {
            plan["applying_polls"] = left - 1;
            if (left == 1) plan["active"] = rollout()["slow"] != true;
          }
          envelope::send(res, 200, reply);
        });

  route("PUT", "/services/{id}/protocol-ports", [this, rollout, planOf, answer, unavailable](
                                                    Call& c, httplib::Response& res) {
    if (!service(c.params["id"]))
      return envelope::send(res, 404, envelope::error("service not found"));
    if (rollout()["unavailable"] == true) return unavailable(res);
    Json& plan = planOf(c.params["id"]);
    if (plan.value("applying_polls", 0) > 0)
      return envelope::send(res, 409, envelope::error("A change is rolling out", "operation_running"));
    const auto refuse = [&res](const std::string& code, Json details) {
      Json body = envelope::error("The ports were not changed", code);
      body["details"] = std::move(details);
      envelope::send(res, 422, body);
    };
    const Json ports = envelope::member(c.body, "ports");
    // An empty object passes: no slot changes, but a rollout still starts.
    if (!ports.is_object()) return refuse("invalid_port_key", Json::object());

    // All edits go to a copy, so a refusal at any later point leaves the stored plan as it was.
    Json next = plan["protocols"];
    std::map<std::string, std::pair<size_t, size_t>> touched;  // key → (entry, slot)
    std::vector<std::pair<size_t, size_t>> removed;
    for (auto& [key, value] : ports.items()) {
      const auto colon = key.find(':');
      // An `entry` equal to next.size() means that no protocol matched or the key had no colon.
      size_t entry = next.size();
      for (size_t i = 0; colon != std::string::npos && i < next.size(); ++i)
        if (next[i]["protocol"] == key.substr(0, colon)) entry = i;
      const std::string digits = colon == std::string::npos ? "" : key.substr(colon + 1);
      // At most three digits are accepted, which keeps std::stoul from throwing on an empty,
      // non-numeric or huge index.
      const bool numeric = !digits.empty() && digits.size() < 4 &&
                           digits.find_first_not_of("0123456789") == std::string::npos;
      if (entry == next.size() || !numeric || next[entry]["offered"] == false)
        return refuse("invalid_port_key", {{"key", key}});
      const size_t index = std::stoul(digits);
      Json& slots = next[entry]["slots"];
      // An index equal to the slot count adds a slot. With one vless slot, "vless:1" adds a second
      // and "vless:2" is refused, unless "vless:1" was added earlier in this loop.
      if (index > slots.size()) return refuse("invalid_port_key", {{"key", key}});
      if (!value.is_number_integer()) return refuse("port_range", {{"key", key}});
      const std::int64_t port = value.get<std::int64_t>();
      if (index < slots.size() && slots[index]["fixed"] == true)
        return refuse("port_fixed", {{"key", key}});
      if (port == 0) {
        if (index == slots.size()) return refuse("invalid_port_key", {{"key", key}});
        // Erasing is put off until all keys are read, because doing it here would shift the
        // indexes that later keys refer to.
        removed.emplace_back(entry, index);
        continue;
      }
      Json moved = index < slots.size() ? slots[index] : slot(0, {"tcp"});
      // A moved slot keeps its width. The hysteria range has width 10, so it may start at 65525
      // and end at 65535, but a start at 65526 is refused. An added slot starts from port 0 and
      // end 0, which gives width 0.
      const std::int64_t width = moved["end"].get<int>() - moved["port"].get<int>();
      if (port < 1 || port + width > 65535) return refuse("port_range", {{"key", key}});
      moved["port"] = port;
      moved["end"] = port + width;
      if (const auto held = reservation(moved)) {
        Json details{{"key", key}, {"reason", "reserved"}};
        if (!held->empty()) details["service"] = *held;
        return refuse("port_reserved", details);
      }
      if (index < slots.size())
        slots[index] = moved;
      else
        slots.push_back(moved);
      touched[key] = {entry, index};
    }
    // Removals from the end of each list, so that earlier indexes stay put.
    std::sort(removed.rbegin(), removed.rend());
    // Only the last slot of a list may go at each step. Removing openvpn slots 1 and 0 together
    // works, while removing 0 alone is refused because slot 1 would take over its index.
    for (auto [entry, index] : removed) {
      Json& slots = next[entry]["slots"];
      if (index + 1 != slots.size()) return refuse("invalid_port_key", Json::object());
      slots.erase(index);
    }
    // Overlaps are checked once all moves and removals are in place, so vless and vlessXhttp can
    // swap 443 and 2053 in one request. Pairs in which neither slot was touched are not compared.
    for (const auto& [key, at] : touched) {
      // Keys such as "vless:0" and "vless:00" name the same slot, so one can move it while the
      // other removes it. A slot gone this way has nothing left to compare.
      if (at.second >= next[at.first]["slots"].size()) continue;
      const Json& moved = next[at.first]["slots"][at.second];
      for (size_t e = 0; e < next.size(); ++e) {
        const std::string name = next[e]["protocol"];
        // Fallback ports count as UDP and block other protocols, not their own. Moving tolvan to
        // 51830 is refused with "wireguard:0" as the other key.
        if (e != at.first && carries(moved, "udp")) {
          for (const auto& d : next[e]["fallback"]) {
            if (moved["port"].get<int>() <= d.get<int>() && d.get<int>() <= moved["end"].get<int>())
              return refuse("port_conflict", {{"key", key}, {"other", name + ":0"}, {"fallback", true}});
          }
        }
        // Protocols that are not offered still hold their ports here, so UDP 8853 conflicts with
        // "lightway:0". Other slots of the same protocol are compared as well.
        for (size_t j = 0; j < next[e]["slots"].size(); ++j) {
          if (e == at.first && j == at.second) continue;
          if (overlap(moved, next[e]["slots"][j]))
            return refuse("port_conflict", {{"key", key}, {"other", name + ":" + std::to_string(j)}});
        }
      }
    }
    plan["protocols"] = next;
    const int polls = rollout()["polls"].get<int>();
    plan["applying_polls"] = polls;
    // With 0 polls no read would ever settle the outcome, so it is set at once. Otherwise the GET
    // that takes the count from 1 to 0 sets it.
    plan["active"] = polls > 0 ? Json(nullptr) : Json(rollout()["slow"] != true);
    plan["updated_at"] = rfc3339Of(std::time(nullptr));
    envelope::send(res, 200, answer(plan));
  });
}

}  // namespace tolvan::testbed
