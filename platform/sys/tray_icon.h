#pragma once

// The tray icon: an image with a tooltip and a context menu in the desktop's
// notification area. StatusNotifierTray offers it on the session bus as a
// status notifier item with an exported menu, which the desktop's tray host
// draws; MemoryTrayIcon is for tests.

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::sys {

struct TrayMenuEntry {
  int id = 0;  // positive; a click reports it back
  bool separator = false;
  QString label;
  bool disabled = false;
  bool operator==(const TrayMenuEntry&) const = default;
};

// What the icon reports; calls arrive on the event loop, never inside one of
// the icon's own calls.
struct TrayListener {
  std::function<void()> leftPress;
  std::function<void()> rightPress;
  std::function<void(int id)> menuClicked;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // An empty listener removes the one before.
  virtual void setListener(TrayListener listener) = 0;
  // Puts the icon into the tray with the image of this PNG file, or changes its image.
  virtual async::Task<> setIcon(const QString& file) = 0;
  // Whether a tray host shows the icon now.
  virtual async::Task<bool> shown() = 0;
  virtual async::Task<> setContextMenu(const std::vector<TrayMenuEntry>& entries) = 0;
  virtual async::Task<> setToolTip(const QString& text) = 0;
  virtual async::Task<> popUpContextMenu() = 0;
  // Takes the icon out of the tray; a later setIcon puts it back.
  virtual async::Task<> destroy() = 0;
};

// `busAddress` empty: the session bus.
std::shared_ptr<TrayIcon> makeStatusNotifierTray(QString busAddress = {});

class MemoryTrayIcon : public TrayIcon {
 public:
  void setListener(TrayListener listener) override { listener_ = std::move(listener); }
  async::Task<> setIcon(const QString& file) override;
  async::Task<bool> shown() override;
  async::Task<> setContextMenu(const std::vector<TrayMenuEntry>& entries) override;
  async::Task<> setToolTip(const QString& text) override;
  async::Task<> popUpContextMenu() override;
  async::Task<> destroy() override;

  // As the user would: a press on the icon, a click on a menu entry.
  void pressLeft();
  void pressRight();
  void click(int id);
  bool hasListener() const { return static_cast<bool>(listener_.menuClicked); }

  // The tray host: whether it shows an icon that was set (`hostAnswers`), and
  // how many of the next `shown()` calls answer false before that.
  bool hostAnswers = true;
  int emptyAnswers = 0;
  bool failNextMenu = false;

  bool created = false;
  QString icon;
  QString toolTip;
  std::vector<TrayMenuEntry> menu;
  int menusSet = 0;
  int shownQueries = 0;
  int popUps = 0;
  // "icon <file>", "menu", "tooltip <text>", "destroy" in call order.
  std::vector<std::string> events;

 private:
  TrayListener listener_;
};

}  // namespace tolvan::sys
