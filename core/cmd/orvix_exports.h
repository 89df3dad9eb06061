#pragma once

// The tunnel core's C interface. Every text an export returns is UTF-8,
// NUL-terminated, allocated by the core and released with OrvixFreeString.
// The exports may be called from any thread.

#ifdef __cplusplus
extern "C" {
#endif

#define ORVIX_EXPORT __attribute__((visibility("default")))

// Releases a text returned by an export; null is ignored.
ORVIX_EXPORT void OrvixFreeString(char* text);

#ifdef __cplusplus
}
#endif
