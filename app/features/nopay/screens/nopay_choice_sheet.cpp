/*
 * Turns a choice sheet's body into the variant map its QML reads, and names the QML file that
 * shows it.
 */
#include "app/features/nopay/screens/nopay_choice_sheet.h"

#include <QColor>

#include "app/utils/qml_urls.h"

namespace tolvan::nopay {

namespace {

QString styleWord(NopayButtonStyle style) {
  switch (style) {
    case NopayButtonStyle::primary:
      return QStringLiteral("primary");
    case NopayButtonStyle::outline:
      return QStringLiteral("outline");
    case NopayButtonStyle::quiet:
      return QStringLiteral("quiet");
  }
  // Reached just for a value outside the enum; a new style needs its own case above.
  return QStringLiteral("primary");
}

}  // namespace

QVariantMap NopayChoiceBody::toVariant() const {
  QVariantList list;
  for (const NopayChoiceButton& b : buttons)
    list << QVariantMap{{"label", b.label}, {"key", b.key}, {"action", b.action},
                        {"style", styleWord(b.style)}};
  // The accent becomes "#AARRGGBB" text: 0xFF336699 gives "#ff336699", while the default 0 gives
  // "#00000000", which is fully transparent.
  return {{"key", key},
          {"icon", icon},
          {"accent", QColor::fromRgba(accent).name(QColor::HexArgb)},
          {"title", title},
          {"text", text},
          {"buttons", list}};
}

QUrl nopayChoiceSheetUrl() {
  return app::appQmlUrl(QStringLiteral("features/nopay/screens/NopayChoiceSheet.qml"));
}

}  // namespace tolvan::nopay
