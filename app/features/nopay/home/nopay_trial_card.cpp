#include "app/features/nopay/home/nopay_trial_card.h"

#include <QColor>

#include "app/utils/tv_device.h"

namespace tolvan::nopay {

namespace {
QString detailKind(NopayDetailLine::Kind kind) {
  switch (kind) {
    case NopayDetailLine::Kind::countrySwitch:
      return QStringLiteral("switch");
    case NopayDetailLine::Kind::link:
      return QStringLiteral("link");
    case NopayDetailLine::Kind::text:
      break;
  }
  return QStringLiteral("text");
}
}  // namespace

QVariantMap NopayTrialCard::model() const {
  const NopayCardContent c = content();
  QVariantMap m{{"key", QStringLiteral("nopay-trial-card")},
                {"accent", QColor::fromRgba(c.accent)},
                {"icon", c.icon},
                {"busy", c.busy},
                {"title", c.title},
                {"status", c.status.value_or(QString())},
                {"statusColor", QColor::fromRgba(c.statusColor.value_or(c.accent))},
                {"action", c.action.value_or(QString())},
                // A failed check sends the whole card to the change of country.
                {"failedTap", view.firstFailed().has_value()},
                {"tv", services::TvDevice::isTv()}};
  if (const std::optional<NopayDetailLine> line = nopayDetailLine(c, view.stage)) {
    m.insert("detail", QVariantMap{{"kind", detailKind(line->kind)},
                                   {"text", line->text},
                                   {"linkLabel", line->linkLabel},
                                   {"from", line->from},
                                   {"to", line->to}});
  }
  return m;
}

}  // namespace tolvan::nopay
