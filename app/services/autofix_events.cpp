/*
 * Filters autofix events before passing them to AppActionEvents, and separately rewrites one kind
 * of device solution for display. Both event methods end in the four-argument send, which compares
 * the account named in the options with the one in MyAPI at that moment. autofixDeviceGuidance
 * depends on its arguments alone and returns the solution unchanged unless each of its checks
 * passes.
 */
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
  if (options.fixId && !options.fixId->empty()) out["fix_id"] = *options.fixId;
  if (options.kind && !options.kind->empty() && *options.kind != "none") out["kind"] = *options.kind;
  // Props are copied last, so a prop named service_id, fix_id or kind replaces the value set
  // above. Props that are not an object are ignored.
  if (props.is_object())
    for (const auto& [key, value] : props.items()) out[key] = value;
  AppActionEvents::send(name, std::move(out));
}

void AutofixEvents::cardShownOnce(const std::string& serviceId, bool server) {
  if (serviceId.empty()) return;
  const int revision = MyAPI::accountRevision().value();
  // The pair is recorded before sending: a repeat under revision 4 stops here, while revision 5
  // reports the same service's card again.
  if (!shownCards_.emplace(revision, serviceId).second) return;
  send("autofix_card_shown", {{"reason", server ? "server" : "local"}}, serviceId,
       Options{std::nullopt, std::nullopt, revision, std::nullopt});
}

namespace {

const models::AutofixProtocolOutcome* newestOf(
    const std::vector<models::AutofixProtocolOutcome>& outcomes, const std::string& protocol) {
  const models::AutofixProtocolOutcome* newest = nullptr;
  for (const auto& o : outcomes) {
    if (o.protocol == protocol && (!newest || o.at > newest->at)) newest = &o;
  }
  return newest;
}

}  // namespace

models::AutofixSolution autofixDeviceGuidance(
    const models::AutofixSolution& solution,
    const std::vector<models::AutofixProtocolOutcome>& reported,
    const std::vector<models::AutofixProtocolOutcome>& local, const std::string& currentProtocol,
    std::chrono::milliseconds now) {
  if (solution.kind != models::AutofixKind::device ||
      solution.reason != models::AutofixReason::deviceExtension || currentProtocol.empty())
    return solution;
  const auto* r = newestOf(reported, currentProtocol);
  const auto* l = newestOf(local, currentProtocol);
  // The newest outcome must be the same one in both lists, so a local failure newer than the
  // reported one leaves the solution alone.
  if (!r || !l || r->at != l->at || r->connected != l->connected || r->detail != l->detail)
    return solution;
  // An outcome dated after now is refused as well. One exactly 600,000 ms old still counts.
  if (r->connected || r->at > now || now - r->at > std::chrono::milliseconds(600'000))
    return solution;
  const bool appLocation =
      r->detail.find("SYSTEM_EXTENSION_APP_LOCATION") != std::string::npos ||
      (r->detail.find("SYSTEM_EXTENSION_ERROR") != std::string::npos &&
       models::json::toLower(r->detail).find("move tolvanvpn to /applications") !=
           std::string::npos);
  if (!appLocation) return solution;
  models::AutofixSolution out = solution;
  out.reason = models::AutofixReason::deviceAppLocation;
  return out;
}

}  // namespace tolvan::services
