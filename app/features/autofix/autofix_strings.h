#pragma once

// What the repair wizard says about a run: labels and titles of solutions,
// their bodies, tested facts and prices, the rows of the steps card and its
// summary, the phase's header and the progress. Pure functions of the
// records, so that each table can be read against its cases.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/features/autofix/autofix_controller.h"

namespace tolvan::app::autofix_ui {

using models::AutofixKind;
using models::AutofixProbe;
using models::AutofixStep;
using models::AutofixStepKey;
using models::AutofixStepState;

using PlaceNamer = std::function<QString(const AutofixPlace&)>;

// The translation of `key` with positional fields "{0}", "{1}", ...
QString text(const QString& key, const QStringList& args = {});

// The display name of a backend protocol name; an unknown name as it came.
QString protocolLabel(const std::string& name);
bool isOrvix(const AutofixSolution& solution);
// "signin", "extension", "app_location", "busy", "permission", "key" or "generic".
std::string deviceReason(const AutofixSolution& solution);
QString kindTitle(const AutofixSolution& solution, const PlaceNamer& placeName);
// The kind's icon name (KitIcon).
QString kindIcon(AutofixKind kind);
QString kindShort(const AutofixSolution& solution);
QString applyLabel(const AutofixSolution& solution);
QStringList kindBody(const AutofixSolution& solution, const PlaceNamer& placeName,
                     bool fromRussia);
std::optional<QString> testedLabel(const std::string& code, const AutofixSolution& solution,
                                   bool fromRussia);
// A purchase's price for the UI locale (language_COUNTRY, or the language
// alone); the raw price and currency when the amount is unknown or cannot
// be formatted.
QString price(const AutofixPurchase& purchase, const QString& locale);
struct PriceLine {
  QString text;
  bool buy = false;  // the second-location style: a shopping bag, white text
};
std::optional<PriceLine> priceLine(const AutofixSolution& solution, const QString& locale);

// The failure's text; `minutes` the wait of "autofix_too_often".
QString failureText(const std::optional<std::string>& error,
                    const std::optional<std::int64_t>& seconds,
                    const std::optional<AutofixNetworkFacts>& facts);

bool checking(AutofixPhase phase);
double progress(AutofixPhase phase, const std::optional<AutofixState>& state);
QString bodyKey(AutofixPhase phase);
QString severity(AutofixPhase phase);

struct Header {
  QString icon;
  QString accent;  // "#rrggbb"
  QString subtitle;
  QString status;  // empty: none
};
Header header(AutofixPhase phase, const QString& serviceLabel, bool localFix);

// --- The steps.
QString stateColour(AutofixStepState state);
struct LocalRow {
  std::string id;  // "tunnel" or "direct"
  QString title;
  AutofixStepState state;
};
std::vector<LocalRow> localSteps(const std::optional<AutofixNetworkFacts>& facts, bool preparing,
                                 bool settling);
bool russianCities(const AutofixStep* step);
// The server keys the steps card and the summary show.
std::vector<AutofixStepKey> shownKeys(const std::optional<AutofixState>& state);
AutofixStepState stateOf(AutofixStepKey key, const std::optional<AutofixState>& state,
                         bool checking, bool preparing);
QString stepTitle(AutofixStepKey key, const AutofixStep* step);
QString stepShort(AutofixStepKey key);
struct Chip {
  QString label;
  bool ok = false;
  bool operator==(const Chip&) const = default;
};
std::vector<Chip> reachChips(const AutofixStep& step, const QString& label);
QString probeLabel(const AutofixProbe& probe, bool city, bool site);
std::vector<Chip> stepChips(const AutofixStep& step, const QString& label);
AutofixStepState worst(const std::vector<AutofixStepState>& states);
std::optional<AutofixStepState> summaryLocal(const std::optional<AutofixNetworkFacts>& facts,
                                             const std::string& id, bool settling = false);
AutofixStepState summaryState(AutofixStepKey key, const std::optional<AutofixState>& state,
                              const std::optional<AutofixNetworkFacts>& facts);

// The three rows of an apply's progress: the current one is the first while
// applying and the second in every other phase.
int applyCurrentRow(AutofixPhase phase);

}  // namespace tolvan::app::autofix_ui
