#pragma once

// The kit's shared modal dialogs, shown over the window of `context` (any
// item of the calling page). Their result: true or false from the buttons,
// none when the dialog was dismissed without a choice (Escape, a tap outside,
// the page going away).

#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct ConfirmDialogOptions {
  std::optional<QString> cancelText;  // the translated "cancel" when none
  bool danger = false;
  bool showCancel = true;
  // False for a choice that must be made with a button (or Escape).
  bool closesOnPressOutside = true;
  // Names of the dialog's body and cancel button, when the caller has its own.
  QString dialogKey{};
  QString cancelKey{};
};

// The app's yes/no confirmation; confirm gives true, cancel false.
async::Task<std::optional<bool>> showAppConfirmDialog(QQuickItem* context, QString message,
                                                      QString confirmKey, QString confirmLabel,
                                                      QString title,
                                                      ConfirmDialogOptions options = {});

// The warning before a protocol other than the core one on a network that
// looks Russian: true goes on with the pick, false keeps or switches to the
// core protocol.
async::Task<std::optional<bool>> showRuProtocolWarningDialog(QQuickItem* context,
                                                             bool coreProtocolSelected);

// Opens the kit's dialog `file` (a QML file of the module, or the "qrc:" or
// "file:" URL of another module's) with `properties`;
// its result as the dialog gave it, invalid when dismissed without one.
async::Task<QVariant> showKitDialogForResult(QQuickItem* context, const QString& file,
                                             QVariantMap properties);
// The same for a yes/no dialog.
async::Task<std::optional<bool>> showKitDialog(QQuickItem* context, const QString& file,
                                               QVariantMap properties);

// Offers to restore store purchases: there is no store on this platform.
class StoreRestoreOffer {
 public:
  static async::Task<bool> maybeOffer();
  // Raised after a finished restore; nothing raises it on this platform.
  static ValueNotifier<int>& restoredRevision();
};

}  // namespace tolvan::app
