#include "app/pages/pages_module.h"

#include "app/widgets/widgets_module.h"

// Made by the build for the QML module; calling it also keeps the module's
// registration in the link.
void qml_register_types_Tolvan_Pages();

namespace tolvan::app {

void installPages(QQmlEngine& engine) {
  static const bool registered = (qml_register_types_Tolvan_Pages(), true);
  (void)registered;
  installWidgets(engine);
}

}  // namespace tolvan::app
