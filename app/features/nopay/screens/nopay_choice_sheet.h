#pragma once

// The trial's plain choice sheets (unavailable, other account): a header, a
// text and buttons, each closing the sheet with its action word. The body is
// data, built here, so the QML only lays it out.

#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

namespace tolvan::nopay {

enum class NopayButtonStyle { primary, outline, quiet };

struct NopayChoiceButton {
  QString label, key, action;
  NopayButtonStyle style = NopayButtonStyle::primary;
};

struct NopayChoiceBody {
  QString key, icon, title, text;
  unsigned accent = 0;  // ARGB
  std::vector<NopayChoiceButton> buttons;
  // {key, icon, accent, title, text, buttons: [{label, key, action, style}]}
  QVariantMap toVariant() const;
};

// The sheet body that shows a NopayChoiceBody.
QUrl nopayChoiceSheetUrl();

}  // namespace tolvan::nopay
