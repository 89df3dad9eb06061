#pragma once

// Where a loaded program or library lives, to find the files installed
// beside it (the app library's data/ folder).

#include <QString>

namespace tolvan::sys {

// The folder of the file (program or shared library) whose code holds
// `address`; empty when the system cannot tell.
QString moduleFolder(const void* address);

}  // namespace tolvan::sys
