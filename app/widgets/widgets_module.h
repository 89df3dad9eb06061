#pragma once

// The UI kit's QML module Tolvan.Widgets: call once per engine before
// loading QML that imports it.

class QQmlEngine;

namespace tolvan::app {

void installWidgets(QQmlEngine& engine);

}  // namespace tolvan::app
