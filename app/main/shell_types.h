#pragma once

// Makes the shell's C++ components known to QML (module "Tolvan.Shell").

namespace tolvan::app {

void registerShellTypes();

}  // namespace tolvan::app
