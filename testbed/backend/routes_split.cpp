// Split tunnelling by location: the account's configuration, the preset
// library and the intent, as the server keeps and checks them.
//
// GET "/split-tunneling" answers the account's "split" with its "revision"
// (0 before the first save) and, when the account's "split_app_destinations"
// is true, "app_destinations" (an empty list when none were saved). A PUT is
// checked as the server checks it and refused with its "error_code":
// "split_conflict" (409) for a revision other than the stored one,
// "split_vpn_not_owned" (409) for an entry, rest or rule destination that is
// not a service of the account, "split_block_protected" (409) for a block
// rule whose preset covers one of the service's own domains (its message
// ends ": <domain>"). An accepted save raises the revision by one, marks the
// entry's service "split_tunneling", and, with an entry, becomes the
// account's "orvix_routing" plan ({"revision", "entry_service_id", "rules"
// of networks, domains and destination, "others"}), so the core's profiles
// from then on carry the saved routing and its revision. Other refusals, bare
// statuses and slow answers come from the route faults.
//
// GET "/split-tunneling/presets" answers the account's answer "split-presets", else
// a library of three presets with names per language (one without prefixes).

#include <set>

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

namespace {

using envelope::error;
using envelope::lowerCase;
using envelope::send;
using envelope::success;

Json libraryPresets() {
  const auto preset = [](const std::string& id, const std::string& en, const std::string& de,
                         Json networks, Json domains) {
    const auto count = static_cast<int>(networks.size());
    return Json{{"id", id},
                {"name", en},
                {"names", {{"en", en}, {"de", de}}},
                {"networks", std::move(networks)},
                {"domains", std::move(domains)},
                {"network_count", count}};
  };
  return Json::array({
      preset("streaming", "Streaming", "Streaming",
             Json::array({"198.51.100.0/24", "2001:db8:5::/48"}),
             Json::array({"video.example", "stream.example"})),
      preset("banking", "Banking", "Banken", Json::array({"192.0.2.0/25"}),
             Json::array({"bank.example"})),
      preset("news", "News", "Nachrichten", Json::array(), Json::array({"news.example"})),
  });
}

// The service's own domains, which no rule may block.
const std::vector<std::string>& protectedDomains() {
  static const std::vector<std::string> domains{"tolvanvpn.com", "api.tolvanvpn.net",
                                                "api.tolvan.app"};
  return domains;
}

bool covers(const std::string& domain, const std::string& guarded) {
  const auto endsWith = [](const std::string& text, const std::string& tail) {
    return text.size() > tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0 &&
           text[text.size() - tail.size() - 1] == '.';
  };
  return domain == guarded || endsWith(domain, guarded) || endsWith(guarded, domain);
}

const Json* findPreset(const Json& presets, const std::string& id) {
  if (!presets.is_array()) return nullptr;
  for (const Json& p : presets)
    if (envelope::textMember(p, "id") == id) return &p;
  return nullptr;
}

Json textList(const Json& value) {
  Json out = Json::array();
  if (value.is_array())
    for (const Json& v : value)
      if (v.is_string()) out.push_back(v);
  return out;
}

}  // namespace

void Backend::addSplitRoutes() {
  const auto library = [this] {
    const auto answers = account_.find("answers");
    if (answers != account_.end() && answers->is_object() && answers->contains("split-presets"))
      return (*answers)["split-presets"];
    return libraryPresets();
  };
  const auto stored = [this] {
    Json split = account_.value("split", Json::object());
    if (!split.contains("revision")) split["revision"] = 0;
    if (account_.value("split_app_destinations", false)) {
      if (!split.contains("app_destinations")) split["app_destinations"] = Json::array();
    } else {
      split.erase("app_destinations");
    }
    return split;
  };

  route("GET", "/split-tunneling",
        [stored](Call&, httplib::Response& res) { send(res, 200, success(stored())); });
  route("PUT", "/split-tunneling", [this, stored, library](Call& c, httplib::Response& res) {
    const Json& body = c.body;
    if (!body.is_object()) return send(res, 400, error("a configuration object is required"));
    const Json before = stored();
    if (body.contains("revision") && body["revision"] != before["revision"])
      return send(res, 409, error("The split configuration changed meanwhile", "split_conflict"));
    std::set<std::string> owned;
    for (const Json& s : account_.value("services", Json::array()))
      owned.insert(envelope::textMember(s, "id"));
    const auto ownedOrPlain = [&](const std::string& id) {
      return id.empty() || id == "direct" || id == "block" || owned.count(id) > 0;
    };
    const std::string entry = envelope::textMember(body, "entry_service_id");
    const std::string others = envelope::textMember(body, "others");
    if (!ownedOrPlain(entry) || entry == "direct" || entry == "block" || !ownedOrPlain(others))
      return send(res, 409, error("The location is not yours", "split_vpn_not_owned"));
    const Json presets = library();
    Json rules = Json::array();
    for (const Json& rule : body.value("rules", Json::array())) {
      const std::string presetId = envelope::textMember(rule, "preset_id");
      const std::string destination = envelope::textMember(rule, "destination");
      if (!ownedOrPlain(destination))
        return send(res, 409, error("The location is not yours", "split_vpn_not_owned"));
      const Json* preset = findPreset(body.value("presets", Json::array()), presetId);
      if (!preset) preset = findPreset(presets, presetId);
      const Json domains =
          preset ? textList(preset->value("domains", Json::array())) : Json::array();
      if (destination == "block") {
        for (const Json& d : domains)
          for (const std::string& guarded : protectedDomains())
            if (covers(lowerCase(d.get<std::string>()), guarded))
              return send(
                  res, 409,
                  error("Blocking a domain of the service is not allowed: " + d.get<std::string>(),
                        "split_block_protected"));
      }
      rules.push_back({{"networks", preset ? textList(preset->value("networks", Json::array()))
                                           : Json::array()},
                       {"domains", domains},
                       {"destination", destination}});
    }

    Json saved = body;
    saved["revision"] = before["revision"].get<int64_t>() + 1;
    if (!account_.value("split_app_destinations", false)) saved.erase("app_destinations");
    account_["split"] = saved;
    for (Json& s : account_["services"])
      s["split_tunneling"] = envelope::textMember(s, "id") == entry && !entry.empty();
    if (entry.empty()) {
      account_.erase("orvix_routing");
    } else {
      account_["orvix_routing"] = Json{{"revision", saved["revision"]},
                                       {"entry_service_id", entry},
                                       {"rules", rules},
                                       {"others", others.empty() ? "direct" : others}};
    }
    send(res, 200, success(stored()));
  });
  route("GET", "/split-tunneling/presets",
        [library](Call&, httplib::Response& res) { send(res, 200, success(library())); });
  route("GET", "/split-tunneling/intent", [this](Call&, httplib::Response& res) {
    send(res, 200, success(account_.value("split_intent", Json::object())));
  });
  route("POST", "/split-tunneling/intent", [this](Call& c, httplib::Response& res) {
    account_["split_intent"] = c.body;
    send(res, 200, success(c.body));
  });
}

}  // namespace tolvan::testbed
