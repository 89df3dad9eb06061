/*
 * Turns one load reading into what QML draws: zones, colours, bar widths, chart bars, texts and
 * the key capacity answer. The free functions do the arithmetic, and both the zone lookup and the
 * bar take their limits from shareLoadThresholds, so colours and segment edges agree.
 * ShareLoadView wraps them around a load fixed at construction. Its only state that changes is the
 * typed device count, which feeds capacityAnswer through devicesChanged.
 */
#include "app/widgets/share_load/share_load_view.h"

#include <algorithm>

#include "app/localization/translations.h"

namespace tolvan::app {

using models::ShareLoadZone;

// Red is clamped against the already clamped yellow, which also keeps std::clamp's lower bound
// from passing its upper one. Limits of 90 and 70 come out as 90 and 90, leaving the yellow band
// empty.
ShareLoadThresholds shareLoadThresholds(const models::ShareLoad& load) {
  const std::int64_t yellow = std::clamp<std::int64_t>(load.yellowPct, 0, 100);
  return {yellow, std::clamp<std::int64_t>(load.redPct, yellow, 100)};
}

ShareLoadZone shareLoadZoneOf(const models::ShareLoad& load, std::int64_t pct) {
  const ShareLoadThresholds t = shareLoadThresholds(load);
  // Red is tested first, so when both limits are equal a value on them is red. Limits are
  // inclusive from below: with 60 and 85, 59 is green, 60 yellow and 85 red.
  if (pct >= t.red) return ShareLoadZone::red;
  if (pct < t.yellow) return ShareLoadZone::green;
  return ShareLoadZone::yellow;
}

QColor shareLoadZoneColor(ShareLoadZone zone) {
  switch (zone) {
    case ShareLoadZone::green:
      return QColor(0x6F, 0xD3, 0x9B);
    case ShareLoadZone::yellow:
      return QColor(0xF2, 0xC9, 0x4C);
    case ShareLoadZone::red:
      return QColor(0xF0, 0x6B, 0x6B);
  }
  // Reached only by a value outside the enumerators.
  return kShareLoadMuted;
}

ShareLoadBarGeometry shareLoadBarGeometry(const models::ShareLoad& load, double width,
                                          double height) {
  ShareLoadBarGeometry g;
  const ShareLoadThresholds t = shareLoadThresholds(load);
  g.track[0] = width * static_cast<double>(t.yellow) / 100;
  g.track[1] = width * static_cast<double>(t.red - t.yellow) / 100;
  g.track[2] = width * static_cast<double>(100 - t.red) / 100;
  const double now = static_cast<double>(std::clamp<std::int64_t>(load.nowPct, 0, 100)) / 100;
  const std::int64_t peakPct = std::clamp<std::int64_t>(load.peak24hPct, 0, 100);
  const double peak = static_cast<double>(peakPct) / 100;
  // The fill is at least as long as the bar is high, so a small load stays visible: 1% of a 200 by
  // 8 bar gives 2, raised to 8. The inner min keeps the lower bound within a bar narrower than its
  // height.
  g.fill = std::clamp(now * width, std::min(height, width), width);
  // Without a peak above the current load peakX stays empty and peakZone keeps its green default.
  if (load.nowPct < load.peak24hPct) {
    // Centres a marker 2 wide on the peak and keeps it inside the bar: at 100% of width 200 the
    // left edge would be 199 and becomes 198. The inner max keeps the upper bound from going
    // negative when the width is under 2.
    g.peakX = std::clamp(peak * width - 1, 0.0, std::max(0.0, width - 2));
    g.peakZone = shareLoadZoneOf(load, peakPct);
  }
  return g;
}

std::vector<ShareLoadChartBar> shareLoadChartBars(const models::ShareLoad& load) {
  std::vector<ShareLoadChartBar> bars;
  bars.reserve(load.hourly.size());
  for (const std::int64_t e : load.hourly) {
    // A negative entry means no reading. It still gets a low stub without a zone, so the later
    // hours keep their places.
    if (e < 0) {
      bars.push_back({2, std::nullopt});
      continue;
    }
    // Only the height is raised to 3%; the zone below is taken from the raw reading. A reading of
    // 0 is drawn 1.62 high, one of 50 is 27 high.
    const double shown = static_cast<double>(std::clamp<std::int64_t>(e, 3, 100));
    bars.push_back({shown / 100 * kShareLoadChartHeight, shareLoadZoneOf(load, e)});
  }
  return bars;
}

std::optional<std::int64_t> sharingCapacitySlots(const QString& devices, std::int64_t keyLimit) {
  bool ok = false;
  const qlonglong n = devices.trimmed().toLongLong(&ok);
  const qlonglong count = ok ? n : 0;
  // Checked before the division, so a zero limit never divides. Text that is not a whole number
  // has become 0 and is turned away here too.
  if (count < 1 || count > 10000 || keyLimit <= 0) return std::nullopt;
  // Rounds up: with a limit of 5, 10 devices take 2 slots and 11 take 3.
  return (count + keyLimit - 1) / keyLimit;
}

bool sharingCapacityShown(const models::ShareLoad& load) {
  // The figures are shown only for this exact counting rule. The presence test on the limit must
  // come before it is dereferenced.
  return load.orvixCountSemantics == "distinct_non_revoked_keys_rolling_24h" &&
         load.orvixKeyLimit && load.orvixKeyWindowHours && *load.orvixKeyLimit > 0;
}

ShareLoadView::ShareLoadView(models::ShareLoad load, QString location, bool showChart,
                             QObject* parent)
    : QObject(parent), load_(std::move(load)), location_(std::move(location)),
      showChart_(showChart) {}

// Does not look at measured, nor do zoneLabel and advice: an unmeasured load still gets a zone
// here while color() turns muted.
QString ShareLoadView::zone() const {
  switch (shareLoadZoneOf(load_, load_.nowPct)) {
    case ShareLoadZone::green:
      return QStringLiteral("green");
    case ShareLoadZone::yellow:
      return QStringLiteral("yellow");
    case ShareLoadZone::red:
      return QStringLiteral("red");
  }
  return {};
}

QColor ShareLoadView::color() const {
  return load_.measured ? shareLoadZoneColor(shareLoadZoneOf(load_, load_.nowPct))
                        : kShareLoadMuted;
}

QString ShareLoadView::title() const {
  if (location_.isEmpty()) return app::tr(QStringLiteral("share_load_title"));
  return app::tr(QStringLiteral("share_load_title_at"), {{"location", location_}});
}

QString ShareLoadView::zoneLabel() const {
  switch (shareLoadZoneOf(load_, load_.nowPct)) {
    case ShareLoadZone::green:
      return app::tr(QStringLiteral("share_load_zone_green"));
    case ShareLoadZone::yellow:
      return app::tr(QStringLiteral("share_load_zone_yellow"));
    case ShareLoadZone::red:
      return app::tr(QStringLiteral("share_load_zone_red"));
  }
  return {};
}

QString ShareLoadView::advice() const {
  switch (shareLoadZoneOf(load_, load_.nowPct)) {
    case ShareLoadZone::green:
      return app::tr(QStringLiteral("share_load_advice_green"));
    case ShareLoadZone::yellow:
      return app::tr(QStringLiteral("share_load_advice_yellow"));
    case ShareLoadZone::red:
      return app::tr(QStringLiteral("share_load_advice_red"));
  }
  return {};
}

QString ShareLoadView::nowText() const {
  return QString::number(load_.nowPct) + QLatin1Char('%');
}

QString ShareLoadView::peakText() const {
  return app::tr(QStringLiteral("share_load_peak"), {{"peak", QString::number(load_.peak24hPct)}});
}

QString ShareLoadView::people() const {
  return app::tr(QStringLiteral("share_load_people"),
            {{"n", QString::number(load_.guests)}, {"today", QString::number(load_.guestsToday)}});
}

QString ShareLoadView::stripText() const {
  if (!load_.measured)
    return app::tr(QStringLiteral("share_load_strip_measuring"), {{"n", QString::number(load_.guests)}});
  return app::tr(QStringLiteral("share_load_strip"),
            {{"pct", QString::number(load_.nowPct)}, {"n", QString::number(load_.guests)}});
}

bool ShareLoadView::buyShown() const {
  return load_.measured && shareLoadZoneOf(load_, load_.nowPct) != ShareLoadZone::green;
}

bool ShareLoadView::chartShown() const {
  return showChart_ && load_.measured && !load_.hourly.empty();
}

QVariantList ShareLoadView::segments() const {
  // Width 1 makes the track widths fractions: limits of 60 and 85 give 0.6, 0.25 and 0.15.
  const ShareLoadBarGeometry g = shareLoadBarGeometry(load_, 1, 0);
  return {g.track[0], g.track[1], g.track[2]};
}

QVariantList ShareLoadView::chart() const {
  QVariantList out;
  for (const ShareLoadChartBar& bar : shareLoadChartBars(load_)) {
    QColor c = bar.zone ? shareLoadZoneColor(*bar.zone) : QColor(0x13, 0x23, 0x3F);
    // Only bars with a reading are made translucent; the stub colour stays opaque.
    if (bar.zone) c.setAlphaF(0.85f);
    out.push_back(QVariantMap{{"height", bar.height}, {"color", c}});
  }
  return out;
}

QString ShareLoadView::capacityKeys() const {
  const auto num = [](const std::optional<std::int64_t>& v) {
    return v ? QString::number(*v) : QStringLiteral("—");
  };
  return app::tr(QStringLiteral("capacity_keys"), {{"used", num(load_.orvixKeysUsed)},
                                              {"limit", num(load_.orvixKeyLimit)},
                                              {"hours", num(load_.orvixKeyWindowHours)}});
}

void ShareLoadView::setDevices(const QString& text) {
  // Stops a binding that writes back the same text from signalling again. The text is kept as
  // typed, valid or not.
  if (text == devices_) return;
  devices_ = text;
  Q_EMIT devicesChanged();
}

QString ShareLoadView::capacityAnswer() const {
  // A missing key limit becomes 0, which yields no slots and so the invalid text.
  const auto slots = sharingCapacitySlots(devices_, load_.orvixKeyLimit.value_or(0));
  if (!slots) return app::tr(QStringLiteral("capacity_invalid"));
  return app::tr(QStringLiteral("capacity_slots"), {{"count", QString::number(*slots)}});
}

QVariantMap ShareLoadView::bar(double width, double height) const {
  const ShareLoadBarGeometry g = shareLoadBarGeometry(load_, width, height);
  // -1 cannot be mistaken for a position, as peakX is clamped to 0 or more.
  return {{"fill", g.fill},
          {"peakX", g.peakX.value_or(-1)},
          {"peakColor", shareLoadZoneColor(g.peakZone)}};
}

}  // namespace tolvan::app
