#pragma once

// What the share load card, its bar, its hourly chart, the home strip and the
// sharing capacity block draw of one load: zones and their colours, the
// bar's geometry for a width and the chart's bars. Thresholds out of order
// are read as 0 <= yellow <= red <= 100, so that no segment gets a negative width.

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "app/models/share_load.h"

namespace tolvan::app {

struct ShareLoadThresholds {
  std::int64_t yellow = 60;
  std::int64_t red = 85;
};
ShareLoadThresholds shareLoadThresholds(const models::ShareLoad& load);
models::ShareLoadZone shareLoadZoneOf(const models::ShareLoad& load, std::int64_t pct);
QColor shareLoadZoneColor(models::ShareLoadZone zone);
inline const QColor kShareLoadMuted{0x78, 0x9B, 0xDD};

struct ShareLoadBarGeometry {
  double track[3] = {0, 0, 0};  // widths of the green, yellow and red segments
  double fill = 0;
  std::optional<double> peakX;  // left edge of the peak marker
  models::ShareLoadZone peakZone = models::ShareLoadZone::green;
};
ShareLoadBarGeometry shareLoadBarGeometry(const models::ShareLoad& load, double width,
                                          double height);

struct ShareLoadChartBar {
  double height = 0;
  std::optional<models::ShareLoadZone> zone;  // none: an hour without a reading
};
inline constexpr double kShareLoadChartHeight = 54;
std::vector<ShareLoadChartBar> shareLoadChartBars(const models::ShareLoad& load);

// Slots the typed number of devices takes under the key limit; none when
// the number is not within 1..10000.
std::optional<std::int64_t> sharingCapacitySlots(const QString& devices, std::int64_t keyLimit);
bool sharingCapacityShown(const models::ShareLoad& load);

// One load for QML: the texts and colours of the card and the strip.
class ShareLoadView : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool measured READ measured CONSTANT)
  Q_PROPERTY(QString zone READ zone CONSTANT)
  Q_PROPERTY(QColor color READ color CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString zoneLabel READ zoneLabel CONSTANT)
  Q_PROPERTY(QString advice READ advice CONSTANT)
  Q_PROPERTY(QString nowText READ nowText CONSTANT)
  Q_PROPERTY(QString peakText READ peakText CONSTANT)
  Q_PROPERTY(QString people READ people CONSTANT)
  Q_PROPERTY(QString stripText READ stripText CONSTANT)
  Q_PROPERTY(bool buyShown READ buyShown CONSTANT)
  Q_PROPERTY(bool chartShown READ chartShown CONSTANT)
  // Fractions of the three zone segments (and legend labels).
  Q_PROPERTY(QVariantList segments READ segments CONSTANT)
  // {height, color} per hour, oldest first.
  Q_PROPERTY(QVariantList chart READ chart CONSTANT)
  Q_PROPERTY(bool capacityShown READ capacityShown CONSTANT)
  Q_PROPERTY(QString capacityKeys READ capacityKeys CONSTANT)
  Q_PROPERTY(QString devices READ devices WRITE setDevices NOTIFY devicesChanged)
  Q_PROPERTY(QString capacityAnswer READ capacityAnswer NOTIFY devicesChanged)

 public:
  ShareLoadView(models::ShareLoad load, QString location, bool showChart,
                QObject* parent = nullptr);

  const models::ShareLoad& load() const { return load_; }
  bool measured() const { return load_.measured; }
  QString zone() const;
  QColor color() const;
  QString title() const;
  QString zoneLabel() const;
  QString advice() const;
  QString nowText() const;
  QString peakText() const;
  QString people() const;
  QString stripText() const;
  bool buyShown() const;
  bool chartShown() const;
  QVariantList segments() const;
  QVariantList chart() const;
  bool capacityShown() const { return sharingCapacityShown(load_); }
  QString capacityKeys() const;
  QString devices() const { return devices_; }
  void setDevices(const QString& text);
  QString capacityAnswer() const;
  // {fill, peakX (-1: none), peakColor} of the bar at this width and height.
  Q_INVOKABLE QVariantMap bar(double width, double height) const;

 Q_SIGNALS:
  void devicesChanged();

 private:
  models::ShareLoad load_;
  QString location_;
  bool showChart_ = false;
  QString devices_ = QStringLiteral("9");
};

}  // namespace tolvan::app
