/*
 * Turns the quiz's answers and the picker's measurement into an ordered list of exits, then into
 * the plan the picker receives. nopayPlanB5 sorts the exits through nopayQuizOrder and settles
 * whether a pair is possible, and pickPlan then re-sorts them around one exit country or keeps
 * that order. A skipped quiz takes the same path with less to go on. These rules work on copies
 * and keep no state of their own. The session at the end holds three one-time signals that let the
 * start, the measurement and the finished plan wait for each other.
 */
#include "app/features/nopay/flow_b/quiz_logic.h"

#include <algorithm>
#include <limits>

#include "app/features/nopay/flow_b/quiz_countries.h"
#include "app/features/nopay/models/nopay_json.h"

namespace tolvan::nopay {

// These words go out in the quiz JSON, and the quiz page also compares tapped values against them,
// so changing one affects both.
QString wireWord(NopayQuizPurpose v) {
  switch (v) {
    case NopayQuizPurpose::foreignAny:
      return QStringLiteral("foreign_any");
    case NopayQuizPurpose::country:
      return QStringLiteral("country");
    case NopayQuizPurpose::speed:
      return QStringLiteral("speed");
  }
  return {};
}

QString wireWord(NopayQuizDirect v) {
  switch (v) {
    case NopayQuizDirect::yes:
      return QStringLiteral("yes");
    case NopayQuizDirect::no:
      return QStringLiteral("no");
    case NopayQuizDirect::skipped:
      return QStringLiteral("skipped");
  }
  return {};
}

QString wireWord(NopayQuizNet v) {
  switch (v) {
    case NopayQuizNet::mobile:
      return QStringLiteral("mobile");
    case NopayQuizNet::wifi:
      return QStringLiteral("wifi");
    case NopayQuizNet::both:
      return QStringLiteral("both");
    case NopayQuizNet::skipped:
      return QStringLiteral("skipped");
  }
  return {};
}

QString wireWord(NopayQuizEntry v) {
  switch (v) {
    case NopayQuizEntry::yes:
      return QStringLiteral("yes");
    case NopayQuizEntry::no:
      return QStringLiteral("no");
    case NopayQuizEntry::skipped:
      return QStringLiteral("skipped");
    case NopayQuizEntry::notAsked:
      return QStringLiteral("not_asked");
  }
  return {};
}

// An unset change means "keep", so this can replace purpose, countryWanted or skippedAt but cannot
// clear them back to empty.
NopayQuizAnswers NopayQuizAnswers::copyWith(const Changes& c) const {
  NopayQuizAnswers a = *this;
  if (c.purpose) a.purpose = c.purpose;
  if (c.countryWanted) a.countryWanted = c.countryWanted;
  if (c.countryWantedName) a.countryWantedName = *c.countryWantedName;
  if (c.direct) a.direct = *c.direct;
  if (c.net) a.net = *c.net;
  if (c.entry) a.entry = *c.entry;
  if (c.skippedAt) a.skippedAt = c.skippedAt;
  return a;
}

// A country purpose without a country falls through to "foreign_any".
QString NopayQuizAnswers::purposeWire() const {
  if (purpose == NopayQuizPurpose::country && countryWanted)
    return QStringLiteral("country:") + *countryWanted;
  if (purpose == NopayQuizPurpose::speed) return QStringLiteral("speed");
  return QStringLiteral("foreign_any");
}

// A country left over from an earlier answer is sent as null unless the purpose is still country.
// A skip at question 3 gives "q3".
Json NopayQuizAnswers::toJson() const {
  const bool country = purpose == NopayQuizPurpose::country;
  return Json{{"purpose", s(purposeWire())},
              {"country_wanted", country && countryWanted ? Json(s(*countryWanted)) : Json()},
              {"ru_direct", s(wireWord(direct))},
              {"net", s(wireWord(net))},
              {"entry", s(wireWord(entry))},
              {"skipped_at", skippedAt ? Json("q" + std::to_string(*skippedAt)) : Json()}};
}

// The empty check keeps two unknown countries from counting as a match.
bool NopayQuizStarted::entryHome() const {
  return !entryCountry.isEmpty() && entryCountry.toUpper() == homeCountry.toUpper();
}

namespace {

// Stands for "distance unknown", so such exits sort behind every exit with a known distance.
constexpr double kFar = std::numeric_limits<double>::max();

// An exit that never answered has no time: it sorts after every measured one.
std::int64_t timeKey(const NopayQuizExit& e) {
  return e.ms > 0 ? e.ms : std::numeric_limits<std::int64_t>::max();
}

// Expects `wanted` in upper case already. The -1 puts the country's own exits ahead of any real
// distance, even one of 0 km.
double distanceKey(const QString& wanted, const NopayQuizExit& e) {
  if (e.country.toUpper() == wanted) return -1;
  return nopayCountryDistanceKm(wanted, e.country).value_or(kFar);
}

}  // namespace

std::vector<NopayQuizExit> nopayQuizOrder(const NopayQuizAnswers& answers,
                                          const NopayQuizMeasure& measure) {
  // Sorts a copy with stable sorts, so exits that tie on every key stay in the measurement's
  // order.
  std::vector<NopayQuizExit> exits = measure.exits;
  auto byTime = [](const NopayQuizExit& a, const NopayQuizExit& b) {
    return timeKey(a) < timeKey(b);
  };
  if (answers.purpose == NopayQuizPurpose::speed) {
    std::stable_sort(exits.begin(), exits.end(), byTime);
  } else if (answers.purpose == NopayQuizPurpose::country && answers.countryWanted) {
    const QString wanted = answers.countryWanted->toUpper();
    std::stable_sort(exits.begin(), exits.end(), [&](const auto& a, const auto& b) {
      const double ka = distanceKey(wanted, a), kb = distanceKey(wanted, b);
      // Time decides between exits at the same distance, which includes several in the wanted
      // country.
      return ka != kb ? ka < kb : byTime(a, b);
    });
  } else if (measure.homeCountry.toUpper() == QLatin1String("RU")) {
    std::stable_sort(exits.begin(), exits.end(), [&](const auto& a, const auto& b) {
      // An unknown ruOpen counts as not open. With A at 40 ms and unknown, B at 90 ms and open,
      // and C unmeasured but open, the order is B, C, A: being open outranks any time.
      const bool oa = a.ruOpen == true, ob = b.ruOpen == true;
      return oa != ob ? oa : byTime(a, b);
    });
  } else {
    std::stable_sort(exits.begin(), exits.end(), byTime);
  }
  return exits;
}

std::vector<NopayQuizExit> nopayNearestFirst(const QString& country,
                                             const std::vector<NopayQuizExit>& exits) {
  const QString wanted = country.toUpper();
  std::vector<std::pair<double, NopayQuizExit>> keyed;
  keyed.reserve(exits.size());
  // The distance is worked out once per exit here rather than in each comparison. Sorting by this
  // key alone lets the incoming order, such as that of nopayQuizOrder, decide ties.
  for (const auto& e : exits) keyed.emplace_back(distanceKey(wanted, e), e);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NopayQuizExit> out;
  out.reserve(keyed.size());
  for (auto& [key, e] : keyed) out.push_back(std::move(e));
  return out;
}

std::optional<NopayQuizExit> nopayTestExitFor(const QString& country,
                                              const std::vector<NopayQuizExit>& exits) {
  if (exits.empty()) return std::nullopt;
  const QString wanted = country.toUpper();
  // An exit in the country itself wins outright; if there are several, the first in the given
  // order is taken, whatever its time.
  for (const auto& e : exits)
    if (e.country.toUpper() == wanted) return e;
  const NopayQuizExit* best = nullptr;
  double bestKm = kFar;
  for (const auto& e : exits) {
    const double km = nopayCountryDistanceKm(wanted, e.country).value_or(kFar);
    // An unknown distance equals kFar and so never passes the first test, leaving `best` null if
    // no distance is known. At equal distance the shorter time wins: 500 km at 80 ms gives way to
    // 500 km at 60 ms.
    if (km < bestKm || (best && km == bestKm && timeKey(e) < timeKey(*best))) {
      best = &e;
      bestKm = km;
    }
  }
  if (best) return *best;
  // No distance was known for any exit, so the fastest one stands in, or the first if none was
  // measured.
  best = &exits.front();
  for (const auto& e : exits)
    if (timeKey(e) < timeKey(*best)) best = &e;
  return *best;
}

NopayB5Plan nopayPlanB5(const NopayQuizAnswers& answers, const NopayQuizMeasure& measure) {
  NopayB5Plan p;
  p.exits = nopayQuizOrder(answers, measure);
  if (!p.exits.empty()) p.top = p.exits.front();
  p.pairPossible = measure.pairAvailable && measure.entryCount > 0;
  const bool country = answers.purpose == NopayQuizPurpose::country;
  // Looking at the top exit is enough, because the order puts the wanted country's own exits
  // first. If FR is wanted and DE comes out on top, FR has no exit here. The code serves as the
  // name when no name is known.
  if (country && answers.countryWanted && p.top &&
      p.top->country.toUpper() != answers.countryWanted->toUpper())
    p.wantedMissing =
        answers.countryWantedName.isEmpty() ? *answers.countryWanted : answers.countryWantedName;
  // Pair only means that no single exit was measured at all, not that the pair is merely
  // preferred.
  p.pairOnly = p.pairPossible && !p.top;
  for (const auto& e : p.exits) p.exitIds.push_back(e.cid);
  if (p.pairPossible) {
    p.pairExitCountry = measure.pairExitCountry;
    p.pairExitName = measure.pairExitName;
  }
  if (country) {
    p.wantedCountry = answers.countryWanted;
    p.wantedName = answers.countryWantedName;
  }
  return p;
}

// A pair uses its own exit country, whatever the user wished for. For a single exit the wish comes
// before the top exit, and a skipped quiz does not let the top exit fix the country.
std::optional<QString> NopayB5Plan::exitCountryFor(bool pair, bool skipped) const {
  if (pair) {
    if (pairExitCountry.isEmpty()) return std::nullopt;
    return pairExitCountry.toUpper();
  }
  if (wantedCountry && !wantedCountry->isEmpty()) return wantedCountry->toUpper();
  if (!skipped && top && !top->country.isEmpty()) return top->country.toUpper();
  return std::nullopt;
}

NopayPickPlan NopayB5Plan::pickPlan(const NopayQuizAnswers& answers, bool pair,
                                    bool skipped) const {
  NopayPickPlan plan;
  plan.exitCountry = exitCountryFor(pair, skipped);
  // Without a fixed country the quiz order stands. Otherwise the exits are sorted again by
  // nearness to it, with the quiz order still deciding ties.
  if (!plan.exitCountry) {
    plan.orderCids = exitIds;
  } else {
    for (const auto& e : nopayNearestFirst(*plan.exitCountry, exits))
      plan.orderCids.push_back(e.cid);
  }
  plan.pair = pair;
  plan.quiz = answers.toJson();
  // A skipped answer leaves localDirect unset, which keeps it apart from a plain no.
  if (answers.direct == NopayQuizDirect::yes) plan.localDirect = true;
  if (answers.direct == NopayQuizDirect::no) plan.localDirect = false;
  // Follows the same order of choice as exitCountryFor, so the name belongs to the country chosen
  // there.
  if (plan.exitCountry) {
    if (pair)
      plan.exitName = pairExitName;
    else if (wantedCountry && !wantedCountry->isEmpty())
      plan.exitName = wantedName;
    else if (top)
      plan.exitName = top->countryName;
  }
  return plan;
}

NopayPickPlan nopaySkipPlan(const NopayQuizAnswers& answers,
                            const std::optional<NopayQuizMeasure>& measure) {
  // Before the measurement arrives, an empty one stands in: the plan then has no exit order and no
  // top, but still carries the answers and any wanted country.
  return nopayPlanB5(answers, measure.value_or(NopayQuizMeasure{})).pickPlan(answers, false, true);
}

NopayQuizAnswers nopaySkippedAnswers(const NopayQuizAnswers& answers, int question,
                                     bool entryAsked) {
  NopayQuizAnswers a = answers;
  a.skippedAt = question;
  // Tells an entry question passed over from one that never applied; a yes or no given earlier is
  // kept.
  if (entryAsked && a.entry == NopayQuizEntry::notAsked) a.entry = NopayQuizEntry::skipped;
  return a;
}

NopayQuizSession::NopayQuizSession() {
  clock_.start();
}

void NopayQuizSession::markStarted(NopayQuizStarted record) {
  // A start that comes after the signal was completed, for instance by end(), is dropped whole, so
  // `started` never disagrees with what the waiters got.
  if (started_->isCompleted()) return;
  started = record;
  started_->complete(std::move(record));
}

std::shared_ptr<NopayQuizSession::Planned> NopayQuizSession::waitForPlan(
    const NopayPickMeasurement&, NopayQuizMeasure quizMeasure) {
  measure = quizMeasure;
  // Releases anyone still waiting for the start, with the stored record or with none if no start
  // was marked.
  started_->complete(started);
  measured_->complete(std::move(quizMeasure));
  return planned_;
}

void NopayQuizSession::submit(NopayPickPlan submitted) {
  // Keeps the first plan, to match the signal, which also ignores a second one.
  if (!plan) plan = submitted;
  planned_->complete(std::move(submitted));
}

// Waiters for the plan get none. After a submit this changes nothing for them, as their signal is
// already complete.
void NopayQuizSession::cancel() {
  planned_->complete(std::nullopt);
  end();
}

// Releases the start and measure waiters but leaves the plan's signal open, so a plan can still be
// submitted.
void NopayQuizSession::end() {
  started_->complete(std::nullopt);
  measured_->complete(std::nullopt);
}

}  // namespace tolvan::nopay
