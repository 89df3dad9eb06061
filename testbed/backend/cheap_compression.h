#pragma once

// The backend's answers compressed at a cheap level. The library compresses
// a body for whatever encoding the request accepts, at Brotli's quality 11:
// a test backend's small JSON answers paid more CPU for it than for TLS.

#include <httplib.h>

namespace tolvan::testbed {

// Compresses `res`'s body for the encoding the library would pick for `req`
// (the same header and the same content types), at a cheap level, and hands
// it over as a sized content provider, which the library sends as it is.
// Answers it would not compress, that carry their own Content-Encoding,
// ranges or a provider of their own are left as they are.
void compressCheaply(const httplib::Request& req, httplib::Response& res);

}  // namespace tolvan::testbed
