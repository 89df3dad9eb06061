/*
 * Keeps the state behind the single snack bar and announces messages by signal. The show variants
 * all end in emitShown, which stores the bar's action, raises the serial and emits shown. The view
 * passes that serial back to act or dismiss, so a late call from a replaced bar has no effect.
 */
#include "app/widgets/snack_bars.h"

#include <QDebug>
#include <algorithm>
#include <utility>

namespace tolvan::app {

namespace {
constexpr int kDefaultMs = 4000;
}  // namespace

SnackBars& SnackBars::instance() {
  // Created on first use and never deleted, so it is still there while other statics are destroyed
  // at exit.
  static auto* bars = new SnackBars();
  return *bars;
}

void SnackBars::setKeepClear(qreal height) {
  height = std::max<qreal>(height, 0);
  // qFuzzyCompare is relative and of no use against zero; adding 1 to both sides lets a height of
  // 0 compare properly.
  if (qFuzzyCompare(height + 1, keepClear_ + 1)) return;
  keepClear_ = height;
  Q_EMIT keepClearChanged();
}

void SnackBars::show(const QString& text, const QString& key, const QString& reason,
                     const QString& severity) {
  showWithAction(text, key, reason, severity, {}, {});
}

void SnackBars::showWithAction(const QString& text, const QString& key, const QString& reason,
                               const QString& severity, const QString& serviceId,
                               SnackBarAction action) {
  emitShown(text, key, reason, severity, serviceId, std::move(action), kDefaultMs);
}

void SnackBars::showFor(const QString& text, const QString& key, int durationMs) {
  emitShown(text, key, {}, {}, {}, {}, durationMs);
}

void SnackBars::showNotice(const QString& text, const QString& key, const QString& reason,
                           const QString& severity, int durationMs) {
  emitShown(text, key, reason, severity, {}, {}, durationMs);
}

void SnackBars::emitShown(const QString& text, const QString& key, const QString& reason,
                          const QString& severity, const QString& serviceId,
                          SnackBarAction action, int durationMs) {
  qDebug().noquote() << QStringLiteral("[SnackBar] ") + (key.isEmpty() ? reason : key) +
                            QStringLiteral(": ") + text;
  // A bar replaces the one shown, and with it that one's action.
  action_ = action.run ? std::move(action) : SnackBarAction{};
  // An action without a run function was dropped above, so its label and key go out empty. The
  // first bar gets serial 1.
  Q_EMIT shown(text, key, reason, severity, action_.label, action_.key, serviceId, ++serial_,
              durationMs);
}

void SnackBars::act(int serial) {
  if (serial != serial_ || !action_.run) return;
  // The action is emptied before it runs: a second click finds nothing, and a bar shown from
  // inside run keeps its own action.
  const auto run = std::exchange(action_, {}).run;
  run();
}

void SnackBars::dismiss(int serial) {
  // After bar 4 has replaced bar 3, dismiss(3) leaves the action of bar 4 alone.
  if (serial == serial_) action_ = {};
}

}  // namespace tolvan::app
