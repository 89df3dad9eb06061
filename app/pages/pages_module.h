#pragma once

// Makes the shell's screens (QML module Tolvan.Pages, with the UI kit it
// builds on) available to an engine. Call once per engine before loading.

class QQmlEngine;

namespace tolvan::app {

void installPages(QQmlEngine& engine);

}  // namespace tolvan::app
