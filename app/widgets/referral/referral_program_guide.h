#pragma once

// The referral guide's expanded text: how inviting works, one block per level
// (sorted by the number of friends it needs) and when money can be taken.
// The two-rate form (a first-payment rate above 0) has texts of its own.

#include <QVariantList>

#include "app/models/referral.h"

namespace tolvan::app {

// Paragraphs {text, bold, accent, gap}; `gap` is the space above, in units.
QVariantList referralGuideParagraphs(const models::ReferralSummary& summary);

}  // namespace tolvan::app
