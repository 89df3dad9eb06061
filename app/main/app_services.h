#pragma once

// The services a running app puts in place before start-up runs, in the
// order they rely on each other: the window program's host, the gated HTTP clients,
// the connection manager's neighbours, the diagnostics, the preferences,
// the translations of the API client's texts, the quit-time hand-over, the
// error hooks and the TLS trust. The entry point runs it before its first
// screen; nothing here draws.

struct TolvanAppHost;

namespace tolvan::app {

void installAppServices(const TolvanAppHost& host);

}  // namespace tolvan::app
