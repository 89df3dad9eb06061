#pragma once

// The server's budgets for one pick and its probe settings, read from the
// start answer's "pick" object; every key falls back to its own default.

#include <chrono>
#include <cstddef>
#include <optional>

#include "app/features/nopay/models/nopay_json.h"
#include "app/features/nopay/models/nopay_words.h"

namespace tolvan::nopay {

struct NopayProbeSpec {
  // A server's "tries" is held to this, so one probe stays within a small part of the budget.
  static constexpr std::int64_t kMaxTries = 4;
  // The candidates of each kind that a pick measures; the server's further ones are left out.
  static constexpr std::size_t kMaxCandidates = 16;

  std::int64_t port = 22;
  std::chrono::milliseconds timeout{2000};
  std::int64_t tries = 2;
  std::int64_t enough = 3;
  std::chrono::milliseconds grace{650};

  static NopayProbeSpec fromJson(const Json* j);
  NopayProbeSpec copyWith(std::chrono::milliseconds timeoutMs) const {
    NopayProbeSpec s = *this;
    s.timeout = timeoutMs;
    return s;
  }
};

struct NopayPickBudgets {
  std::chrono::seconds budget{45}, singleBudget{15}, pairBudget{25}, setupBudget{6};
  NopayProbeSpec probe;
  std::chrono::milliseconds connectSingle{2000}, connectPair{4000};
  std::chrono::milliseconds tunnelSingle{6000}, tunnelPair{8000};
  std::chrono::milliseconds checkTimeout{3000};
  std::optional<std::chrono::milliseconds> checkTimeoutPair;
  std::chrono::milliseconds switchTimeout{2000};

  static NopayPickBudgets fromJson(const std::optional<Json>& pick);
  std::chrono::milliseconds connectTimeout(NopayMode mode) const {
    return mode == NopayMode::pair ? connectPair : connectSingle;
  }
  std::chrono::milliseconds tunnelTimeout(NopayMode mode) const {
    return mode == NopayMode::pair ? tunnelPair : tunnelSingle;
  }
  std::chrono::milliseconds checkTimeoutFor(NopayMode mode) const;
  std::chrono::milliseconds pairConnectTimeout() const {
    return std::min<std::chrono::milliseconds>(connectPair, std::chrono::seconds(15));
  }
};

// The network type word of start and connect requests.
QString networkForStart(const std::optional<QString>& word);

}  // namespace tolvan::nopay
