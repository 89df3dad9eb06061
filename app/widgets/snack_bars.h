#pragma once

// The window's one snack bar, above the navigator: a message a page shows as
// it closes (the account deleted, say) stays on screen after the page. Pages
// call `show`; `AppSnackBar.qml`, laid over every page by the app's root,
// shows each message and reports it as a notice when it has a reason.

#include <QObject>
#include <QString>

namespace tolvan::app {

class SnackBars : public QObject {
  Q_OBJECT

 public:
  static SnackBars& instance();

  // `key` names the bar for tests and diagnostics; `reason` and `severity`
  // are what its "ui_notice_shown" reports (none without a reason).
  Q_INVOKABLE void show(const QString& text, const QString& key = {}, const QString& reason = {},
                        const QString& severity = {});

 Q_SIGNALS:
  void shown(const QString& text, const QString& key, const QString& reason,
             const QString& severity);
};

}  // namespace tolvan::app
