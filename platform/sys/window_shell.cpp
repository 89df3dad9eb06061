/*
 * Drives a Qt window and reports its close, minimize and focus events to a listener, with an
 * in-memory double that records calls instead. The Qt side sees events through a filter and queues
 * the listener calls; the double calls the listener directly. In both, the prevent-close flag
 * decides whether a close goes ahead or is only reported.
 */
#include "platform/sys/window_shell.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>

namespace tolvan::sys {

QtWindowShell::QtWindowShell(QWindow* window) : window_(window) {
  if (window_) window_->installEventFilter(this);
}

void QtWindowShell::show() {
  if (window_) window_->show();
}

void QtWindowShell::hide() {
  if (window_) window_->hide();
}

void QtWindowShell::focus() {
  if (!window_) return;
  window_->raise();
  window_->requestActivate();
}

void QtWindowShell::restore() {
  // Clears only the minimized bit, so a maximized window comes back maximized.
  if (window_) window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
}

bool QtWindowShell::isMinimized() const {
  return window_ && (window_->windowStates() & Qt::WindowMinimized);
}

void QtWindowShell::destroy() {
  // Must precede close(), whose Close event passes through eventFilter and would be ignored while
  // the flag is on.
  preventClose_ = false;
  listener_ = {};
  if (window_) window_->close();
}

void QtWindowShell::post(const std::function<void()>& call) {
  if (!call) return;
  QPointer<QtWindowShell> self(this);
  // The lambda holds its own copy of `call`, so replacing the listener does not disturb a call
  // already queued.
  QMetaObject::invokeMethod(
      this, [self, call] { if (self) call(); }, Qt::QueuedConnection);
}

bool QtWindowShell::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  switch (event->type()) {
    case QEvent::Close:
      if (!preventClose_) return false;
      event->ignore();
      post(listener_.closeRequested);
      return true;
    case QEvent::WindowStateChange:
      // Leaving the minimized state raises this event too, hence the look at the current state.
      if (isMinimized()) post(listener_.minimized);
      return false;
    case QEvent::FocusIn:
      post(listener_.focused);
      return false;
    default:
      return false;
  }
}

void MemoryWindowShell::show() {
  visible = true;
  events.emplace_back("show");
}

void MemoryWindowShell::hide() {
  visible = false;
  events.emplace_back("hide");
}

void MemoryWindowShell::focus() {
  events.emplace_back("focus");
}

void MemoryWindowShell::restore() {
  minimized = false;
  events.emplace_back("restore");
}

void MemoryWindowShell::destroy() {
  destroyed = true;
  visible = false;
  events.emplace_back("destroy");
}

void MemoryWindowShell::pressClose() {
  if (!preventClose) return destroy();
  if (listener_.closeRequested) listener_.closeRequested();
}

void MemoryWindowShell::pressMinimize() {
  minimized = true;
  if (listener_.minimized) listener_.minimized();
}

void MemoryWindowShell::giveFocus() {
  if (listener_.focused) listener_.focused();
}

}  // namespace tolvan::sys
