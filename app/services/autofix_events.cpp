#include "app/services/autofix_events.h"

#include "app/services/app_action_events.h"
#include "app/services/my_api.h"

namespace tolvan::services {

void AutofixEvents::send(const std::string& name, nlohmann::ordered_json props,
                         const std::string& serviceId, const Options& options) {
  if (serviceId.empty()) return;
  if (options.accountRevision && *options.accountRevision != MyAPI::accountRevision().value())
    return;
  if (options.accountOwner && *options.accountOwner != MyAPI::accessTokenOwner(MyAPI::accessToken))
    return;
  nlohmann::ordered_json out{{"service_id", serviceId}};
  if (options.fixId) out["fix_id"] = *options.fixId;
  if (options.kind) out["kind"] = *options.kind;
  if (props.is_object())
    for (const auto& [key, value] : props.items()) out[key] = value;
  AppActionEvents::send(name, std::move(out));
}

void AutofixEvents::cardShownOnce(const std::string& serviceId, bool server) {
  if (serviceId.empty()) return;
  const int revision = MyAPI::accountRevision().value();
  if (!shownCards_.emplace(revision, serviceId).second) return;
  send("autofix_card_shown", {{"reason", server ? "server" : "local"}}, serviceId,
       Options{std::nullopt, std::nullopt, revision, std::nullopt});
}

}  // namespace tolvan::services
