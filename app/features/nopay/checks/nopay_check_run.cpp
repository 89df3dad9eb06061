/*
 * Turns the results of one check run into the JSON for events and for the server, and decides
 * whether the run is good enough to pick a server.
 */
#include "app/features/nopay/checks/nopay_check_run.h"

namespace tolvan::nopay {

QString wireWord(NopayCheckRunKind kind) {
  switch (kind) {
    case NopayCheckRunKind::initial:
      return QStringLiteral("initial");
    case NopayCheckRunKind::afterSwitch:
      return QStringLiteral("after_switch");
    case NopayCheckRunKind::change:
      return QStringLiteral("change");
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new kind is not handled.
  return {};
}

QString eventKey(NopayCheckCategory category) {
  return category == NopayCheckCategory::localDirect ? QStringLiteral("ru_direct")
                                                     : wireWord(category);
}

Json NopayCheckResult::toJson() const {
  Json j{{"ok", ok}, {"ms", ms}};
  if (err) j["err"] = s(*err);
  return j;
}

// The pointer leads into results and is valid only until that vector changes. Null means the
// category was not checked, which is different from failed.
const NopayCheckResult* NopayCheckRun::result(NopayCheckCategory category) const {
  for (const auto& [c, r] : results)
    if (c == category) return &r;
  return nullptr;
}

Json NopayCheckRun::eventProps() const {
  Json j{{"run", s(wireWord(kind))}, {"via", s(via)}, {"ms", ms}};
  // The speed key is reserved for the measured megabits below.
  for (const auto& [c, r] : results)
    if (c != NopayCheckCategory::speed) j[s(eventKey(c))] = r.toJson();
  if (mbps) j["speed"] = Json{{"mbps", *mbps}};
  return j;
}

Json NopayCheckRun::confirmChecks() const {
  Json j = Json::object();
  for (const auto& [c, r] : results) {
    if (c == NopayCheckCategory::speed) continue;
    j[s(wireWord(c))] = r.toJson();
    // The server reads local direct under both of its names.
    if (c == NopayCheckCategory::localDirect) j["ru_direct"] = r.toJson();
  }
  return j;
}

std::vector<NopayCheckCategory> NopayCheckRun::failed() const {
  std::vector<NopayCheckCategory> out;
  for (const auto& [c, r] : results)
    if (!r.ok) out.push_back(c);
  return out;
}

// A run without a foreign result does not pass.
bool NopayCheckRun::passesPick() const {
  const NopayCheckResult* f = result(NopayCheckCategory::foreign);
  return f && f->ok;
}

// Pair mode needs only the foreign check. Otherwise two of video, social and messenger must be ok,
// or all of them if fewer were checked: with three present two suffice, with one present that one
// must pass, and with none the bar is 0.
bool NopayCheckRun::passesPickFor(NopayMode mode) const {
  if (!passesPick()) return false;
  if (mode == NopayMode::pair) return true;
  int present = 0, ok = 0;
  for (NopayCheckCategory c :
       {NopayCheckCategory::video, NopayCheckCategory::social, NopayCheckCategory::messenger}) {
    if (const NopayCheckResult* r = result(c)) {
      ++present;
      if (r->ok) ++ok;
    }
  }
  return ok >= std::min(2, present);
}

}  // namespace tolvan::nopay
