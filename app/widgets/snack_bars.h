#pragma once

// The window's one snack bar, above the navigator: a message a page shows as
// it closes (the account deleted, say) stays on screen after the page. Pages
// call `show`; `AppSnackBar.qml`, laid over every page by the app's root,
// shows each message and reports it as a notice when it has a reason.

#include <QObject>
#include <QString>
#include <functional>

namespace tolvan::app {

// A snack bar's button: it keeps the bar up until it is used or dismissed.
struct SnackBarAction {
  QString label;
  QString key;  // the button's name
  std::function<void()> run;
};

class SnackBars : public QObject {
  Q_OBJECT
  // The height at the window's foot the bar stands above: a page whose
  // controls lie there (the guest's sign-in buttons) keeps them usable.
  Q_PROPERTY(qreal keepClear READ keepClear WRITE setKeepClear NOTIFY keepClearChanged)

 public:
  static SnackBars& instance();

  // `key` names the bar for tests and diagnostics; `reason` and `severity`
  // are what its "ui_notice_shown" reports (none without a reason).
  Q_INVOKABLE void show(const QString& text, const QString& key = {}, const QString& reason = {},
                        const QString& severity = {});
  // A bar without a reason that stays `durationMs` rather than the usual 4 s.
  void showFor(const QString& text, const QString& key, int durationMs);
  // A bar that reports its notice and stays `durationMs`.
  void showNotice(const QString& text, const QString& key, const QString& reason,
                  const QString& severity, int durationMs);
  // A bar with a button, which stays until the button is used or the bar is
  // dismissed; its notice names `serviceId`.
  void showWithAction(const QString& text, const QString& key, const QString& reason,
                      const QString& severity, const QString& serviceId, SnackBarAction action);
  // The button of bar `serial` was used: runs its action once, unless a
  // newer bar replaced it.
  Q_INVOKABLE void act(int serial);
  // Bar `serial` was closed without its action.
  Q_INVOKABLE void dismiss(int serial);

  // The shown bar's action label; empty when it has none.
  QString actionLabel() const { return action_.label; }

  qreal keepClear() const { return keepClear_; }
  void setKeepClear(qreal height);

 Q_SIGNALS:
  void shown(const QString& text, const QString& key, const QString& reason,
             const QString& severity, const QString& actionLabel, const QString& actionKey,
             const QString& serviceId, int serial, int durationMs);
  void keepClearChanged();

 private:
  void emitShown(const QString& text, const QString& key, const QString& reason,
                 const QString& severity, const QString& serviceId, SnackBarAction action,
                 int durationMs);
  int serial_ = 0;
  SnackBarAction action_;
  qreal keepClear_ = 0;
};

}  // namespace tolvan::app
