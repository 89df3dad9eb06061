#pragma once

// The result of one run of the trial's checks through the tunnel: per
// category ok or not, how long, and the words the server and the events
// take.

#include <QString>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "app/features/nopay/events/nopay_feed.h"
#include "app/features/nopay/models/nopay_words.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

enum class NopayCheckRunKind { initial, afterSwitch, change };
QString wireWord(NopayCheckRunKind kind);
// The category's key in event properties ("ru_direct" for local direct).
QString eventKey(NopayCheckCategory category);

struct NopayCheckResult {
  bool ok = false;
  std::int64_t ms = 0;
  std::optional<QString> err;
  Json toJson() const;
};

struct NopayCheckRun {
  NopayCheckRunKind kind = NopayCheckRunKind::initial;
  QString via = QStringLiteral("tunnel");
  std::int64_t ms = 0;
  std::vector<std::pair<NopayCheckCategory, NopayCheckResult>> results;
  std::optional<std::int64_t> mbps;

  const NopayCheckResult* result(NopayCheckCategory category) const;
  Json eventProps() const;
  Json confirmChecks() const;
  std::vector<NopayCheckCategory> failed() const;
  bool passesPick() const;
  bool passesPickFor(NopayMode mode) const;
};

// What runs checks for the picker and the engine.
class NopayCheckRunner {
 public:
  virtual ~NopayCheckRunner() = default;
  virtual async::Task<NopayCheckRun> run(NopayCheckRunKind kind, std::chrono::milliseconds timeout,
                                         bool settle = false) = 0;
};

}  // namespace tolvan::nopay
