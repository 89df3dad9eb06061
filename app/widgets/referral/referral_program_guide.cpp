/*
 * Turns a referral summary into the ordered list of paragraphs that make up the guide. Fixed
 * opening texts come first, then a block for each level, then the closing rules on rates and
 * payout. One switch, twoRate, picks the wording throughout and adds a paragraph. With three
 * levels, one of them current, the list has 12 paragraphs, or 13 in the two-rate form.
 */
#include "app/widgets/referral/referral_program_guide.h"

#include <QVariantMap>
#include <algorithm>

#include "app/localization/translations.h"

namespace tolvan::app {

namespace {

QVariantMap paragraph(QString text, int gap, bool bold = false, bool accent = false) {
  return {{"text", text}, {"bold", bold}, {"accent", accent}, {"gap", gap}};
}

QString percentOf(std::int64_t bps) {
  return QString::fromStdString(models::referral::percent(bps));
}

}  // namespace

QVariantList referralGuideParagraphs(const models::ReferralSummary& summary) {
  const bool twoRate = summary.firstPaymentRateBps > 0;
  QVariantList out;
  out << paragraph(app::tr(QStringLiteral("referral_guide_invite")), 0);
  out << paragraph(app::tr(QStringLiteral("referral_guide_count")), 16);
  if (twoRate)
    out << paragraph(app::tr(QStringLiteral("referral_guide_first"),
                             {{"rate", percentOf(summary.firstPaymentRateBps)}}),
                     16);
  out << paragraph(app::tr(QStringLiteral("referral_guide_levels")), 16);
  // Sorted as a copy, since the summary is const. The stable sort keeps levels with equal minCount
  // in their given order.
  std::vector<models::ReferralTier> tiers = summary.tiers;
  std::stable_sort(tiers.begin(), tiers.end(),
                   [](const auto& a, const auto& b) { return a.minCount < b.minCount; });
  const QString suffix = twoRate ? QStringLiteral("_repeat") : QString();
  bool firstBlock = true;
  for (const models::ReferralTier& tier : tiers) {
    // The first block keeps the 16 of the paragraphs before it and later ones stand 12 apart;
    // lines inside a block are 2 apart, which holds them together.
    out << paragraph(app::tr(QStringLiteral("referral_tier_badge"), {{"level", QString::number(tier.level)}}),
                     firstBlock ? 16 : 12, true);
    firstBlock = false;
    // A level needing no friends has its own text. In the two-rate form the key gains the suffix,
    // as in "referral_guide_start_repeat".
    const QString key = (tier.minCount == 0 ? QStringLiteral("referral_guide_start")
                                            : QStringLiteral("referral_guide_threshold")) +
                        suffix;
    out << paragraph(app::tr(key, {{"count", QString::number(tier.minCount)},
                                   {"rate", percentOf(tier.rateBps)}}),
                     2);
    if (tier.level == summary.tier)
      out << paragraph(app::tr(QStringLiteral("referral_guide_current")), 2, false, true);
  }
  out << paragraph(app::tr(twoRate ? QStringLiteral("referral_guide_rate_v2")
                                   : QStringLiteral("referral_guide_rate")),
                   16);
  // The amount has two decimals and a dot whatever the locale: 20 gives "20.00 USD".
  out << paragraph(
      app::tr(QStringLiteral("referral_guide_money"),
              {{"days", QString::number(summary.holdDays)},
               {"minimum", QString::number(summary.minPayout, 'f', 2) + QStringLiteral(" USD")}}),
      16);
  return out;
}

}  // namespace tolvan::app
