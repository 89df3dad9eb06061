#include "app/pages/pages_module.h"

#include <QQmlEngine>

#include "app/features/assistant/qel_trigger.h"
#include "app/pages/settings/blocked_sites_page.h"
#include "app/widgets/split_block/blocked_site_notice.h"
#include "app/widgets/widgets_module.h"

// Made by the build for the QML module; calling it also keeps the module's
// registration in the link.
void qml_register_types_Tolvan_Pages();

namespace tolvan::app {

void installPages(QQmlEngine& engine) {
  static const bool registered =
      (qml_register_types_Tolvan_Pages(),
       qmlRegisterType<QelTriggerState>("Tolvan.Pages", 1, 0, "QelTriggerState"), true);
  (void)registered;
  // The banner over every page opens the blocked sites page on the app's navigator.
  BlockedSiteNoticeState::openPageHook = [] { async::detach(openBlockedSitesPage(false)); };
  installWidgets(engine);
}

}  // namespace tolvan::app
