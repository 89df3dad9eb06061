#pragma once

// The trial's sheets: one bottom sheet in the trial's frame for every sheet
// of the test (the QML of `Tolvan.Widgets`' "nopay/" folder), and its links
// to pages of the service's web site. The kit records no analytics: each
// sheet's own function logs its opening and closing around it.

#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::nopay {

struct NopaySheetOptions {
  bool scrolls = true;
  bool tall = false;
};

// Shows `content` (a QML component's URL; it gets `properties` and a `sheet`
// whose `pop(value)` closes it with that value) in the trial's bottom sheet
// over `context`'s window. The popped value, or invalid when the sheet was
// dismissed (barrier tap, drag down, Escape, the window going).
async::Task<QVariant> showNopaySheetValue(QQuickItem* context, QUrl content,
                                          QVariantMap properties, NopaySheetOptions options = {});

// The popped value as T; none when dismissed or when the value is no T.
template <typename T>
async::Task<std::optional<T>> showNopaySheet(QQuickItem* context, QUrl content,
                                             QVariantMap properties = {},
                                             NopaySheetOptions options = {}) {
  auto shown = showNopaySheetValue(context, std::move(content), std::move(properties), options);
  const QVariant value = co_await shown;
  if (!value.isValid() || !value.canConvert<T>()) co_return std::nullopt;
  co_return value.value<T>();
}

// The address of the web site's page `path` in the app's language: the site
// base, the site's language prefix ("/cn", "", "/ru" …), "/" and the path.
QString nopaySitePageUrl(const QString& path);
// Opens that page in the external browser; a failure is ignored.
async::Task<> openNopaySitePage(QString path);

}  // namespace tolvan::nopay
