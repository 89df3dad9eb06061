#pragma once

// Flow B's quiz: its answers, what the start and the picker's measurement
// tell it, and the pure rules that order the exits, choose single or pair and
// build the plan the picker receives. The session hands these between flow B,
// the B/C live state and the quiz page.

#include <QElapsedTimer>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/pick/nopay_pick_plan.h"
#include "platform/async/completer.h"

namespace tolvan::nopay {

enum class NopayQuizPurpose { foreignAny, country, speed };
enum class NopayQuizDirect { yes, no, skipped };
enum class NopayQuizNet { mobile, wifi, both, skipped };
enum class NopayQuizEntry { yes, no, skipped, notAsked };
QString wireWord(NopayQuizPurpose v);
QString wireWord(NopayQuizDirect v);
QString wireWord(NopayQuizNet v);
QString wireWord(NopayQuizEntry v);

struct NopayQuizAnswers {
  std::optional<NopayQuizPurpose> purpose;
  std::optional<QString> countryWanted;
  QString countryWantedName;
  NopayQuizDirect direct = NopayQuizDirect::skipped;
  NopayQuizNet net = NopayQuizNet::skipped;
  NopayQuizEntry entry = NopayQuizEntry::notAsked;
  std::optional<int> skippedAt;

  // Each field given replaces its own; none leaves it as it is.
  struct Changes {
    std::optional<NopayQuizPurpose> purpose;
    std::optional<QString> countryWanted;
    std::optional<QString> countryWantedName;
    std::optional<NopayQuizDirect> direct;
    std::optional<NopayQuizNet> net;
    std::optional<NopayQuizEntry> entry;
    std::optional<int> skippedAt;
  };
  NopayQuizAnswers copyWith(const Changes& c) const;
  // "country:<code>", "speed" or "foreign_any".
  QString purposeWire() const;
  // The six keys the trial API takes as "quiz", absent ones as null.
  Json toJson() const;
  bool operator==(const NopayQuizAnswers&) const = default;
};

struct NopayQuizExit {
  QString cid, country, countryName;
  std::int64_t ms = 0;  // 0: not measured
  std::optional<bool> ruOpen;
  bool operator==(const NopayQuizExit&) const = default;
};

struct NopayQuizMeasure {
  std::vector<NopayQuizExit> exits;
  int entryCount = 0;
  bool pairAvailable = false;
  QString homeCountry, pairExitName, pairExitCountry;
};

struct NopayQuizStarted {
  QString homeCountry, homeCountryName, directCountry, directCountryName, network;
  int minutes = 15;
  std::vector<NopayQuizExit> exits;
  QString entryCountry, entryCountryName, entryCity;
  // The pair's entry lies in the user's own country.
  bool entryHome() const;
};

struct NopayB5Plan {
  std::optional<NopayQuizExit> top;
  bool pairPossible = false;
  bool pairOnly = false;
  std::optional<QString> wantedMissing;
  std::vector<QString> exitIds;
  std::vector<NopayQuizExit> exits;
  QString pairExitCountry, pairExitName;
  std::optional<QString> wantedCountry;
  QString wantedName;

  std::optional<QString> exitCountryFor(bool pair, bool skipped) const;
  NopayPickPlan pickPlan(const NopayQuizAnswers& answers, bool pair, bool skipped = false) const;
};

// Measured exits in the order the answers ask for. Unmeasured exits (ms 0)
// come after measured ones wherever the time decides, in their input order.
std::vector<NopayQuizExit> nopayQuizOrder(const NopayQuizAnswers& answers,
                                          const NopayQuizMeasure& measure);
// The exits by nearness to a country, its own exits first; ties keep their order.
std::vector<NopayQuizExit> nopayNearestFirst(const QString& country,
                                             const std::vector<NopayQuizExit>& exits);
// The exit a test aimed at a country would use; none for no exits.
std::optional<NopayQuizExit> nopayTestExitFor(const QString& country,
                                              const std::vector<NopayQuizExit>& exits);
NopayB5Plan nopayPlanB5(const NopayQuizAnswers& answers, const NopayQuizMeasure& measure);
NopayPickPlan nopaySkipPlan(const NopayQuizAnswers& answers,
                            const std::optional<NopayQuizMeasure>& measure);
NopayQuizAnswers nopaySkippedAnswers(const NopayQuizAnswers& answers, int question,
                                     bool entryAsked);

// One flow-B start's quiz. Each signal completes once; later completions are dropped.
class NopayQuizSession {
 public:
  using Started = async::Completer<std::optional<NopayQuizStarted>>;
  using Measured = async::Completer<std::optional<NopayQuizMeasure>>;
  using Planned = async::Completer<std::optional<NopayPickPlan>>;

  NopayQuizSession();

  const std::shared_ptr<Started>& startedSignal() const { return started_; }
  const std::shared_ptr<Measured>& measureSignal() const { return measured_; }
  const std::shared_ptr<Planned>& planSignal() const { return planned_; }

  void markStarted(NopayQuizStarted started);
  // Keeps the quiz measure, releases the start and measure waiters, and
  // gives the plan's signal.
  std::shared_ptr<Planned> waitForPlan(const NopayPickMeasurement& picked,
                                       NopayQuizMeasure measure);
  void submit(NopayPickPlan plan);
  void cancel();
  void end();
  std::int64_t elapsedMs() const { return clock_.elapsed(); }

  std::optional<NopayQuizMeasure> measure;
  std::optional<NopayQuizAnswers> answers;
  std::optional<NopayPickPlan> plan;
  std::optional<NopayQuizStarted> started;

 private:
  std::shared_ptr<Started> started_ = Started::create();
  std::shared_ptr<Measured> measured_ = Measured::create();
  std::shared_ptr<Planned> planned_ = Planned::create();
  QElapsedTimer clock_;
};

}  // namespace tolvan::nopay
