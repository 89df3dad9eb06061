#pragma once

// The main window as the tray drives it: shown, hidden, brought forward, kept
// from closing while the tray decides what a close means. QtWindowShell works
// on the program's window; MemoryWindowShell is for tests.

#include <QObject>
#include <QPointer>
#include <functional>
#include <string>
#include <vector>

class QWindow;

namespace tolvan::sys {

// Calls arrive on the event loop after the window's own event is handled.
struct WindowListener {
  std::function<void()> minimized;
  std::function<void()> closeRequested;  // only while closing is prevented
  std::function<void()> focused;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // An empty listener removes the one before.
  virtual void setListener(WindowListener listener) = 0;
  // While on, a close of the window (its title bar, the window manager)
  // reaches the listener instead of closing it.
  virtual void setPreventClose(bool on) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void restore() = 0;
  virtual bool isMinimized() const = 0;
  virtual void setSkipTaskbar(bool on) = 0;
  // Closes the window for good.
  virtual void destroy() = 0;
};

class QtWindowShell : public QObject, public WindowShell {
 public:
  explicit QtWindowShell(QWindow* window);
  void setListener(WindowListener listener) override { listener_ = std::move(listener); }
  void setPreventClose(bool on) override { preventClose_ = on; }
  void show() override;
  void hide() override;
  void focus() override;
  void restore() override;
  bool isMinimized() const override;
  // An X11 taskbar lists mapped windows only, and hide() unmaps the window:
  // there is nothing more to ask of the window manager.
  void setSkipTaskbar(bool) override {}
  void destroy() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void post(const std::function<void()>& call);
  QPointer<QWindow> window_;
  WindowListener listener_;
  bool preventClose_ = false;
};

class MemoryWindowShell : public WindowShell {
 public:
  void setListener(WindowListener listener) override { listener_ = std::move(listener); }
  void setPreventClose(bool on) override { preventClose = on; }
  void show() override;
  void hide() override;
  void focus() override;
  void restore() override;
  bool isMinimized() const override { return minimized; }
  void setSkipTaskbar(bool on) override { skipTaskbar = on; }
  void destroy() override;

  // As the user would: the close button, the minimize button, a click into the window.
  void pressClose();
  void pressMinimize();
  void giveFocus();
  bool hasListener() const { return static_cast<bool>(listener_.closeRequested); }

  bool visible = true;
  bool minimized = false;
  bool skipTaskbar = false;
  bool preventClose = false;
  bool destroyed = false;
  // "show", "hide", "focus", "restore", "destroy" in call order.
  std::vector<std::string> events;

 private:
  WindowListener listener_;
};

}  // namespace tolvan::sys
