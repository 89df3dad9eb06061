/*
 * Plays a tray in memory: calls set plain fields, several also append to one event log, and
 * simulated presses and clicks run the listener's callbacks directly.
 */
#include "platform/sys/tray_icon.h"

#include <stdexcept>

namespace tolvan::sys {

async::Task<> MemoryTrayIcon::setIcon(const QString& file) {
  created = true;
  icon = file;
  events.push_back("icon " + file.toStdString());
  co_return;
}

async::Task<bool> MemoryTrayIcon::shown() {
  ++shownQueries;
  // With emptyAnswers at 2, two calls answer false even for a created icon; the third reports the
  // real state.
  if (emptyAnswers > 0) {
    --emptyAnswers;
    co_return false;
  }
  co_return created && hostAnswers;
}

async::Task<> MemoryTrayIcon::setContextMenu(const std::vector<TrayMenuEntry>& entries) {
  // Fails once, before anything changes: the old menu, the count and the log stay as they were.
  if (failNextMenu) {
    failNextMenu = false;
    throw std::runtime_error("the tray refused the menu");
  }
  menu = entries;
  ++menusSet;
  events.emplace_back("menu");
  co_return;
}

async::Task<> MemoryTrayIcon::setToolTip(const QString& text) {
  toolTip = text;
  events.push_back("tooltip " + text.toStdString());
  co_return;
}

async::Task<> MemoryTrayIcon::popUpContextMenu() {
  ++popUps;
  co_return;
}

async::Task<> MemoryTrayIcon::destroy() {
  // Menu, tooltip and listener survive for a later setIcon().
  created = false;
  icon.clear();
  events.emplace_back("destroy");
  co_return;
}

void MemoryTrayIcon::pressLeft() {
  if (listener_.leftPress) listener_.leftPress();
}

void MemoryTrayIcon::pressRight() {
  if (listener_.rightPress) listener_.rightPress();
}

void MemoryTrayIcon::click(int id) {
  if (listener_.menuClicked) listener_.menuClicked(id);
}

}  // namespace tolvan::sys
