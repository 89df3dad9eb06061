#pragma once

// The trial API's bases: the regular hosts, regional mirrors and trusted
// doors, ordered and de-duplicated with their kind; and the race that asks
// all of them for "/health" at once and takes the first healthy answer.

#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/features/nopay/doors/nopay_doors.h"
#include "app/features/nopay/models/nopay_words.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayHttp;

struct NopayBase {
  NopayVia via = NopayVia::primary;
  QString url;
  bool operator==(const NopayBase&) const = default;
  QString toString() const;
};

QString trimmedBase(QString url);

class NopayEndpoints {
 public:
  using DoorsProvider = std::function<std::vector<Door>()>;
  using ScopeProvider = std::function<NopayDoorsScope()>;

  struct Fixed {
    QString primary;   // the main API host, "/api"
    QString fallback;  // the second API domain, "/api"
    QString core;      // the core domain, "/__api/api"
    QStringList mirrors;
  };
  NopayEndpoints(Fixed fixed, NopayDoorTrust trust, DoorsProvider doors, ScopeProvider scope,
                 DoorsProvider fallbackDoors);
  // The deployment's hosts over the door list's providers.
  static Fixed deploymentBases();
  static NopayEndpoints over(NopayDoorList& doors, Fixed fixed = deploymentBases());

  std::vector<NopayBase> candidates() const;
  std::vector<NopayBase> regularCandidates() const;
  std::vector<NopayBase> fallbackDoorCandidates() const;

 private:
  std::vector<NopayBase> regular() const;
  std::vector<NopayBase> doorBases(const std::vector<Door>& doors) const;

  Fixed fixed_;
  NopayDoorTrust trust_;
  DoorsProvider doors_;
  ScopeProvider scope_;
  DoorsProvider fallbackDoors_;
};

struct NopayRaceAttempt {
  NopayVia via = NopayVia::primary;
  bool ok = false;
  std::int64_t ms = 0;
  std::optional<QString> errCode;
  Json toJson() const;
};

struct NopayRaceResult {
  std::optional<NopayBase> winner;
  std::vector<NopayRaceAttempt> attempts;
  std::int64_t ms = 0;
  // "nopay_api_race": the winner's kind or "none", ms, the first 8 attempts.
  Json eventProps() const;
};

class NopayApiRace {
 public:
  // Each probe sends with `timeout` and gives up a second later, on the
  // scheduler's timer (the event loop's unless a test gives its own).
  NopayApiRace(NopayHttp& http, const NopayClock& clock,
               std::chrono::milliseconds timeout = std::chrono::seconds(5),
               NopayScheduler* scheduler = nullptr);
  async::Task<NopayRaceResult> run(std::vector<NopayBase> bases);

 private:
  NopayHttp& http_;
  const NopayClock& clock_;
  std::chrono::milliseconds timeout_;
  NopayScheduler& scheduler_;
};

}  // namespace tolvan::nopay
