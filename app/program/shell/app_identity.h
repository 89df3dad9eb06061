#pragma once

namespace tolvan::program {

// Gives the process the build's version, organisation and application names
// (the app's client identity reads the version), and moves the data folder
// of earlier builds, which had no organisation name, to where it now lives.
// Call once, after the application object exists and before the app loads.
void ApplyAppIdentity();

}  // namespace tolvan::program
