// The interaction counters and the rate-limited interaction records.

#include <QDateTime>

#include "app/services/client_diagnostics.h"

namespace tolvan::services {

namespace {
constexpr int kPerSecond = 20;
constexpr int kPerHour = 5000;
constexpr int kScreenLimit = 120;

// The counts belong to `screen`, so they must be flushed before it changes. The windows start at
// -1, which no current clock value produces, so the first record opens both.
struct Interactions {
  QString screen;
  std::map<std::pair<QString, QString>, int> counts;  // in first-seen order is not needed
  qint64 secondWindow = -1;
  int inSecond = 0;
  qint64 hourWindow = -1;
  int inHour = 0;
};

Interactions& state() {
  static Interactions s;
  return s;
}

}  // namespace

void ClientDiagnostics::flushInteractionCounts() {
  Interactions& s = state();
  // Passed as an explicit field, which takes precedence over the screen that context() adds to the
  // event.
  const std::string screen = ClientDiagnostics::text(s.screen, kScreenLimit).toStdString();
  for (const auto& [key, count] : s.counts) {
    ClientDiagnostics::record("ui_interaction", {{"screen", screen},
                                                 {"kind", key.first.toStdString()},
                                                 {"action", key.second.toStdString()},
                                                 {"aggregated", true},
                                                 {"occurrence_count", count}});
  }
  s.counts.clear();
}

std::function<qint64()>& ClientDiagnostics::interactionClock() {
  static std::function<qint64()> clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
  return clock;
}

void ClientDiagnostics::countInteraction(const QString& kind, const QString& action) {
  ++state().counts[{kind, action}];
}

void ClientDiagnostics::recordInteraction(const std::map<QString, QString>& interaction) {
  // A missing or empty value counts as "unknown", so it still has a counter.
  auto field = [&](const char* name) {
    const auto it = interaction.find(QString::fromLatin1(name));
    return it == interaction.end() || it->second.isEmpty() ? QStringLiteral("unknown") : it->second;
  };
  Interactions& s = state();
  const qint64 now = interactionClock()();
  // Two fixed windows of the wall clock: the current second and the current hour.
  if (now / 1000 != s.secondWindow) {
    s.secondWindow = now / 1000;
    s.inSecond = 0;
  }
  if (now / 3600000 != s.hourWindow) {
    s.hourWindow = now / 3600000;
    s.inHour = 0;
  }
  // The 21st interaction within one second is only counted and goes out later as part of an
  // aggregate. It leaves both totals alone, so the hourly allowance is spent only on detailed
  // records.
  if (s.inSecond >= kPerSecond || s.inHour >= kPerHour) {
    countInteraction(field("kind"), field("action"));
    return;
  }
  ++s.inSecond;
  ++s.inHour;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // Passes on every entry of the map, not just the kind and action used for counting.
  for (const auto& [key, value] : interaction) fields[key.toStdString()] = value.toStdString();
  record("ui_interaction", std::move(fields));
}

void ClientDiagnostics::setScreen(const QString& name) {
  // Setting the same screen again leaves its counters running.
  if (name == state().screen) return;
  // Has to come before the assignment, because the flush labels the counts with the screen still
  // stored.
  flushInteractionCounts();
  state().screen = name;
}

QString ClientDiagnostics::screen() {
  return state().screen;
}

void ClientDiagnostics::resetInteractionsForTesting() {
  state() = Interactions{};
}

}  // namespace tolvan::services
