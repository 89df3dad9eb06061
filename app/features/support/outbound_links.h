#pragma once

// Opening outside web addresses: only https addresses with a host, only in
// the external browser, never through a shell.

#include <QString>
#include <QUrl>
#include <functional>

#include "platform/async/task.h"

namespace tolvan::app {

enum class LaunchMode { externalApplication };

// Opens `address`; true when the browser took it.
async::Task<bool> launchUrl(QString address, LaunchMode mode = LaunchMode::externalApplication);

// The browser launcher; tests replace it.
std::function<bool(const QUrl&)>& urlOpener();

}  // namespace tolvan::app
