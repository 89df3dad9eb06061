#include "app/pages/locations/location_tile.h"

#include <QRegularExpression>

#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/services/free_vpn_error.h"

namespace tolvan::app {

namespace {

QString letterOf(const QString& title) {
  const QString trimmed = title.trimmed();
  return trimmed.isEmpty() ? QStringLiteral("?") : trimmed.left(1).toUpper();
}

}  // namespace

QVariantMap LocationTileText::flagMark(const QString& flagCode, const QString& title) {
  if (flagCode.size() == 2) return {{"kind", "flag"}, {"code", flagCode.toLower()}};
  static const QRegularExpression address(QStringLiteral("^\\d"));
  if (address.match(title.trimmed()).hasMatch()) return {{"kind", "server"}};
  return {{"kind", "letter"}, {"letter", letterOf(title)}};
}

QVariantMap LocationTileText::placeFlagMark(const QString& flagCode, const QString& title) {
  if (flagCode.size() == 2) return {{"kind", "flag"}, {"code", flagCode.toLower()}};
  return {{"kind", "letter"}, {"letter", letterOf(title)}};
}

QVariantMap LocationTileText::details(const QString& city, const QString& serviceLabel,
                                      const QString& billing) {
  const QString c = city.trimmed();
  const QString label = serviceLabel.trimmed();
  const QString bill = billing.trimmed();
  QString place = c;
  if (!label.isEmpty()) place = c.isEmpty() ? label : c + QStringLiteral(" · ") + label;
  if (place.isEmpty() && bill.isEmpty()) return {{"visible", false}};
  const QString gap = QStringLiteral("  ·  ");
  if (!place.isEmpty() && !bill.isEmpty() && !label.isEmpty())
    return {{"visible", true}, {"split", true}, {"place", place}, {"billing", bill}};
  QString line = place;
  if (!place.isEmpty() && !bill.isEmpty()) line += gap;
  line += bill;
  return {{"visible", true}, {"split", false}, {"line", line}};
}

QString LocationTileText::headingTitle(const QString& labelTitle, const QString& location) {
  const QString title = labelTitle.trimmed();
  return title.isEmpty() ? location : title;
}

LocationTileText::Caption LocationTileText::serviceCaption(
    const models::ActiveService& service, const models::FreeVpnCapabilities* capabilities) {
  using Tone = Caption::Tone;
  if (!service.isFree()) {
    if (service.ipv4 && !service.ipv4->empty())
      return {QString::fromStdString(*service.ipv4), Tone::dim, {}};
    return {app::tr(QStringLiteral("no_service_data")), Tone::dim, {}};
  }
  if (capabilities != nullptr && !capabilities->ready()) {
    if (capabilities->blockedReason == "free_period_expired")
      return {app::tr(QStringLiteral("free_home_ended_short")), Tone::warning,
              QStringLiteral("free-caption-ended")};
    return {services::FreeVpnError::describeBlocked(capabilities), Tone::warning,
            QStringLiteral("free-caption-paused")};
  }
  const models::FreeVpnLimits* limits =
      capabilities != nullptr && capabilities->limits ? &*capabilities->limits : nullptr;
  if (limits == nullptr)
    return {app::tr(QStringLiteral("free_home_caption_plain")), Tone::free, {}};
  QString text = app::trPlural(QStringLiteral("free_home_caption"), limits->maxClients,
                               {{QStringLiteral("rate"), limits->rateMbps}});
  if (!limits->freeUnlockedByPaid && limits->freeDaysLeft)
    text += QStringLiteral(" · ") + app::tr(QStringLiteral("free_period_days_left"),
                                            {{QStringLiteral("left"), *limits->freeDaysLeft},
                                             {QStringLiteral("total"), limits->periodDays}});
  return {text, Tone::free, {}};
}

QString LocationTileText::toneName(Caption::Tone tone) {
  switch (tone) {
    case Caption::Tone::free:
      return QStringLiteral("free");
    case Caption::Tone::warning:
      return QStringLiteral("warning");
    case Caption::Tone::dim:
      break;
  }
  return QStringLiteral("dim");
}

}  // namespace tolvan::app
