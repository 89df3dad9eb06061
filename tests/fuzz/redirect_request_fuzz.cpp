// Feeds arbitrary bytes to the sign-in redirect's request reader, as one
// connection's bytes so far. Only a GET of "/" with the sign-in's state
// decides; a decision or a 404 stays the same as more bytes arrive, and
// nothing beyond the size bound is read.

#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "app/services/redirect_request.h"

using tolvan::services::readRedirectRequest;
using tolvan::services::RedirectRequest;
using Kind = RedirectRequest::Kind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray received(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString state = QStringLiteral("Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg");
  const RedirectRequest read = readRedirectRequest(received, state);
  if ((read.kind == Kind::tooLarge) !=
      (received.size() > tolvan::services::kMaxRedirectRequestBytes))
    std::abort();
  if ((read.kind == Kind::incomplete) !=
      (read.kind != Kind::tooLarge && !received.contains("\r\n\r\n")))
    std::abort();
  if (read.kind == Kind::denied || read.kind == Kind::code) {
    if (!received.startsWith("GET ")) std::abort();
    // Another sign-in's state decides nothing.
    if (readRedirectRequest(received, QStringLiteral("other")).kind != Kind::other) std::abort();
  }
  if (read.kind != Kind::code && !read.code.isEmpty()) std::abort();
  if (read.kind != Kind::incomplete && read.kind != Kind::tooLarge &&
      received.size() + 8 <= tolvan::services::kMaxRedirectRequestBytes) {
    const RedirectRequest more = readRedirectRequest(received + "trailing", state);
    if (more.kind != read.kind || more.code != read.code) std::abort();
  }
  return 0;
}
