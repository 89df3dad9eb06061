#include "app/features/nopay/home/nopay_home_rows.h"

#include <QStringList>
#include <algorithm>

#include "app/features/nopay/flow_bc/nopay_bc_card.h"
#include "app/features/nopay/ui/nopay_tr.h"

namespace tolvan::nopay {

QVariantMap NopayStartRow::model() const {
  return {{"key", QStringLiteral("nopay-start-row")},
          {"title", title.value_or(npTr("start_button"))},
          {"caption", caption.value_or(npTr("start_caption",
                                            {{"minutes", QString::number(minutes)}}))},
          {"icon", icon.value_or(QStringLiteral("bolt_rounded"))}};
}

namespace {
bool named(const NopayPlace& place) {
  return !place.countryName.isEmpty() || !place.cityName.isEmpty();
}
}  // namespace

QVariantMap NopayTrialLocationRow::model() const {
  const bool picking = view.stage == NopayHomeStage::picking;
  NopayPlace place = view.exitPlace;
  // While picking, the pick's exit stands in until the test names its own.
  if (picking && !named(place)) place = view.pick.exitPlace.value_or(NopayPlace{});
  QString details;
  if (view.entryPlace && !view.entryPlace->cityName.isEmpty())
    details = npTr("row_entry", {{"city", view.entryPlace->cityName}});
  QString trailing;
  if (picking) {
    trailing = npTr("row_minutes", {{"minutes", QString::number(view.minutes)}});
  } else if (std::optional<QString> tail = nopayBcRowTail(view)) {
    trailing = *tail;
  } else if (view.localEnd) {
    trailing = npTr("row_until", {{"time", npClock(*view.localEnd)}});
  }
  return {{"key", QStringLiteral("nopay-trial-row")},
          {"title", place.countryName.isEmpty() ? npTr("row_picking_title") : place.countryName},
          {"subtitle", place.cityName},
          {"details", details},
          {"trailing", trailing},
          {"flag", place.countryCode.size() == 2 ? place.countryCode.toLower() : QString()},
          {"split", view.directRouting},
          {"leading", QStringLiteral("assets/images/buttons/checkmark_fill.png")},
          {"gear", QStringLiteral("assets/images/buttons/home/settings.png")},
          {"height", 55}};
}

QVariantMap nopaySignedInHeading(const NopayHomeView& view) {
  QStringList parts;
  if (!view.exitPlace.cityName.isEmpty()) parts << view.exitPlace.cityName;
  if (view.isPair())
    parts << npTr("row_entry", {{"city", view.entryPlace->cityName}});
  return {{"title", view.exitPlace.countryName}, {"line", parts.join(QStringLiteral(" · "))}};
}

double NopayProtocolPill::width(double labelWidth, double itemWidth, double screenWidth) {
  const double natural = std::max(labelWidth + 34 + 12 + 14 + itemWidth + 8 + 22 + 16, 284.0);
  return std::min(natural, screenWidth - 32);
}

}  // namespace tolvan::nopay
