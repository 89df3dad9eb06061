#pragma once

// Makes the shell's screens (QML module Tolvan.Pages, with the UI kit it
// builds on) available to an engine. Call once per engine before loading.

class QQmlEngine;

namespace tolvan::app {

void installPages(QQmlEngine& engine);
// The gift pages' method order and price format, from the subscription page's.
void installGiftPageHooks();
// What the rest of the running program asks of the pages: the home page's
// probes and the change-IP request's server settings. Called once, by the
// entry.
void installPagePorts();

}  // namespace tolvan::app
