/*
 * Offers a text for copying or mailing and reports the outcome as a string. showShareSheet opens a
 * choice dialog, waits for its value, then either writes through shareClipboard or launches the
 * link built by shareMailtoLink, falling back to the clipboard when that launch fails.
 */
#include "app/widgets/share_sheet.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QUrl>

#include "app/localization/translations.h"
#include "app/services/outbound_links.h"
#include "app/widgets/app_dialogs.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::app {

// Hands out a reference to one static function, so assigning to it changes the write for later
// callers as well. The default does nothing when there is no clipboard.
std::function<void(const QString&)>& shareClipboard() {
  static std::function<void(const QString&)> write = [](const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  };
  return write;
}

QString shareMailtoLink(const QString& text, const QString& subject) {
  // Encoding keeps the text from breaking the link: an "&" in the body becomes "%26" instead of
  // starting a new field. The encoded bytes are plain ASCII, so the Latin-1 conversion loses
  // nothing.
  const auto enc = [](const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
  return QStringLiteral("mailto:?subject=") + enc(subject) + QStringLiteral("&body=") + enc(text);
}

// Text and subject are taken by value because they are used again after the wait, when a caller's
// strings may be gone. The context is used only up to the opening of the dialog.
async::Task<QString> showShareSheet(QQuickItem* context, QString text, QString subject) {
  if (context == nullptr || context->window() == nullptr) co_return QStringLiteral("unavailable");
  const QVariantList options{
      QVariantMap{{"key", "share-sheet-copy"}, {"text", app::tr(QStringLiteral("copy"))}, {"value", "copy"}},
      QVariantMap{{"key", "share-sheet-email"},
                  {"text", app::tr(QStringLiteral("share_sheet_email"))},
                  {"value", "email"}}};
  const QVariantMap properties{{"dialogKey", "share-sheet"}, {"title", subject}, {"options", options}};
  auto shown = showKitDialogForResult(context, QStringLiteral("KitChoiceDialog.qml"), properties);
  const QString choice = (co_await shown).toString();
  // A copy leaves nothing on screen of its own: the bar says it happened.
  if (choice == QLatin1String("copy")) {
    shareClipboard()(text);
    SnackBars::instance().show(app::tr(QStringLiteral("share_sheet_copied")),
                               QStringLiteral("share-sheet-copied"));
    co_return QStringLiteral("success");
  }
  if (choice == QLatin1String("email")) {
    auto launched = launchUrl(shareMailtoLink(text, subject));
    const bool opened = co_await std::move(launched);
    if (opened) co_return QStringLiteral("success");
    // No mail program took the link: the text is not lost, and the user is told.
    shareClipboard()(text);
    SnackBars::instance().show(app::tr(QStringLiteral("share_sheet_no_mail")),
                               QStringLiteral("share-sheet-no-mail"));
    co_return QStringLiteral("unavailable");
  }
  // Any other value ends here, including the empty string that a result without a value converts
  // to.
  co_return QStringLiteral("dismissed");
}

}  // namespace tolvan::app
