/*
 * Computes the prices, discounts and savings that the selling screens show, and builds their
 * labels. The referral bonus and the shared discount are worked out in whole cents, so that sums
 * compare exactly; plan savings stay in reals, and bestSavingTerm therefore compares them with a
 * tolerance. Most money functions first rule out NaN, infinities and amounts not above zero, and
 * then answer none, zero or "0". The label functions take their words from the translations.
 */
#include "app/models/checkout_money.h"

#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "app/localization/plural_form.h"
#include "app/localization/translations.h"

namespace tolvan::utils {
namespace {

std::int64_t cents(double amount) {
  // Rounds instead of cutting, because a product such as 19.99 * 100 can land just below 1999.
  return static_cast<std::int64_t>(std::llround(amount * 100));
}

bool positive(double v) {
  return std::isfinite(v) && v > 0;
}

}  // namespace

std::optional<std::string> rubFromUsd(double usd, double rate) {
  if (!positive(usd) || !positive(rate)) return std::nullopt;
  const double product = usd * rate;
  // Checked before llround, whose result is unspecified when the value does not fit in 64 bits.
  if (product >= 9e18) return std::nullopt;
  const std::string digits = std::to_string(std::llround(product));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in wherever the digits still to come are a multiple of three: in 1234567
    // that is before the 2 and before the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u202F";
    out += digits[i];
  }
  return out + "\u00A0\u20BD";
}

double referralBonusAmount(bool useBonus, double balance, double total) {
  if (!useBonus || !std::isfinite(balance) || !std::isfinite(total)) return 0;
  const std::int64_t b = std::max<std::int64_t>(cents(balance), 0);
  const std::int64_t t = std::max<std::int64_t>(cents(total), 0);
  if (b >= t) return static_cast<double>(t) / 100;
  // With a balance of 9.50 and a total of 10.00 this is min(950, 900), so 9.00 comes from the
  // bonus and 1.00 stays to pay. For a total under 1.00 that the balance does not cover, the inner
  // maximum gives 0 and no bonus is used.
  const std::int64_t partial = std::min(b, std::max<std::int64_t>(t - 100, 0));
  return static_cast<double>(partial) / 100;
}

std::optional<int> sharedDiscountPercent(const std::vector<std::pair<double, double>>& pairs) {
  std::optional<std::int64_t> smallest;
  for (const auto& [full, shared] : pairs) {
    if (!positive(full) || !positive(shared) || shared >= full) continue;
    const std::int64_t c = cents(full), d = cents(shared);
    // Prices that differ by less than a cent can round to the same value, so the saving is tested
    // again in cents.
    if (c <= 0 || d <= 0 || d >= c) continue;
    // This is 100 * (c - d) / c plus one half, in integers. For 10.00 and 8.75 it is 26000 / 2000
    // = 13, the 12.5 percent rounded up.
    const std::int64_t percent = (201 * c - 200 * d) / (2 * c);
    if (!smallest || percent < *smallest) smallest = percent;
  }
  // One saving pair that rounds to 0 percent is enough to give none, however much the other pairs
  // save.
  if (!smallest || *smallest < 1) return std::nullopt;
  return static_cast<int>(*smallest);
}

std::string formatMoneyFloor(double amount) {
  if (!std::isfinite(amount) || amount <= 0) return "0";
  // The small addend makes up for binary fractions: 0.29 * 100 comes out just under 29 and would
  // otherwise be floored to 28.
  const auto c = static_cast<std::int64_t>(std::floor(amount * 100 + 0.000001));
  const std::int64_t whole = c / 100, rest = c % 100;
  if (rest == 0) return std::to_string(whole);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(whole),
                static_cast<long long>(rest));
  return buf;
}

std::string twoDecimals(double amount) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", amount);
  return buf;
}

std::string dollars(double amount) {
  return "$" + twoDecimals(amount);
}

std::optional<PlanSaving> planSaving(const PlanTerm& term) {
  if (term.months <= 1 || !term.total || !positive(*term.total) || !term.monthlyBase ||
      !positive(*term.monthlyBase)) {
    return std::nullopt;
  }
  const double full = *term.monthlyBase * term.months;
  if (*term.total >= full) return std::nullopt;
  // Floored, so the shown percent does not exceed the real one. Twelve months at 12 are 144; a
  // total of 100 saves 30.6 percent and shows 30. A saving under one percent counts as none.
  const int percent = static_cast<int>(std::floor((1 - *term.total / full) * 100));
  if (percent <= 0) return std::nullopt;
  return PlanSaving{*term.total / term.months, percent};
}

std::optional<std::size_t> bestSavingTerm(const std::vector<PlanTerm>& terms) {
  std::optional<std::size_t> best;
  double bestPrice = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto saving = planSaving(terms[i]);
    if (!saving) continue;
    const double p = saving->perMonth;
    const bool better =
        !best || p < bestPrice - 0.0001 ||
        (std::fabs(p - bestPrice) <= 0.0001 && terms[i].months > terms[*best].months);
    if (better) {
      best = i;
      bestPrice = p;
    }
  }
  return best;
}

QString planDurationLabel(int months) {
  return app::trPlural(QStringLiteral("qel_duration.month"), months);
}

QString slotCountLabel(int count) {
  return app::trPlural(QStringLiteral("recurring_slots"), count);
}

QString slotSourceLabel(const models::SubscriptionSlotSource& source) {
  if (source.managedBy == "apple") return app::tr(QStringLiteral("slot_source_apple"));
  if (source.managedBy == "google") return app::tr(QStringLiteral("slot_source_google"));
  return app::tr(QStringLiteral("slot_source_gateway"),
                 {{QStringLiteral("id"), QString::number(source.recurringId)}});
}

QString describeFreeSlots(const models::SubscriptionSlots& slots) {
  QStringList lines;
  for (const auto& source : slots.withFreeSlots()) {
    lines << app::tr(QStringLiteral("slot_source_free"),
                     {{QStringLiteral("name"), slotSourceLabel(source)},
                      {QStringLiteral("count"), QString::number(source.free)}});
  }
  return lines.join(QLatin1Char('\n'));
}

std::string sharedTariffDisplayLabel(const std::string& label, bool isShared) {
  if (!isShared) return label;
  const auto first = label.find_first_not_of(" \t\r\n");
  const auto last = label.find_last_not_of(" \t\r\n");
  // The surrounding spaces are ignored only for the comparison; a label that does not match is
  // returned with them.
  if (first != std::string::npos && label.substr(first, last - first + 1) == "SHARED VPN") {
    return "SHARED";
  }
  return label;
}

ColumnPadding checkoutColumnPadding(double windowWidth) {
  ColumnPadding p;
  // At a width of 752 the formula gives 16, the default padding, so the column does not jump when
  // the window grows past it.
  if (windowWidth > 752) p.left = p.right = (windowWidth - 720) / 2;
  return p;
}

}  // namespace tolvan::utils
