#pragma once

// What the free tier's cards show, worked out from the tier's records: the
// problem card's actions, the facts block, the upsell card, the plan
// comparison, the period and unavailable cards and the home strip. The QML
// components lay these out; they decide nothing themselves.

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "app/models/free_vpn_capabilities.h"
#include "app/widgets/free/free_texts.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The problem card's actions, in order, among those whose callback is given:
// "takeover", "sign_in", "shared", "compare", "retry". No error: none.
QStringList freeProblemActions(const std::optional<QString>& reason, const QStringList& given);

// {chips, speedNote, periodNote, fairUse}.
QVariantMap freeFactsView(const FreeLimits& limits);

// {badge, title, text, actions: [{key, label, primary}]}; `onTrial` and
// `onCompare` say which callbacks the caller gives.
QVariantMap freeUpsellCardView(const std::optional<models::FreeUpsell>& upsell, int speedMbps,
                               bool onTrial, bool onTryShared, bool onCompare);

// Rows of the comparison: [{label, free, shared, personal}].
QVariantList freeComparisonRows(const FreeLimits& limits,
                                const std::optional<QString>& sharedPrice = std::nullopt,
                                const std::optional<QString>& personalPrice = std::nullopt);
// The table form at 440 points or more; the stacked form below.
inline bool freeComparisonWide(double width) { return width >= 440; }
// The pre-connect offer's {title, badge, body, continueText}.
QVariantMap freePreOfferView(const FreeLimits& limits);

struct FreePeriodState {
  bool unlocked = false;
  bool expiring = false;
  long long total = 30;
  long long left = 30;
  double progress = 0.08;
};
FreePeriodState freePeriodState(const models::FreeVpnLimits& limits);
// {state, badge, status, progress, body, route, referral, sharedLabel, personalLabel, actions}.
QVariantMap freePeriodCardView(const models::FreeVpnLimits& limits,
                               const std::optional<models::FreeUpsell>& upsell,
                               const QString& routeLabel);
// {expired, badge, title, reason, route, hint, sharedLabel, seePaidLabel}.
QVariantMap freeUnavailablePanelView(const models::FreeVpnCapabilities* caps,
                                     const std::optional<models::FreeUpsell>& upsell,
                                     const QString& routeLabel);
// The home screen's one-line upgrade text, in Russian for "ru", else English.
QString freeHomeStripText(const std::optional<models::FreeVpnLimits>& limits,
                          const std::optional<models::FreeUpsell>& upsell, bool trialOffered,
                          const QString& languageCode);

// The terms of use for the UI language, in the system browser; never fails.
async::Task<> openFreeTerms();
QString freeTermsAddress(const QString& languageCode);

}  // namespace tolvan::app
