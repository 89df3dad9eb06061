// The small money and label rules of the selling screens. Amounts are reals
// in the currency's main unit unless a name says minor units (cents).

#pragma once

#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/subscription_slots.h"

namespace tolvan::utils {

// Rouble estimate of a dollar price: digits grouped by U+202F, then U+00A0
// and the rouble sign; none unless both are finite and above 0.
std::optional<std::string> rubFromUsd(double usd, double rate);

// The part of `total` (dollars) paid from the referral balance: all of it
// when the balance covers it, else at most what leaves 1.00 to pay in cash.
double referralBonusAmount(bool useBonus, double balance, double total);

// The smallest percent saved over (full, shared) price pairs, rounded half
// up in whole cents; none when no pair saves or the smallest is below 1.
std::optional<int> sharedDiscountPercent(const std::vector<std::pair<double, double>>& pairs);

// Floor to cents; "12" for a whole amount, else two decimals; "0" for none.
std::string formatMoneyFloor(double amount);

// Exactly two decimals, as "12.30" or "-2.50".
std::string twoDecimals(double amount);
// "$" and the amount with two decimals ("$-2.50" for a negative one).
std::string dollars(double amount);

struct PlanTerm {
  std::optional<double> monthlyBase;
  int months = 0;
  std::optional<double> total;
};
struct PlanSaving {
  double perMonth = 0;
  int percent = 0;
};
std::optional<PlanSaving> planSaving(const PlanTerm& term);
// The plan with the lowest per-month price among those that save; ties within
// 0.0001 go to the longer plan.
std::optional<std::size_t> bestSavingTerm(const std::vector<PlanTerm>& terms);

// "12 months" in the UI language, in the plural form of `months`.
QString planDurationLabel(int months);

// "3 slots" in the UI language, in the plural form of `count`.
QString slotCountLabel(int count);
// Who bills a slot source: the App Store, Google Play, or the gateway's
// subscription with its recurring id.
QString slotSourceLabel(const models::SubscriptionSlotSource& source);
// One line per source with free slots ("<source>: 2 free"); empty when none.
QString describeFreeSlots(const models::SubscriptionSlots& slots);

// "SHARED" for the shared tier's "SHARED VPN", else the label unchanged.
std::string sharedTariffDisplayLabel(const std::string& label, bool isShared);

struct ColumnPadding {
  double left = 16, top = 16, right = 16, bottom = 16;
};
// Centres a 720-wide column on windows wider than 752.
ColumnPadding checkoutColumnPadding(double windowWidth);

}  // namespace tolvan::utils
