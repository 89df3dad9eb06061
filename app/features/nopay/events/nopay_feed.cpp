/*
 * Turns the trial's event stream into the state that a view of the server pick shows. Events pass
 * through log to the outbox and then to observe, which updates rows, places and chips by event
 * name; onStart and onConnect bring in the typed records. Rows have to be filled by onStart first,
 * since probe and connect events refer to them by label. Each handled change emits changed, and
 * view returns the current state in one value.
 */
#include "app/features/nopay/events/nopay_feed.h"

#include <algorithm>

#include "app/services/location_rtt_cache.h"

namespace tolvan::nopay {

// The table is indexed by the enum's value, so its order must follow the enum. The words are also
// the keys read from a checks result.
QString wireWord(NopayCheckCategory c) {
  static const char* const w[] = {"foreign",   "video",        "social",
                                  "messenger", "local_direct", "speed"};
  return QLatin1String(w[int(c)]);
}

// The pointer leads into rows_, so it must not be kept past a clear.
NopayProbeRow* NopayFeed::row(const QString& label) {
  for (auto& [l, r] : rows_)
    if (l == label) return &r;
  return nullptr;
}

// The first row with a label wins. onStart adds singles before entries, so a label found in both
// stays a "single" row.
void NopayFeed::add(const QString& label, NopayProbeRow r) {
  if (!row(label)) rows_.emplace_back(label, std::move(r));
}

// The outbox comes first, so an event is already queued if reading it here throws.
void NopayFeed::log(const QString& name, const Json& props) {
  outbox_.log(name, props);
  try {
    if (observe(name, props)) Q_EMIT changed();
  } catch (...) {
  }
}

void NopayFeed::onStart(const NopayStart& start) {
  start_ = start;
  rows_.clear();
  auto place = [](const auto& c) { return NopayPlace{c.country, c.countryName, c.cityName}; };
  for (const Candidate& c : start.singles)
    add(c.label, {place(c), QStringLiteral("single"), {}, {}});
  if (start.pairAvailable)
    for (const EntryCandidate& e : start.entries)
      add(e.label, {place(e), QStringLiteral("entry"), {}, {}});
  Q_EMIT changed();
}

void NopayFeed::onConnect(const NopayConnect& connect) {
  lastConnect_ = connect;
  if (connect.route.exit) exitPlace_ = NopayPlace::of(*connect.route.exit);
  if (connect.mode == NopayMode::pair && connect.route.entry) {
    entryPlace_ = NopayPlace::of(*connect.route.entry);
    // Falls back to the probed time of the entry's row only when no entry time is known yet.
    if (!entryRtt_)
      if (const NopayProbeRow* r = row(connect.route.entry->label)) entryRtt_ = r->ms;
    pair_ = true;
  }
  Q_EMIT changed();
}

// Start and connect records are kept; the state gathered from probes, connects and checks is
// cleared.
void NopayFeed::reset() {
  rows_.clear();
  measured_ = false;
  slowest_.reset();
  pair_ = false;
  exitPlace_.reset();
  entryPlace_.reset();
  entryRtt_.reset();
  connected_ = false;
  chips_.clear();
  lastCheck_.reset();
  Q_EMIT changed();
}

NopayPickView NopayFeed::view(const QString& countryCode, const QString& countryName) const {
  return {rows_,       measured_, slowest_,   pair_,       exitPlace_,
          entryPlace_, entryRtt_, connected_, countryCode, countryName};
}

// Returns true for each event name it knows, even if no row matched, and false for the rest, which
// emit no change.
bool NopayFeed::observe(const QString& name, const Json& props) {
  if (name == QLatin1String("nopay_probe_result")) {
    const auto label = jString(props, "candidate");
    if (NopayProbeRow* r = label ? row(*label) : nullptr) {
      const bool ok = jBool(props, "ok") == true;
      r->answer = ok;
      r->ms = jInt(props, "ms");
      const auto region = jString(props, "region");
      // Only a successful probe of a single candidate is recorded; entry rows are left out of the
      // shared cache.
      if (ok && r->kind == QLatin1String("single") && r->ms && region)
        services::LocationRttCache::record(*region, int(*r->ms), QStringLiteral("nopay_pick"));
      const bool all = std::all_of(rows_.begin(), rows_.end(),
                                   [](const auto& e) { return e.second.answer.has_value(); });
      // Holds once every row has an answer, failed ones included. A missing time counts as 0, so
      // rows with 80, none and 140 give 140.
      if (all) {
        measured_ = true;
        std::int64_t most = 0;
        for (const auto& [l, rr] : rows_) most = std::max(most, rr.ms.value_or(0));
        slowest_ = most;
      }
    }
    return true;
  }
  if (name == QLatin1String("nopay_pair_fallback")) {
    pair_ = true;
    measured_ = true;
    return true;
  }
  if (name == QLatin1String("nopay_connect_attempt")) {
    // A new attempt drops the previous connection's result and chips.
    connected_ = false;
    chips_.clear();
    const auto mode = jString(props, "mode");
    if (mode == QStringLiteral("single")) {
      if (const auto label = jString(props, "candidate"))
        if (const NopayProbeRow* r = row(*label)) exitPlace_ = r->place;
    } else if (mode == QStringLiteral("pair")) {
      pair_ = true;
      if (const auto label = jString(props, "entry")) {
        if (const NopayProbeRow* r = row(*label)) {
          entryPlace_ = r->place;
          // A row without a time leaves the earlier entry time in place.
          if (r->ms) entryRtt_ = r->ms;
        }
      }
    }
    // Once connecting starts, measuring counts as over even if some rows never answered.
    measured_ = true;
    return true;
  }
  if (name == QLatin1String("nopay_connect_result")) {
    if (jBool(props, "ok") == true) connected_ = true;
    return true;
  }
  if (name == QLatin1String("nopay_checks_result")) {
    // Results may come in parts: later keys replace equal ones and the others stay, so foreign
    // followed by video leaves both.
    Json merged = lastCheck_.value_or(Json::object());
    if (props.is_object())
      for (auto it = props.begin(); it != props.end(); ++it) merged[it.key()] = it.value();
    lastCheck_ = merged;
    for (int c = 0; c <= int(NopayCheckCategory::speed); ++c) {
      const auto category = NopayCheckCategory(c);
      const auto result = jObject(props, s(wireWord(category)).c_str());
      // A category absent from this event keeps its chip.
      if (!result) continue;
      // "unchecked" means no verdict, so it is shown apart from a failure; any other result
      // without ok true is failed.
      chips_[category] = jBool(*result, "ok") == true ? NopayChipState::ok
                         : jString(*result, "err") == QStringLiteral("unchecked")
                             ? NopayChipState::unverified
                             : NopayChipState::failed;
    }
    return true;
  }
  if (name == QLatin1String("nopay_pick_finished")) {
    measured_ = true;
    // A pair decision only sets the flag; reset is what clears it.
    if (jString(props, "decision") == QStringLiteral("pair")) pair_ = true;
    return true;
  }
  return false;
}

}  // namespace tolvan::nopay
