/*
 * Passes a real language change on to the tray menu and then to QML; an empty or repeated code
 * stops before either.
 */
#include "app/features/desktop/native_menus_locale.h"

#include "app/features/desktop/desktop_tray.h"

namespace tolvan::app {

void NativeMenusLocale::setLocale(const QString& locale) {
  if (locale.isEmpty() || locale == locale_) return;
  locale_ = locale;
  if (DesktopTray::supported() && DesktopTray::instance().isSetUp())
    DesktopTray::instance().relabel();
  Q_EMIT localeChanged();
}

}  // namespace tolvan::app
