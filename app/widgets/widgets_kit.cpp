#include "app/widgets/widgets_kit.h"

#include <QColor>
#include <QFileInfo>

#include "app/services/client_diagnostics.h"
#include "app/services/tv_device.h"
#include "app/widgets/kit_rules.h"

namespace tolvan::app {

WidgetsKit& WidgetsKit::instance() {
  static WidgetsKit kit;
  return kit;
}

void WidgetsKit::recordUiAction(const QString& control) const {
  services::ClientDiagnostics::record("ui_action", {{"action", "activate"}, {"control", control.toStdString()}});
}

double WidgetsKit::productTitleRoom(double lineWidth, double badgeWidth) const {
  return tolvan::app::productTitleRoom(lineWidth, badgeWidth).value_or(-1);
}

QString WidgetsKit::installLabel(const QString& id) const { return tolvan::app::installLabel(id); }
QString WidgetsKit::platformLabel(const QString& id) const { return tolvan::app::platformLabel(id); }
double WidgetsKit::easeOut(double t) const { return tolvan::app::easeOut(t); }
double WidgetsKit::appBarInset(double topPadding, double extra) const {
  return tolvan::app::appBarInset(topPadding, extra);
}
double WidgetsKit::tvContentWidth(double screenWidth, double maxWidth) const {
  return tvShellContentWidth(screenWidth, maxWidth);
}
double WidgetsKit::tvPaddingIncrease(double screenHeight) const { return tvShellPaddingIncrease(screenHeight); }
QString WidgetsKit::backgroundImage(int kind) const {
  return asset(primaryBackgroundImage(kind == BgTypes::Simple ? BgType::simple : BgType::circle));
}
QString WidgetsKit::bgTypeText(int kind) const {
  return tolvan::app::bgTypeText(kind == BgTypes::Simple ? BgType::simple : BgType::circle);
}

QString WidgetsKit::asset(const QString& path) const { return QStringLiteral("qrc:/") + path; }

QString WidgetsKit::assetIfPresent(const QString& path) const {
  return !path.isEmpty() && QFileInfo(QStringLiteral(":/") + path).isFile() ? asset(path) : QString();
}

QString WidgetsKit::tinted(const QString& path, const QColor& color) const {
  if (!color.isValid()) return asset(path);
  return QStringLiteral("image://tint/%1/%2").arg(color.name(QColor::HexArgb).mid(1), path);
}

bool WidgetsKit::contains(QQuickItem* ancestor, QQuickItem* item) const {
  if (ancestor == nullptr || item == nullptr) return false;
  return ancestor == item || ancestor->isAncestorOf(item);
}

}  // namespace tolvan::app
