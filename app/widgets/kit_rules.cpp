/*
 * Turns sizes, ids, dates and animation progress into the values that widgets lay out or print.
 * Nothing here keeps state beyond tables and a curve built on first use, so calls may come in any
 * order. Both label functions go through one shared lookup, and the TV bottom inset reuses the
 * shell's padding rule.
 */
#include "app/widgets/kit_rules.h"

#include "app/utils/service_dates.h"

#include <QEasingCurve>
#include <QPointF>
#include <algorithm>
#include <map>

namespace tolvan::app {

QString bgTypeText(BgType kind) {
  return kind == BgType::simple ? QStringLiteral("BgType.simple") : QStringLiteral("BgType.circle");
}

QString primaryBackgroundImage(BgType kind) {
  return kind == BgType::simple ? QStringLiteral("assets/images/bg/iphone_bg.jpg")
                                : QStringLiteral("assets/images/bg/iphone_bg_2.jpg");
}

double tvShellContentWidth(double screenWidth, double maxWidth) {
  return std::min(0.9 * screenWidth, maxWidth);
}

double tvShellPaddingIncrease(double screenHeight) {
  return 0.05 * screenHeight;
}

double tvBottomInset(double screenHeight, bool tv) {
  return tv ? tvShellPaddingIncrease(screenHeight) : 0;
}

// The title loses 8 for the gap and 70 % of the badge's width, and must keep at least 40 % of the
// line. On a line of 300, a badge of 100 leaves 222, which is enough; a badge of 250 leaves 117,
// under the needed 120, so the result is empty.
std::optional<double> productTitleRoom(double lineWidth, double badgeWidth) {
  const double room = lineWidth - 8 - 0.7 * badgeWidth;
  if (room >= 0.4 * lineWidth && room > 0) return room;
  return std::nullopt;
}

namespace {
// Only the search key is lower-cased, so the tables' keys must be lower case. "IOS" finds "iOS",
// while an unknown id comes back with its own capitals.
QString lookup(const std::map<QString, QString>& table, const QString& id) {
  const auto it = table.find(id.toLower());
  return it == table.end() ? id : it->second;
}
}  // namespace

QString installLabel(const QString& id) {
  static const std::map<QString, QString> table = {{"appstore", "App Store"},
                                                   {"testflight", "TestFlight"},
                                                   {"simulator", "Simulator"},
                                                   {"dmg", "DMG"},
                                                   {"play", "Google Play"},
                                                   {"amazon", "Amazon Appstore"},
                                                   {"apk", "APK"},
                                                   {"setup", "Installer"},
                                                   {"linux", "Linux"}};
  return lookup(table, id);
}

QString platformLabel(const QString& id) {
  static const std::map<QString, QString> table = {{"ios", "iOS"},
                                                   {"android", "Android"},
                                                   {"macos", "macOS"},
                                                   {"windows", "Windows"},
                                                   {"linux", "Linux"},
                                                   {"tvos", "Apple TV"},
                                                   {"androidtv", "Android TV"}};
  return lookup(table, id);
}

QString trialTimelineDate(const QDateTime& date, const QString& localeName) {
  QString text = formatSkeleton(date, localeName, "MMMMd");
  // Only ordinary spaces are swapped; other characters from the locale's pattern stay.
  text.replace(QLatin1Char(' '), QChar(0x00A0));
  return text;
}

QDateTime trialReminderDate(const QDateTime& firstCharge) {
  // Exactly 24 hours, not a calendar day, so the local hour can shift across a clock change.
  return firstCharge.addSecs(-86400);
}

double easeOut(double t) {
  // The standard ease-out: a cubic Bézier through (0.0, 0.0) and (0.58, 1.0).
  static const QEasingCurve curve = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return c;
  }();
  return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

double serverListReloadButtonWidth(bool labelled, double textScale, double screenWidth) {
  const double wanted = (labelled ? 260.0 : 210.0) * textScale;
  // The inner max keeps the upper bound from falling below 210, as std::clamp needs ordered
  // bounds. With a label, scale 1.5 and a screen of 360, the wanted 390 is cut to 328; a screen of
  // 200 gives 210.
  return std::clamp(wanted, 210.0, std::max(210.0, screenWidth - 32));
}

}  // namespace tolvan::app
