#pragma once

#include <QObject>

namespace tolvan::sys {

// Turns SIGTERM, SIGINT and SIGHUP into an orderly quit of the event loop,
// so that the window's clean-up runs as it does when the window is closed.
void QuitOnTerminationSignals();

}  // namespace tolvan::sys
